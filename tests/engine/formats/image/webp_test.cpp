// WebP module: the RIFF size is the file's size; the chunk walk refuses chains that are not
// WebP's; the EXIF chunk names the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace webp_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

// Builds small WebP files in memory and runs them, and prepared samples, through the WebP module.
// Chunk makes one chunk, Lossy, Lossless and Extended fill it with a coded or extended payload,
// and Riff joins chunks into a file whose size field a test can then falsify. CheckHeader comes
// first: its match carries the score and stated size and is what CreateParser needs. The parser
// then takes consecutive bytes, and between feeds it tells which stretch is unchecked, how far the
// bytes are vouched for and whether a range may hold another file.
const engine::carve::IFormatModule& Webp() { return *ModuleNamed("webp"); }

// The size field states the payload without its pad byte. Seven payload bytes give a size of 7 but
// a chunk of 8 + 7 + 1 = 16 bytes, or 15 when `pad` is false.
Bytes Chunk(const std::string& type, const Bytes& payload, bool pad = true) {
    Bytes c = B(type);
    c.resize(8, 0);
    U32(c, 4, static_cast<std::uint32_t>(payload.size()));
    c = Cat(c, payload);
    if (pad && payload.size() % 2 == 1) c.push_back(0);
    return c;
}

// A RIFF "WEBP" file of the chunks; the RIFF size counts them all unless `riffSize` is given.
Bytes Riff(const std::vector<Bytes>& chunks, std::uint32_t riffSize = 0) {
    Bytes b = B("RIFF....WEBP");
    for (const Bytes& c : chunks) b = Cat(b, c);
    // The RIFF size leaves out the first 8 bytes, the "RIFF" tag and the size itself: a file with
    // one Lossy chunk has 12 + 48 = 60 bytes and states 52. As 0 means "compute it", a stated size
    // of 0 has to be patched in afterwards.
    U32(b, 4, riffSize != 0 ? riffSize : static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

// Bit 0 of the frame tag is clear for a key frame, so 0x10 is one and 0x11 is not. The start code
// 9D 01 2A follows the three tag bytes, then width and height in two bytes each. The 40-byte
// payload makes a chunk of 48 bytes, which the offsets in the tests below count on.
Bytes Lossy(std::uint8_t frameTag = 0x10, std::uint16_t width = 16, std::uint8_t code = 0x9D) {
    Bytes p = {frameTag, 0x02, 0x00, code, 0x01, 0x2A, 0, 0, 16, 0};
    U16(p, 6, width);
    p.resize(40, 0x55);
    return Chunk("VP8 ", p);
}

// After the signature come width and height less one, 14 bits each: 0F C0 03 00 reads as 0x3C00F,
// so both are 15 and the picture is 16 x 16. The 31-byte payload is odd and gets a pad byte.
Bytes Lossless(std::uint8_t signature = 0x2F) {
    Bytes p = {signature, 0x0F, 0xC0, 0x03, 0x00};
    p.resize(31, 0x44);
    return Chunk("VP8L", p);
}

Bytes Extended(std::uint32_t widthMinusOne, std::uint32_t heightMinusOne, std::uint8_t flags = 0x08) {
    Bytes p(10, 0);
    p[0] = flags;
    // Each dimension less one is stored in three bytes, lowest first: 65535 becomes FF FF 00.
    for (int k = 0; k < 3; ++k) {
        p[4 + k] = static_cast<std::uint8_t>(widthMinusOne >> (8 * k));
        p[7 + k] = static_cast<std::uint8_t>(heightMinusOne >> (8 * k));
    }
    return Chunk("VP8X", p);
}

TEST(WebpHeader, ScoresAndRefusals) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
        std::uint8_t score;
    };
    Bytes shortRiff = Riff({Lossy()});
    // The smallest size with room for "WEBP" and one chunk header is 4 + 8 = 12; this is one
    // below.
    U32(shortRiff, 4, 11);
    Bytes zeroChunk = Riff({Lossy()});
    // Offset 16 is the size field of the first chunk, 4 bytes into the chunk that starts at 12.
    U32(zeroChunk, 16, 0);
    Bytes chunkPastRiff = Riff({Lossy()});
    // "WEBP", the chunk header and 40 payload bytes need 4 + 8 + 40 = 52; stating 51 leaves the
    // chunk one byte too long.
    U32(chunkPastRiff, 4, 12 + 40 - 1);
    Bytes lossless29 = Riff({Lossless()});
    // The size fields stay as they were, so only the number of bytes handed over is at fault.
    lossless29.resize(29);
    // Width 0xC000 is refused because its low 14 bits are the width and the top two a scale. The
    // extended pair straddles the limit on the pixel count: 65536 x 65535 stays below 2^32, 65536
    // x 65536 reaches it.
    const std::vector<Case> cases = {
        {"lossy key frame", Riff({Lossy()}), true, 90},
        {"lossy inter frame", Riff({Lossy(0x11)}), false, 0},
        {"lossy without start code", Riff({Lossy(0x10, 16, 0x9C)}), false, 0},
        {"lossy width 0", Riff({Lossy(0x10, 0)}), false, 0},
        {"lossy width 0 in the 14 bits", Riff({Lossy(0x10, 0xC000)}), false, 0},
        {"lossless", Riff({Lossless()}), true, 85},
        {"lossless without its signature", Riff({Lossless(0x2E)}), false, 0},
        {"extended 65536 x 65535", Riff({Extended(65535, 65534), Lossy()}), true, 85},
        {"extended 65536 x 65536", Riff({Extended(65535, 65535), Lossy()}), false, 0},
        {"extended with a reserved bit", Riff({Extended(15, 15, 0x09), Lossy()}), false, 0},
        {"extended with a high reserved bit", Riff({Extended(15, 15, 0x48), Lossy()}), false, 0},
        {"RIFF size 11", shortRiff, false, 0},
        {"first chunk of size 0", zeroChunk, false, 0},
        {"first chunk past the RIFF size", chunkPastRiff, false, 0},
        {"window of 29 bytes", lossless29, false, 0},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        // At most 64 bytes are shown, yet the match must state the full size, 78 bytes for the
        // extended file: it has to come from the RIFF field.
        EXPECT_EQ(Webp().CheckHeader(c.bytes.data(), std::min<std::size_t>(c.bytes.size(), 64), match), c.accepted)
            << c.what;
        if (!c.accepted) continue;
        EXPECT_EQ(match.score, c.score) << c.what;
        EXPECT_EQ(match.size, c.bytes.size()) << c.what;
    }
}

TEST(WebpParser, ChunkWalk) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
    };
    // Without its pad byte the chunk ends exactly at the RIFF's end; a walk that insisted on the
    // even position would step one byte past it.
    const Bytes odd = Chunk("ICCP", Bytes(7, 1), false);
    const std::vector<Case> cases = {
        {"an odd last chunk without its pad byte", Riff({Extended(15, 15), Lossy(), odd}), kComplete},
        {"an odd chunk with its pad byte", Riff({Extended(15, 15), Chunk("ICCP", Bytes(7, 1)), Lossy()}), kComplete},
        {"a chunk type of zero bytes", Riff({Lossy(), Chunk(std::string(4, '\0'), Bytes(4, 1))}), kReject},
        {"a chunk type with punctuation", Riff({Lossy(), Chunk("AL.H", Bytes(4, 1))}), kReject},
        {"fewer than 8 bytes after the last chunk", Riff({Lossy(), Bytes(5, 0)}), kComplete},
    };
    for (const Case& c : cases) {
        // The random tail means the end must be found from the RIFF size, not from running out of
        // input.
        const Bytes carved = Cat(c.bytes, Random(100, 2));
        const ParseOutcome out = ParseWhole(Webp(), carved, 0);
        ASSERT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        if (c.result == kComplete) {
            EXPECT_EQ(out.length, c.bytes.size()) << c.what;
        }
        EXPECT_EQ(SplitMismatch(Webp(), carved), "") << c.what;
    }
    // A chunk longer than what is left of the RIFF size.
    Bytes overrun = Riff({Lossy(), Chunk("EXIF", Bytes(20, 1))});
    // The EXIF chunk is the last 28 bytes, so its size field lies 24 from the end. It now claims
    // 21 bytes where 20 are left.
    U32(overrun, overrun.size() - 24, 21);
    EXPECT_EQ(ParseWhole(Webp(), overrun, 0).result, kReject);
}

// A chunk's data is passed over to where the chunk says it ends; the next chunk header of WebP's
// own vouches for it, and so does the RIFF's end after a chunk that is not coded pixels (an EXIF
// chunk holding a thumbnail). Coded pixels are the file's samples and hold no file, also before
// a chunk that vouched for them.
TEST(WebpParser, ChunksPassedOverVouchedAndHeld) {
    using engine::carve::Holding;
    const Bytes exif = Chunk("EXIF", Bytes(300, 0x11));
    const Bytes lossy = Lossy();
    const Bytes file = Riff({Extended(15, 15), lossy, exif});
    // 12 bytes of RIFF header and 18 of the extended chunk put the lossy chunk at 30 and the EXIF
    // chunk at 30 + 48 = 78.
    const std::uint64_t lossyAt = 12 + 18;
    const std::uint64_t exifAt = lossyAt + lossy.size();
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Webp().CheckHeader(file.data(), file.size(), match));
    const auto parser = Webp().CreateParser(match);
    std::uint64_t length = 0;
    // This feed stops at 48, ten bytes into the pixels. The lossy chunk's header has been read,
    // which vouches for the 30 bytes before it but not for its own data.
    ASSERT_EQ(parser->Feed(file.data(), lossyAt + 8 + 10, &length), engine::carve::FeedResult::kMore);
    const engine::carve::UncheckedStretch inPixels = parser->Unchecked();
    EXPECT_EQ(inPixels.from, lossyAt + 8);
    EXPECT_EQ(inPixels.until, exifAt);
    EXPECT_TRUE(inPixels.samples);
    EXPECT_EQ(parser->VouchedUntil(), lossyAt);
    EXPECT_EQ(parser->Holds(lossyAt + 20, 10, engine::carve::FormatCategory::image), Holding::no);
    // Feeding resumes where the last call stopped: 30 remaining pixel bytes, the 8-byte EXIF
    // header and 4 bytes of its data. Reading that header moves the vouched end from 30 to 78.
    ASSERT_EQ(parser->Feed(file.data() + lossyAt + 18, 30 + 8 + 4, &length), engine::carve::FeedResult::kMore);
    EXPECT_EQ(parser->Unchecked().until, file.size());
    EXPECT_FALSE(parser->Unchecked().samples);
    EXPECT_EQ(parser->VouchedUntil(), exifAt);
    EXPECT_EQ(parser->Holds(lossyAt + 20, 10, engine::carve::FormatCategory::image), Holding::no);
    EXPECT_EQ(parser->Holds(exifAt + 20, 100, engine::carve::FormatCategory::image), Holding::maybe);
    const std::uint64_t fed = lossyAt + 18 + 42;
    ASSERT_EQ(parser->Feed(file.data() + fed, file.size() - fed, &length), engine::carve::FeedResult::kComplete);
    EXPECT_EQ(parser->VouchedUntil(), file.size());

    // Pixels last: the RIFF's end vouches for nothing a cut would not give as well.
    const Bytes plain = Riff({Lossy()});
    ASSERT_TRUE(Webp().CheckHeader(plain.data(), plain.size(), match));
    const auto second = Webp().CreateParser(match);
    ASSERT_EQ(second->Feed(plain.data(), plain.size(), &length), engine::carve::FeedResult::kComplete);
    // Only the header of the lossy chunk at 12 has vouched for anything, although all 60 bytes
    // were fed.
    EXPECT_EQ(second->VouchedUntil(), 12u);
}

TEST(WebpNames, FromTheExifChunkWithOrWithoutItsPrefix) {
    const Bytes exif = TinyExif();
    for (const Bytes& payload : {exif, Cat(Bytes{'E', 'x', 'i', 'f', 0, 0}, exif)}) {
        const Bytes file = Riff({Extended(15, 15), Lossy(), Chunk("EXIF", payload)});
        const ParseOutcome out = ParseWhole(Webp(), Cat(file, Bytes(64, 0)), 1);
        EXPECT_EQ(out.result, kComplete);
        EXPECT_EQ(out.match.name, L"IMG_20190607_080910");
    }
}

class WebpSamples : public testing::TestWithParam<const char*> {};

TEST_P(WebpSamples, EndsAtTheRiffSize) {
    const Bytes file = PictureSample(GetParam());
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    const ParseOutcome out = ExpectExactEnd(Webp(), file, GetParam());
    EXPECT_GE(out.match.score, 85);
    EXPECT_EQ(out.match.name, std::string(GetParam()) == "webp_exif.webp" ? L"IMG_20190607_080910" : L"");

    // One byte short of the RIFF size, the parse must not report a length.
    const ParseOutcome cut = ParseWhole(Webp(), Bytes(file.begin(), file.end() - 1), 0);
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(cut.length, 0u);
    Bytes damaged = file;
    U32(damaged, 4, 11);
    engine::carve::HeaderMatch match;
    // The window is a fixed 64 bytes, so each sample listed below has to be at least that long.
    EXPECT_FALSE(Webp().CheckHeader(damaged.data(), 64, match));
}

INSTANTIATE_TEST_SUITE_P(Tools, WebpSamples,
                         testing::Values("webp_lossy.webp", "webp_lossless.webp", "webp_alpha.webp",
                                         "webp_exif.webp", "webp_anim.webp", "webp_large.webp"));

}  // namespace
}  // namespace velmora::test
