// TIFF file walker and TIFF module: the end after the furthest byte of the structure (IFDs,
// strips, tiles, thumbnails) stretched to nearby out-of-line values; the module's scores against
// the camera-raw modules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/carve/segment.h"
#include "engine/formats/image/picture_probe.h"
#include "engine/formats/image/tiff_file_parser.h"

namespace velmora::test {
namespace tiff_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using engine::formats::image::TiffFileParser;

const engine::carve::IFormatModule& Tiff() { return *ModuleNamed("tif"); }

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // inline value or offset
};

// A little-endian classic TIFF: the IFD at `ifdAt`, the file `size` bytes long (filled with 0x77).
Bytes Classic(std::uint32_t ifdAt, const std::vector<Entry>& entries, std::size_t size, std::uint32_t next = 0) {
    Bytes b(std::max<std::size_t>(size, ifdAt + 6 + 12 * entries.size()), 0x77);
    b[0] = 'I';
    b[1] = 'I';
    U16(b, 2, 42);
    U32(b, 4, ifdAt);
    U16(b, ifdAt, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = ifdAt + 2 + 12 * i;
        U16(b, at, entries[i].tag);
        U16(b, at + 2, entries[i].type);
        U32(b, at + 4, entries[i].count);
        U32(b, at + 8, entries[i].value);
    }
    U32(b, ifdAt + 2 + 12 * entries.size(), next);
    return b;
}

// Three strips at 1000, 2000 and 3000 of 500 bytes each, tables at 200 and 220.
Bytes Strips(std::vector<Entry> extra = {}, std::size_t size = 3500) {
    std::vector<Entry> entries = {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 3, 200}, {279, 4, 3, 220}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    Bytes b = Classic(8, entries, size);
    for (int i = 0; i < 3; ++i) {
        U32(b, 200 + 4 * i, 1000 + 1000 * i);
        U32(b, 220 + 4 * i, 500);
    }
    return b;
}

SplitAnswer Walk(const Bytes& bytes, std::uint64_t maxSize = 0x200000000ull) {
    TiffFileParser parser(maxSize, true);
    SplitAnswer out;
    std::uint64_t length = 0;
    out.result = parser.Feed(bytes.data(), bytes.size(), &length);
    out.length = out.result == kComplete ? length : out.result == kMore ? parser.Finish(bytes.size(), out.match) : 0;
    return out;
}

TEST(TiffFileParser, EndOfTheStructure) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    Bytes looped = Classic(8, {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 1, 100}, {279, 4, 1, 50}}, 150, 8);
    Bytes zeroEntries = Classic(8, {}, 300);
    Bytes manyEntries = Classic(8, {{256, 3, 1, 1}}, 300);
    U16(manyEntries, 8, 4097);
    std::vector<Entry> twoUnknown = {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 1, 200}, {279, 4, 1, 20},
                                     {300, 99, 1, 0}, {301, 99, 1, 0}, {302, 3, 1, 0}, {303, 3, 1, 0}};
    std::vector<Entry> threeUnknown = twoUnknown;
    threeUnknown[6].type = 99;
    const std::vector<Case> cases = {
        {"three strips", Strips(), kComplete, 3500},
        {"a maker note after the strips", Strips({{37500, 7, 300, 4000}}, 4300), kComplete, 4300},
        {"a maker note beyond 1 MiB", Strips({{37500, 7, 300, 3500 + 1048576}}, 3500 + 1048576 + 300), kComplete, 3500},
        {"a next-IFD chain looping to IFD0", looped, kComplete, 150},
        {"IFD0 of 0 entries", zeroEntries, kReject, 0},
        {"IFD0 of 4097 entries", manyEntries, kReject, 0},
        {"two of eight entries of unknown type", Classic(8, twoUnknown, 220), kComplete, 220},
        {"three of eight entries of unknown type", Classic(8, threeUnknown, 220), kReject, 0},
        {"IFD0 past the data", Classic(8, {{256, 3, 1, 16}}, 100, 0), kComplete, 8 + 18},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Cat(c.bytes, Random(64, 3));
        const SplitAnswer a = Walk(bytes);
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.length, c.length) << c.what;
        EXPECT_EQ(SplitMismatch(Tiff(), bytes), "") << c.what;
    }
}

TEST(TiffFileParser, ClassicOffsetsStayBelow4GiB) {
    // A strip said to lie across the 4 GiB line cannot be part of a classic TIFF.
    Bytes b = Classic(8, {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 1, 0xFFFFFF00u}, {279, 4, 1, 0x200}}, 64);
    const SplitAnswer a = Walk(Cat(b, Random(100, 4)));
    EXPECT_EQ(a.result, kComplete);
    EXPECT_EQ(a.length, 8u + 2 + 4 * 12 + 4);
}

TEST(TiffFileParser, BigTiffOffsetsNear2To64DoNotWrap) {
    Bytes b(400, 0x55);
    b[0] = 'I';
    b[1] = 'I';
    U16(b, 2, 43);
    U16(b, 4, 8);
    U16(b, 6, 0);
    U64(b, 8, 16);
    U64(b, 16, 4);  // entries
    const std::uint64_t far = ~std::uint64_t{0} - 7;
    const struct {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint64_t count;
        std::uint64_t value;
    } entries[4] = {{256, 3, 1, 16}, {273, 16, 2, far}, {279, 16, 2, far}, {34665, 13, 1, far}};
    for (int i = 0; i < 4; ++i) {
        const std::size_t at = 24 + 20 * i;
        U16(b, at, entries[i].tag);
        U16(b, at + 2, entries[i].type);
        U64(b, at + 4, entries[i].count);
        U64(b, at + 12, entries[i].value);
    }
    U64(b, 24 + 80, 0);
    const std::uint64_t ifdEnd = 16 + 8 + 80 + 8;
    const SplitAnswer a = Walk(Cat(Bytes(b.begin(), b.begin() + ifdEnd), Random(1000, 5)));
    EXPECT_EQ(a.result, kComplete);
    EXPECT_EQ(a.length, ifdEnd);
}

TEST(TiffFileParser, PadByteAfterAnOddEnd) {
    Bytes odd = Classic(8, {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 1, 100}, {279, 4, 1, 51}}, 151);
    EXPECT_EQ(Walk(Cat(odd, Bytes{0x00, 0x4D})).length, 152u);
    EXPECT_EQ(Walk(Cat(odd, Bytes{0x4D, 0x00})).length, 151u);
    EXPECT_EQ(Walk(odd).length, 151u);
    EXPECT_EQ(SplitMismatch(Tiff(), Cat(odd, Bytes{0x00, 0x4D})), "");
}

TEST(TiffFileParser, NestedHeadersInsideAreEmbedded) {
    const Bytes file = Strips();
    TiffFileParser parser(0x200000000ull, true);
    std::uint64_t length = 0;
    EXPECT_EQ(parser.Feed(file.data(), 1500, &length), kMore);
    EXPECT_TRUE(parser.AcceptsNestedHeader(engine::carve::detail::ScanHit{}));
    EXPECT_EQ(parser.Feed(file.data() + 1500, file.size() - 1500, &length), kComplete);
    EXPECT_EQ(parser.DeclaredSize(), 3500u);
    EXPECT_FALSE(parser.AcceptsNestedHeader(engine::carve::detail::ScanHit{}));
}

// What the walker passes over and what it vouches for: the strips, thumbnails and values behind
// the directories are counted out unchecked up to the end they name, as samples whose content the
// directories tell; a directory that stands where the file says and passes its checks vouches for
// everything before it, as not cut there. Inside what it passed over, a file exactly where a JPEG
// thumbnail, a JPEG strip or a value is named is its own, one inside a maker note is framed by
// it, pixels hold nothing (also before a directory that vouched for them), and elsewhere it may
// hold one.
TEST(TiffFileParser, StretchesVouchesAndHolds) {
    using engine::carve::Holding;
    struct Fed {
        std::uint64_t from;
        std::uint64_t until;
        std::uint64_t vouched;
    };
    const auto feed = [](const Bytes& file, std::uint64_t count) {
        auto parser = std::make_unique<TiffFileParser>(0x200000000ull, true);
        std::uint64_t length = 0;
        EXPECT_EQ(parser->Feed(file.data(), count, &length), kMore);
        const engine::carve::UncheckedStretch u = parser->Unchecked();
        EXPECT_TRUE(u.exact);
        EXPECT_TRUE(u.samples);
        return std::pair{Fed{u.from, u.until, parser->VouchedUntil()}, std::move(parser)};
    };
    const std::uint64_t ifdEnd = 8 + 2 + 12 * 4 + 4;
    {
        // The directory first, then three strips of pixels.
        auto [fed, parser] = feed(Strips(), 1500);
        EXPECT_EQ(fed.from, ifdEnd);
        EXPECT_EQ(fed.until, 3500u);
        EXPECT_EQ(fed.vouched, ifdEnd);
        EXPECT_EQ(parser->Holds(2000, 500, engine::carve::FormatCategory::image), Holding::no);
        EXPECT_EQ(parser->Holds(1200, 3000, engine::carve::FormatCategory::document), Holding::no);
    }
    {
        // A JPEG thumbnail, a maker note and a JpgFromRaw-like value among the strips.
        const Bytes file = Strips({{259, 3, 1, 1}, {513, 4, 1, 1500}, {514, 4, 1, 400}, {37500, 7, 300, 3600}}, 4300);
        auto [fed, parser] = feed(file, 1200);
        EXPECT_EQ(fed.until, 3900u);
        const auto category = engine::carve::FormatCategory::image;
        EXPECT_EQ(parser->Holds(1500, 400, category), Holding::yes);
        EXPECT_EQ(parser->Holds(1500, 380, category), Holding::yes);  // padded by its writer
        EXPECT_EQ(parser->Holds(1600, 100, category), Holding::maybe);  // inside the thumbnail
        EXPECT_EQ(parser->Holds(3610, 200, category), Holding::yes);    // inside the maker note
        EXPECT_EQ(parser->Holds(1000, 400, category), Holding::no);     // the first strip
    }
    {
        // Strips compressed as JPEG: each is one picture.
        auto [fed, parser] = feed(Strips({{259, 3, 1, 7}}), 1200);
        EXPECT_EQ(parser->Holds(2000, 500, engine::carve::FormatCategory::image), Holding::yes);
    }
    {
        // The directory after the strips, as libtiff writes it: nothing is vouched for before it.
        Bytes file = Classic(3000, {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 1, 8}, {279, 4, 1, 2992}}, 3100);
        auto [fed, parser] = feed(file, 1500);
        EXPECT_EQ(fed.from, 8u);
        EXPECT_EQ(fed.until, 3000u);
        EXPECT_EQ(fed.vouched, 0u);
        std::uint64_t length = 0;
        EXPECT_EQ(parser->Feed(file.data() + 1500, file.size() - 1500, &length), kComplete);
        EXPECT_EQ(parser->VouchedUntil(), 3000u + 2 + 12 * 4 + 4);
        EXPECT_EQ(parser->Holds(1024, 500, engine::carve::FormatCategory::image), Holding::no);
    }
    {
        // A JPEG thumbnail that another directory's strip names over the same bytes is a picture.
        const Bytes file = Strips({{513, 4, 1, 1000}, {514, 4, 1, 400}}, 3600);
        auto [fed, parser] = feed(file, 900);
        EXPECT_EQ(parser->Holds(1000, 400, engine::carve::FormatCategory::image), Holding::yes);
        EXPECT_EQ(parser->Holds(1100, 200, engine::carve::FormatCategory::image), Holding::maybe);
        EXPECT_EQ(parser->Holds(2000, 500, engine::carve::FormatCategory::image), Holding::no);
    }
    {
        // A next directory named past the strips that is no directory (random bytes where the file
        // was cut) vouches for nothing.
        Bytes file = Strips({}, 4000);
        U32(file, ifdEnd - 4, 3600);
        const Bytes noise = Random(400, 9);
        std::copy(noise.begin(), noise.end(), file.begin() + 3600);
        TiffFileParser parser(0x200000000ull, true);
        std::uint64_t length = 0;
        parser.Feed(file.data(), file.size(), &length);
        EXPECT_EQ(parser.VouchedUntil(), ifdEnd);
    }
}

// The first page's directory after its strip, as libtiff writes it, pointing on to the second
// page's at 3200: where that directory holds, the file ends exactly after the second page; where
// other bytes stand there (the file cut in the second page), the first page is kept but its end is
// unverified. A next pointer back into what the file already named (a writer's slip) that finds no
// directory leaves the end exact.
TEST(TiffFileParser, APageTheChainPointsAtThatIsLostLeavesTheEndUnverified) {
    const std::vector<Entry> page = {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 1, 8}, {279, 4, 1, 2992}};
    const std::uint64_t firstEnd = 3000 + 2 + 12 * 4 + 4;
    const auto walk = [](const Bytes& file) {
        TiffFileParser parser(0x200000000ull, true);
        std::uint64_t length = 0;
        const std::uint8_t result = parser.Feed(file.data(), file.size(), &length);
        return std::tuple{result, length, parser.EndConfidence()};
    };
    Bytes whole = Classic(3000, page, 3400, 3200);
    const Bytes second = Classic(3200, {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 1, 3300}, {279, 4, 1, 100}}, 3400);
    std::copy(second.begin() + 3200, second.end(), whole.begin() + 3200);
    EXPECT_EQ(walk(whole), std::tuple(kComplete, std::uint64_t{3400}, engine::carve::EndConfidence::kExact));

    Bytes cut = whole;
    const Bytes noise = Random(300, 5);
    std::copy(noise.begin(), noise.end(), cut.begin() + 3100);
    EXPECT_EQ(walk(cut), std::tuple(kComplete, firstEnd, engine::carve::EndConfidence::kUnverified));
    std::fill(cut.begin() + 3100, cut.end(), 0);  // freed clusters
    EXPECT_EQ(walk(cut), std::tuple(kComplete, firstEnd, engine::carve::EndConfidence::kUnverified));

    const Bytes backwards = Classic(3000, page, 3100, 100);
    EXPECT_EQ(walk(backwards), std::tuple(kComplete, firstEnd, engine::carve::EndConfidence::kExact));
}

TEST(TiffModule, ScoresAgainstTheRawModules) {
    const std::vector<Entry> plain = {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 1, 100}, {279, 4, 1, 20}};
    std::vector<Entry> unsorted = plain;
    std::swap(unsorted[0], unsorted[1]);
    engine::carve::HeaderMatch match;
    const Bytes sorted = Classic(8, plain, 200);
    ASSERT_TRUE(Tiff().CheckHeader(sorted.data(), sorted.size(), match));
    EXPECT_EQ(match.score, 80);
    EXPECT_EQ(match.extension, "");
    EXPECT_FALSE(match.category.has_value());
    const Bytes messy = Classic(8, unsorted, 200);
    ASSERT_TRUE(Tiff().CheckHeader(messy.data(), messy.size(), match));
    EXPECT_EQ(match.score, 60);

    // IFD0 beyond the 64 KiB window: a header-only verdict, no raw module.
    const Bytes far = Classic(70000, plain, 70200);
    engine::carve::HeaderMatch farMatch;
    ASSERT_TRUE(Tiff().CheckHeader(far.data(), 65536, farMatch));
    EXPECT_EQ(farMatch.score, 45);
    EXPECT_EQ(farMatch.extension, "");
    for (const char* raw : {"arw", "cr2", "dng", "nef", "orf", "pef", "srw"}) {
        engine::carve::HeaderMatch m;
        EXPECT_FALSE(ModuleNamed(raw)->CheckHeader(far.data(), 65536, m)) << raw;
    }
}

class TiffFileSamples : public testing::TestWithParam<const char*> {};

TEST_P(TiffFileSamples, EndsAtTheFileSize) {
    const std::string name = GetParam();
    const Bytes file = PictureSample(name);
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    engine::carve::HeaderMatch winning;
    EXPECT_EQ(Winner(file, &winning), &Tiff()) << name;
    const ParseOutcome out = ExpectExactEnd(Tiff(), file, name);
    EXPECT_EQ(out.match.extension, "");
    EXPECT_EQ(out.match.name, name == "tif_dated.tif" ? L"IMG_20160506_070809" : L"");

    const ParseOutcome cut = ParseWhole(Tiff(), Bytes(file.begin(), file.end() - 1), 0);
    EXPECT_EQ(cut.length, 0u) << name;
    Bytes damaged = file;
    damaged[0] = 'X';
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Tiff().CheckHeader(damaged.data(), std::min<std::size_t>(damaged.size(), 65536), match));
}

INSTANTIATE_TEST_SUITE_P(Tools, TiffFileSamples,
                         testing::Values("tif_lzw.tif", "tif_plain.tif", "tif_rows.tif", "tif_large.tif",
                                         "tif_bigendian.tif", "tif_bigtiff.tif", "tif_tiled.tif", "tif_jpeg.tif",
                                         "tif_pages.tif", "tif_dated.tif", "tif_jpeg_pages.tif"));

}  // namespace
}  // namespace velmora::test
