// PNG module: every tool-made sample ends exactly after its IEND chunk; a chunk that fails its
// checks breaks the file at that chunk's first byte; names come from eXIf or "Creation Time".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "support/fixtures.h"
#include "support/format_probe.h"

namespace velmora::test {
namespace png_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using Bytes = std::vector<std::uint8_t>;

// Checks the module looked up as "png" against tool-made samples and against files assembled here
// chunk by chunk. Big-endian numbers go into chunks, chunks go behind the signature, and the
// finished bytes are either parsed whole or handed to CheckHeader with a chosen window. The tests
// then compare the result, the length, the picture name or the offset where parsing broke. The
// clone test drives the parser by hand, because it needs two parsers standing at the same point of
// one file.
const engine::carve::IFormatModule& Png() { return *ModuleNamed("png"); }

void PutU32Be(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length field counts the data alone, so a chunk is 12 bytes longer than its data. With
// goodCrc false the lowest CRC bit is flipped, leaving the length and the type valid, so the CRC
// is the only thing wrong.
Bytes Chunk(const char* type, const Bytes& data, bool goodCrc = true) {
    Bytes c;
    PutU32Be(c, static_cast<std::uint32_t>(data.size()));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length, so it starts 4 bytes in. It must be
    // taken before the CRC itself is appended.
    std::uint32_t crc = core::Crc32(c.data() + 4, 4 + data.size(), 0);
    PutU32Be(c, goodCrc ? crc : crc ^ 1);
    return c;
}

// A 16 x 9 picture; the three zeros are the compression, filter and interlace methods. The 13 data
// bytes make a 25-byte chunk, so behind the 8-byte signature the next chunk starts at offset 33.
Bytes Ihdr(std::uint8_t depth = 8, std::uint8_t colour = 2) {
    Bytes d;
    PutU32Be(d, 16);
    PutU32Be(d, 9);
    d.insert(d.end(), {depth, colour, 0, 0, 0});
    return Chunk("IHDR", d);
}

// Joins the chunks as given and checks nothing, so tests can pass damaged or misplaced ones.
Bytes PngOf(const std::vector<Bytes>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class PngSamples : public testing::TestWithParam<const char*> {};

TEST_P(PngSamples, EndAfterIendWhateverTheChunks) {
    const Bytes file = CarveSample(std::string(GetParam()) + ".png");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
    for (const std::uint32_t seed : {0u, 5u, 6u}) {
        Bytes withTail = file;
        // The tail repeats the first signature byte, so the end has to come from IEND and not from
        // where the input stops.
        withTail.resize(file.size() + 3000, 0x89);
        const ParseOutcome out = ParseWhole(Png(), withTail, seed);
        EXPECT_TRUE(out.header);
        EXPECT_EQ(out.match.score, 95);
        EXPECT_EQ(out.result, kComplete);
        EXPECT_EQ(out.length, file.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, PngSamples,
                         testing::Values("p_rgb", "p_pal", "p_rgba", "p_16", "p_ctime", "p_exif", "p_adam7"));

TEST(PngNames, FromExifAndCreationTime) {
    struct Case {
        const char* id;
        const wchar_t* name;
    };
    for (const Case c : {Case{"p_ctime", L"IMG_20190304_050607"}, Case{"p_exif", L"IMG_20180203_040506"},
                         Case{"p_rgb", L""}}) {
        const Bytes file = CarveSample(std::string(c.id) + ".png");
        if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
        EXPECT_EQ(ParseWhole(Png(), file, 0).match.name, c.name) << c.id;
    }
}

TEST(PngNames, TextChunkRules) {
    const Bytes iend = Chunk("IEND", {});
    const Bytes exifTiff = [] {
        // A TIFF with DateTime (306) in IFD0.
        Bytes t = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x32, 0x01, 2, 0, 20, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0};
        // The entry above declares 20 characters at offset 26, which is exactly where the block
        // ends so far. The 19 characters of the date and the closing zero fill that count.
        const std::string date = "2016:01:02 03:04:05";
        t.insert(t.end(), date.begin(), date.end());
        t.push_back(0);
        return t;
    }();
    // Some writers keep the "Exif" and two zeros that come before the TIFF block in JPEG files;
    // both forms must give the same name.
    Bytes prefixed = Text("Exif");
    prefixed.push_back(0);
    prefixed.push_back(0);
    prefixed.insert(prefixed.end(), exifTiff.begin(), exifTiff.end());
    Bytes keyword = Text("Creation Time");
    keyword.push_back(0);
    const auto tEXt = [&](const std::string& value) {
        Bytes d = keyword;
        d.insert(d.end(), value.begin(), value.end());
        return Chunk("tEXt", d);
    };
    const auto iTXt = [&](std::uint8_t compressed, const std::string& value) {
        Bytes d = keyword;
        // After the keyword come the compression flag, the method, the language "en" with its
        // zero, and an empty translated keyword that is just its zero. The value stays plain text
        // even when the flag is 1, so that case shows the flag alone rules the name out.
        d.insert(d.end(), {compressed, 0, 'e', 'n', 0, 0});
        d.insert(d.end(), value.begin(), value.end());
        return Chunk("iTXt", d);
    };
    struct Case {
        const char* what;
        std::vector<Bytes> chunks;
        const wchar_t* name;
    };
    // A date that cannot be used costs only the name: those files must still complete. In the last
    // case the text chunk comes first, so the eXIf date has to replace a name already found.
    const std::vector<Case> cases = {
        {"tEXt", {Ihdr(), tEXt("2021:06:30 08:15:00"), iend}, L"IMG_20210630_081500"},
        {"RFC 1123 date", {Ihdr(), tEXt("Wed, 30 Jun 2021 08:15:00 GMT"), iend}, L""},
        {"iTXt", {Ihdr(), iTXt(0, "2021-06-30T08:15:00"), iend}, L"IMG_20210630_081500"},
        {"compressed iTXt", {Ihdr(), iTXt(1, "2021-06-30T08:15:00"), iend}, L""},
        {"zTXt", {Ihdr(), Chunk("zTXt", keyword), iend}, L""},
        {"eXIf with prefix", {Ihdr(), Chunk("eXIf", prefixed), iend}, L"IMG_20160102_030405"},
        {"eXIf without prefix", {Ihdr(), Chunk("eXIf", exifTiff), iend}, L"IMG_20160102_030405"},
        {"eXIf wins", {Ihdr(), tEXt("2021:06:30 08:15:00"), Chunk("eXIf", exifTiff), iend}, L"IMG_20160102_030405"},
    };
    for (const Case& c : cases) {
        const ParseOutcome out = ParseWhole(Png(), PngOf(c.chunks), 0);
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
    }
}

TEST(PngStructure, BrokenChunksBreakAtTheirFirstByte) {
    const Bytes iend = Chunk("IEND", {});
    const Bytes good = Chunk("tIME", {7, 0xE5, 1, 2, 3, 4, 5});
    // The signature and IHDR take 33 bytes and the good tIME chunk 19, so each bad chunk starts at
    // offset 52.
    const std::uint64_t second = 8 + Ihdr().size();
    struct Case {
        const char* what;
        Bytes bad;
    };
    // Only the length and type are written, since the length alone must cause the rejection: PNG
    // allows at most 2^31 - 1.
    Bytes huge;
    PutU32Be(huge, 0x80000000u);
    huge.insert(huge.end(), {'I', 'D', 'A', 'T'});
    // Apart from the first case the CRCs of the complete chunks are right, so the type or the IEND
    // length is what gets rejected.
    const std::vector<Case> cases = {
        {"wrong CRC", Chunk("tIME", {7, 0xE5, 1, 2, 3, 4, 5}, false)},
        {"digit in type", Chunk("tI1E", {1})},
        {"length 2^31", huge},
        {"IEND with data", Chunk("IEND", {0})},
    };
    for (const Case& c : cases) {
        const ParseOutcome out = ParseWhole(Png(), PngOf({Ihdr(), good, c.bad, iend}), 0);
        EXPECT_EQ(out.result, kReject) << c.what;
        EXPECT_EQ(out.parser->BreakOffset(), second + good.size()) << c.what;
    }
    Bytes badSignature = PngOf({Ihdr(), iend});
    // Offset 5 is the first line feed of the signature; the break is expected at the wrong byte
    // itself, not at the start of the file.
    badSignature[5] = 0;
    EXPECT_EQ(ParseWhole(Png(), badSignature, 0).parser->BreakOffset(), 5u);
    const ParseOutcome ok = ParseWhole(Png(), PngOf({Ihdr(), good, iend}), 0);
    EXPECT_EQ(ok.result, kComplete);
    EXPECT_EQ(ok.length, 8 + Ihdr().size() + good.size() + iend.size());
}

TEST(PngHeader, Checks) {
    const Bytes file = PngOf({Ihdr(), Chunk("IEND", {})});
    engine::carve::HeaderMatch match;
    // 33 bytes just hold the signature and IHDR with its CRC. Up to 40 the next chunk's type, at
    // offsets 37 to 40, is cut short, and that must not count against the file.
    for (std::size_t window = 33; window <= 40; ++window) {
        EXPECT_TRUE(Png().CheckHeader(file.data(), window, match)) << window;
    }
    EXPECT_FALSE(Png().CheckHeader(file.data(), 32, match));
    Bytes badCrc = file;
    badCrc[32] ^= 1;
    EXPECT_FALSE(Png().CheckHeader(badCrc.data(), badCrc.size(), match));
    // Palette pictures go up to depth 8 and RGB needs 8 or 16; colour type 5 does not exist.
    for (const auto& [depth, colour, ok] : std::vector<std::tuple<int, int, bool>>{
             {16, 0, true}, {4, 3, true}, {16, 3, false}, {4, 2, false}, {8, 6, true}, {8, 5, false}}) {
        const Bytes f = PngOf({Ihdr(static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour)), Chunk("IEND", {})});
        EXPECT_EQ(Png().CheckHeader(f.data(), f.size(), match), ok) << depth << "/" << colour;
    }
    Bytes badNext = file;
    // Replaces the first letter of the type after IHDR with a digit; with the whole file in the
    // window, that type is checked too.
    badNext[37] = '1';
    EXPECT_FALSE(Png().CheckHeader(badNext.data(), badNext.size(), match));
}

// Foreign bytes inside one long IDAT chunk break the file where they begin (the image data no
// longer inflates to rows that each open with a filter type), not only at the chunk's CRC, far
// behind: repair looks for a file's next piece from there. Cut on 512-byte offsets, as pieces lie.
TEST(PngStructure, ForeignImageDataBreaksWhereItBegins) {
    const Bytes other = CarveSample("p_rgba.png");
    if (other.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
    for (const char* id : {"p_rgb", "p_pal", "p_16", "p_adam7", "p_exif"}) {
        const Bytes file = CarveSample(std::string(id) + ".png");
        ASSERT_FALSE(file.empty()) << id;
        // The last IDAT chunk: its data and where it ends.
        std::uint64_t at = 8, dataStart = 0, dataEnd = 0;
        // Walks chunk by chunk and overwrites the range at each IDAT, so the last one remains.
        while (at + 8 <= file.size()) {
            const std::uint64_t length = std::uint64_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
            if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
                dataStart = at + 8;
                dataEnd = dataStart + length;
            }
            at += 12 + length;
        }
        ASSERT_GT(dataEnd, dataStart + 2048) << id;
        // Rounding down loses at most 511 bytes, and half of more than 2048 is at least 1024, so
        // the cut stays inside the data. With data from 41 to 10041, the middle 5041 becomes 4608.
        const std::uint64_t cut = (dataStart + (dataEnd - dataStart) / 2) / 512 * 512;
        struct Foreign {
            const char* what;
            Bytes bytes;
        };
        std::vector<Foreign> foreign;
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            Bytes noise(4096);
            std::uint32_t x = seed * 2654435761u;
            for (auto& b : noise) {
                x = x * 1103515245u + 12345u;
                // Takes bits 23 to 30, because the low bits of such a generator repeat after short
                // periods. Fixed seeds keep the noise the same on every run.
                b = static_cast<std::uint8_t>(x >> 23);
            }
            foreign.push_back({"noise", noise});
        }
        // Another picture's compressed rows: data of the right kind, from the wrong place.
        foreign.push_back({"another PNG's image data", Bytes(other.begin() + 2048, other.begin() + 6144)});
        for (const Foreign& f : foreign) {
            Bytes broken = file;
            // Overwrites in place and stops at the file's end, so the size and the offsets before
            // the cut stay unchanged.
            const std::size_t n = std::min<std::size_t>(f.bytes.size(), broken.size() - cut);
            std::copy_n(f.bytes.begin(), n, broken.begin() + static_cast<std::ptrdiff_t>(cut));
            const ParseOutcome out = ParseWhole(Png(), broken, 0);
            EXPECT_EQ(out.result, kReject) << id << ", " << f.what;
            const std::uint64_t breakAt = out.parser->BreakOffset();
            // Everything before the cut is the file's own, so an earlier break would be wrong. A
            // later one is allowed within 4096 bytes, as foreign data may decode for a while
            // before it fails.
            EXPECT_GE(breakAt, cut) << id << ", " << f.what;
            EXPECT_LT(breakAt, cut + 4096) << id << ", " << f.what;
        }
    }
}

TEST(PngStructure, CloneContinuesIndependently) {
    const Bytes file = CarveSample("p_rgb.png");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    engine::carve::HeaderMatch match;
    auto parser = Png().CreateParser(match);
    std::uint64_t length = 0;
    const std::size_t half = file.size() / 2;
    ASSERT_EQ(parser->Feed(file.data(), half, &length), kMore);
    auto copy = parser->Clone();
    const Bytes junk(file.size(), 0x5C);
    // The original is broken before the copy goes on, so any decoding state shared between them
    // would make the copy fail.
    EXPECT_EQ(parser->Feed(junk.data(), junk.size(), &length), kReject);
    EXPECT_EQ(copy->Feed(file.data() + half, file.size() - half, &length), kComplete);
    // The copy was fed only the second half, yet the length counts from the start of the file.
    EXPECT_EQ(length, file.size());
}

}  // namespace
}  // namespace velmora::test
