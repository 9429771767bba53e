// BMP module: the header check decides the whole length from the DIB fields and the parser counts
// up to it; the tool-made samples give their exact sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/format_probe.h"

namespace velmora::test {
namespace bmp_test {

using Bytes = std::vector<std::uint8_t>;

// Tests the bitmap module with headers built in memory and with sample files. Build turns the
// named fields of a Header into bytes, CheckHeader fills a match with a score and a size, and
// CreateParser takes that match, so a parser needs an accepted header first. The module is looked
// up by name and dereferenced at once, so it has to be registered.
const engine::carve::IFormatModule& Bmp() { return *ModuleNamed("bmp"); }

// Stores the low 16 bits, low byte first, and drops the rest, so a width of -4 becomes FC FF.
void U16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void U32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The tests fill this by position, so a field added or moved in the middle would shift their
// values. Fields left out keep the defaults, which describe a 4 by 4 picture of 24 bits whose
// pixels start at 54, right after a 14-byte file header and a 40-byte DIB header.
struct Header {
    std::uint32_t dib = 40;
    std::uint32_t fileSize = 0;
    std::uint32_t reserved = 0;
    std::uint32_t pixelOffset = 54;
    std::int32_t width = 4;
    std::int32_t height = 4;
    std::uint32_t bits = 24;
    std::uint32_t compression = 0;
    std::uint32_t imageSize = 0;
    std::uint32_t colourSpace = 0;
    std::uint32_t profileOffset = 0;
    std::uint32_t profileSize = 0;
};

// The last field written ends at byte 134, so 256 bytes hold every header variant; whatever is not
// set stays zero.
Bytes Build(const Header& h) {
    Bytes b(256, 0);
    b[0] = 'B';
    b[1] = 'M';
    U32(b, 2, h.fileSize);
    U32(b, 6, h.reserved);
    U32(b, 10, h.pixelOffset);
    U32(b, 14, h.dib);
    // The 12-byte core header stores width and height in 16 bits each, which moves the planes and
    // bit depth forward: the depth is at 24 instead of 28.
    if (h.dib == 12) {
        U16(b, 18, static_cast<std::uint32_t>(h.width));
        U16(b, 20, static_cast<std::uint32_t>(h.height));
        U16(b, 22, 1);
        U16(b, 24, h.bits);
    } else {
        U32(b, 18, static_cast<std::uint32_t>(h.width));
        U32(b, 22, static_cast<std::uint32_t>(h.height));
        U16(b, 26, 1);
        U16(b, 28, h.bits);
        U32(b, 30, h.compression);
        U32(b, 34, h.imageSize);
        // These three fields exist only in the longer DIB headers. With a 40-byte header they fall
        // behind its end, where their default zeros change nothing.
        U32(b, 70, h.colourSpace);
        U32(b, 126, h.profileOffset);
        U32(b, 130, h.profileSize);
    }
    return b;
}

TEST(BmpHeader, SizesAndScores) {
    struct Case {
        const char* what;
        Header h;
        bool accepted;
        std::uint8_t score;
        std::uint64_t size;
    };
    // A row is 4 pixels of 3 bytes, 12 in all and already a multiple of four, so no padding is
    // added and the pixels end at 54 + 48 = 102.
    const std::uint32_t v3End = 54 + 4 * 12;
    // A stored size may exceed the pixel end by up to 4096 bytes, and 4097 is refused. In the
    // accepted bit-field row the pixels start at 66, after three 4-byte masks, and take 4 * 4 * 4
    // = 64 bytes, giving 130. A non-zero reserved field lowers the score, but the RLE8 row at 55
    // drops only to 50.
    const std::vector<Case> cases = {
        {"core, exact", {12, 74, 0, 26, 4, 4, 24}, true, 85, 74},
        {"core, no size", {12, 0, 0, 26, 4, 4, 24}, true, 60, 74},
        {"stored size 4096 past the pixels", {40, v3End + 4096, 0, 54}, true, 70, v3End + 4096},
        {"stored size 4097 past the pixels", {40, v3End + 4097, 0, 54}, false, 0, 0},
        {"stored size short", {40, v3End - 1, 0, 54}, false, 0, 0},
        {"top-down RLE8", {40, 2000, 0, 1078, 4, -4, 8, 1, 0}, false, 0, 0},
        {"RLE8 without image size", {40, 2000, 0, 1078, 4, 4, 8, 1, 0}, true, 55, 2000},
        {"RLE8 with image size", {40, 1078 + 300, 0, 1078, 4, 4, 8, 1, 300}, true, 80, 1078 + 300},
        {"reserved, exact", {40, v3End, 9, 54}, true, 60, v3End},
        {"reserved, score 55", {40, 2000, 9, 1078, 4, 4, 8, 1, 0}, true, 50, 2000},
        {"bit fields need 16 or 32", {40, 0, 0, 66, 4, 4, 24, 3}, false, 0, 0},
        {"bit fields", {40, 0, 0, 66, 4, 4, 32, 3}, true, 60, 66 + 64},
        {"width 0", {40, 0, 0, 54, 0, 4}, false, 0, 0},
        {"negative width", {40, 0, 0, 54, -4, 4}, false, 0, 0},
        {"height 0", {40, 0, 0, 54, 4, 0}, false, 0, 0},
        {"pixels inside the header", {40, 0, 0, 53}, false, 0, 0},
        {"odd DIB size", {41, 0, 0, 55}, false, 0, 0},
        {"image size below the rows", {40, 0, 0, 54, 4, 4, 24, 0, 10}, false, 0, 0},
    };
    for (const Case& c : cases) {
        const Bytes b = Build(c.h);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Bmp().CheckHeader(b.data(), b.size(), match), c.accepted) << c.what;
        // The score and size in a refused row are fillers and are not compared.
        if (!c.accepted) continue;
        EXPECT_EQ(match.score, c.score) << c.what;
        EXPECT_EQ(match.size, c.size) << c.what;
    }
}

TEST(BmpHeader, EmbeddedProfileAfterThePixels) {
    Header h{124, 0, 0, 138, 4, 4, 24};
    const std::uint32_t pixelsEnd = 138 + 48;
    h.colourSpace = 0x4D424544;
    // Profile offsets count from the DIB header, 14 bytes into the file, hence the 14 taken off
    // here and added back for the end. The pixels end at 186 and the offset is 7412, so the file
    // ends at 7412 + 3000 + 14 = 10426. That is 10 KiB past the pixels, more than the 4096 bytes
    // allowed without a profile.
    h.profileOffset = pixelsEnd - 14 + 10 * 1024 - 3000;
    h.profileSize = 3000;
    const std::uint32_t end = h.profileOffset + h.profileSize + 14;
    h.fileSize = end;
    const Bytes b = Build(h);
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Bmp().CheckHeader(b.data(), b.size(), match));
    EXPECT_EQ(match.score, 85);
    EXPECT_EQ(match.size, end);
}

// A bitmap coded as JPEG or PNG holds exactly that picture as its pixel data; the pixels of any
// other bitmap hold no file.
TEST(BmpParser, WhatItsPixelsHold) {
    using engine::carve::Holding;
    struct Case {
        const char* what;
        std::uint32_t compression;
        std::uint32_t bits;
        Holding atPixels;
    };
    const std::vector<Case> cases = {
        {"BI_JPEG", 4, 0, Holding::yes},
        {"BI_PNG", 5, 0, Holding::yes},
        {"uncompressed", 0, 24, Holding::no},
        {"RLE8", 1, 8, Holding::no},
    };
    for (const Case& c : cases) {
        Header h;
        h.compression = c.compression;
        h.bits = c.bits;
        // The coded cases declare 200 bytes of data, so the file ends at 54 + 200 = 254; the
        // uncompressed one leaves the field 0 and ends at 102.
        h.imageSize = c.compression == 0 ? 0 : 200;
        h.fileSize = c.compression == 0 ? 54 + 4 * 12 : 254;
        Bytes b = Build(h);
        b.resize(h.fileSize, 0x33);
        engine::carve::HeaderMatch match;
        ASSERT_TRUE(Bmp().CheckHeader(b.data(), b.size(), match)) << c.what;
        const auto parser = Bmp().CreateParser(match);
        std::uint64_t length = 0;
        // 60 bytes go past the start of the pixels at 54 but not to the end of the file, so the
        // parser must still ask for more.
        ASSERT_EQ(parser->Feed(b.data(), 60, &length), engine::carve::FeedResult::kMore) << c.what;
        EXPECT_EQ(parser->Unchecked().from, 54u) << c.what;
        EXPECT_EQ(parser->Holds(54, 40, engine::carve::FormatCategory::image), c.atPixels) << c.what;
        // Two bytes into the pixel data the answer is no even for JPEG and PNG, since the held
        // picture starts exactly at the first pixel byte.
        EXPECT_EQ(parser->Holds(56, 20, engine::carve::FormatCategory::image), Holding::no) << c.what;
    }
}

TEST(BmpHeader, ShortWindows) {
    const Bytes b = Build({40, 0, 0, 54});
    engine::carve::HeaderMatch match;
    // The DIB size field occupies bytes 14 to 17, so 17 bytes cut it short; 53 is one less than
    // the 14 + 40 bytes of both headers, and 54 is enough without any pixels.
    EXPECT_FALSE(Bmp().CheckHeader(b.data(), 17, match));
    EXPECT_FALSE(Bmp().CheckHeader(b.data(), 53, match));
    EXPECT_TRUE(Bmp().CheckHeader(b.data(), 54, match));
}

class BmpSamples : public testing::TestWithParam<const char*> {};

TEST_P(BmpSamples, KnownSizeIsTheFileSize) {
    const Bytes file = CarveSample(std::string(GetParam()) + ".bmp");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
    for (const std::uint32_t seed : {0u, 9u}) {
        Bytes withTail = file;
        // The extra zeros make sure that the parser ends at the declared length and not where the
        // data runs out.
        withTail.resize(file.size() + 700, 0);
        const ParseOutcome out = ParseWhole(Bmp(), withTail, seed);
        ASSERT_TRUE(out.header) << GetParam();
        EXPECT_GE(out.match.score, 80) << GetParam();
        EXPECT_EQ(out.match.size, file.size());
        EXPECT_EQ(out.result, engine::carve::FeedResult::kComplete);
        EXPECT_EQ(out.length, file.size());
    }
}

// Each value is a sample's file name without ".bmp", so a new entry needs a sample of that name.
INSTANTIATE_TEST_SUITE_P(Tools, BmpSamples, testing::Values("b_v3", "b_pal", "b_bmp2", "b_v5", "b_rle8"));

}  // namespace
}  // namespace velmora::test
