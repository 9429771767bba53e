// ICO and CUR module: the directory gives where the images end, which the parser takes as the
// file's end; every image must start with a sound PNG or DIB header, checked by the header check
// on the first image it sees and by the parser on all of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace ico_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Ico() { return *ModuleNamed("ico"); }

Bytes PngHead() {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    return b;
}

Bytes DibHead(std::uint32_t bits = 32, std::int32_t width = 16, std::int32_t height = 32) {
    Bytes b(16, 0);
    U32(b, 0, 40);
    U32(b, 4, static_cast<std::uint32_t>(width));
    U32(b, 8, static_cast<std::uint32_t>(height));
    U16(b, 12, 1);
    U16(b, 14, bits);
    return b;
}

struct Entry {
    Bytes image;
    std::uint16_t planes = 1;
    std::uint16_t bits = 32;
    std::uint8_t reserved = 0;
    std::uint32_t sizeOverride = 0;
    std::uint32_t offsetOverride = 0;
};

// A directory of `type` with the images laid out one after the other behind it.
Bytes Icon(const std::vector<Entry>& entries, std::uint16_t type = 1) {
    Bytes b(6 + 16 * entries.size(), 0);
    U16(b, 2, type);
    U16(b, 4, static_cast<std::uint32_t>(entries.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(b.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::size_t at = 6 + 16 * i;
        b[at] = 16;
        b[at + 1] = 16;
        b[at + 3] = e.reserved;
        U16(b, at + 4, e.planes);
        U16(b, at + 6, e.bits);
        U32(b, at + 8, e.sizeOverride != 0 ? e.sizeOverride : static_cast<std::uint32_t>(e.image.size()));
        U32(b, at + 12, e.offsetOverride != 0 ? e.offsetOverride : offset);
        offset += static_cast<std::uint32_t>(e.image.size());
    }
    for (const Entry& e : entries) b = Cat(b, e.image);
    return b;
}

Bytes Image(const Bytes& head, std::size_t size = 200) {
    Bytes b = head;
    b.resize(std::max(size, head.size()), 0x5A);
    return b;
}

TEST(IcoHeader, DirectoryChecks) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t window;  // 0: all
        bool accepted;
        std::uint8_t score;
    };
    Bytes countZero = Icon({{Image(PngHead())}});
    U16(countZero, 4, 0);
    Bytes count256 = Icon({{Image(PngHead())}});
    U16(count256, 4, 256);
    Bytes tooFar = Icon({{Image(PngHead()), 1, 32, 0, 0xFFFFFF00u, 0}});
    const std::vector<Case> cases = {
        {"one PNG image", Icon({{Image(PngHead())}}), 0, true, 90},
        {"DIB images", Icon({{Image(DibHead())}, {Image(DibHead(8, 32, 64))}}), 0, true, 90},
        {"count 0", countZero, 0, false, 0},
        {"count 256", count256, 0, false, 0},
        {"icon bit count 3", Icon({{Image(PngHead()), 1, 3}}), 0, false, 0},
        {"cursor hotspot 3", Icon({{Image(PngHead()), 7, 3}}, 2), 0, true, 90},
        {"icon planes 2", Icon({{Image(PngHead()), 2, 32}}), 0, false, 0},
        {"reserved 255", Icon({{Image(PngHead()), 1, 32, 255}}), 0, true, 90},
        {"reserved 1", Icon({{Image(PngHead()), 1, 32, 1}}), 0, false, 0},
        {"offset inside the directory", Icon({{Image(PngHead()), 1, 32, 0, 0, 21}}), 0, false, 0},
        {"image end past 16 MiB, no 32-bit wrap", tooFar, 0, false, 0},
        {"type 3", Icon({{Image(PngHead())}}, 3), 0, false, 0},
        {"first image beyond the window", Icon({{Image(PngHead())}}), 30, true, 40},
        {"directory beyond the window", Icon({{Image(PngHead())}}), 21, false, 0},
        {"first image no PNG or DIB", Icon({{Image(Bytes(16, 7))}}), 0, false, 0},
        {"DIB bit count 2", Icon({{Image(DibHead(2))}}), 0, false, 0},
        {"DIB width 4097", Icon({{Image(DibHead(32, 4097))}}), 0, false, 0},
        {"DIB height -8193", Icon({{Image(DibHead(32, 16, -8193))}}), 0, false, 0},
        {"DIB height -8192", Icon({{Image(DibHead(32, 16, -8192))}}), 0, true, 90},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const std::uint64_t window = c.window == 0 ? c.bytes.size() : c.window;
        EXPECT_EQ(Ico().CheckHeader(c.bytes.data(), window, match), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(match.score, c.score) << c.what;
            EXPECT_EQ(match.size, 0u) << c.what;  // the parser judges the end from what follows
        }
    }
}

TEST(IcoHeader, SixtyTwoBytesOneImageAt22) {
    const Bytes file = Icon({{Image(PngHead(), 40)}});
    ASSERT_EQ(file.size(), 62u);
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Ico().CheckHeader(file.data(), file.size(), match));
    EXPECT_EQ(match.score, 90);
    EXPECT_EQ(match.extension, "");
    EXPECT_EQ(ParseWhole(Ico(), Cat(file, Random(600, 3)), 0).length, 22u + 40u);
}

TEST(IcoParser, EveryImageIsChecked) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::string extension;
    };
    const Bytes png = PngHead();
    const Bytes badSecond = Icon({{Image(PngHead())}, {Image(Bytes(16, 3))}});
    const std::vector<Case> cases = {
        {"icons", Icon({{Image(DibHead())}, {Image(PngHead(), 5000)}}), kComplete, ""},
        {"cursor", Icon({{Image(DibHead()), 4, 9}}, 2), kComplete, "cur"},
        {"second image unsound", badSecond, kReject, ""},
        {"image of 12 bytes", Icon({{Image(PngHead()), 1, 32, 0, 0, 0}, {Bytes(png.begin(), png.begin() + 12)}}),
         kReject, ""},
        {"images in reverse order", Icon({{Image(PngHead()), 1, 32, 0, 0, 38 + 200}, {Image(DibHead()), 1, 32, 0, 0, 38}}),
         kComplete, ""},
    };
    for (const Case& c : cases) {
        const Bytes carved = Cat(c.bytes, Random(500, 9));
        const ParseOutcome out = ParseWhole(Ico(), carved, 0);
        ASSERT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        if (c.result == kComplete) {
            EXPECT_EQ(out.length, c.bytes.size()) << c.what;
        }
        EXPECT_EQ(out.match.extension, c.extension) << c.what;
        EXPECT_EQ(SplitMismatch(Ico(), carved), "") << c.what;
    }
}

TEST(IcoParser, ImagesAcrossTheEndOfTheHeadAreCaptured) {
    // 255 entries fill 4086 bytes: the first image starts inside the 4 KiB head and ends after
    // it, the others follow in later bytes.
    std::vector<Entry> entries(255, Entry{Image(DibHead(), 16)});
    const Bytes file = Icon(entries);
    const Bytes carved = Cat(file, Random(600, 8));
    const ParseOutcome out = ParseWhole(Ico(), carved, 0);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(SplitMismatch(Ico(), carved), "");
}

// Nothing in an icon states the file's length: its images end where the directory says, and a
// file may go on past them (one installed icon holds 3 KiB of zeros there). Zeros to the end of
// the sector are the slack any file leaves; a whole zero sector after it may still be the file's,
// so the end stays at the images' but is approximate. Other bytes there, or the end of the data,
// leave it exact.
TEST(IcoParser, AWholeZeroSectorAfterTheImagesLeavesTheEndApproximate) {
    const Bytes icon = Icon({{Image(DibHead())}, {Image(PngHead(), 5000)}});  // 5238 bytes
    const Bytes aligned = Icon({{Image(DibHead(), 512 - 38)}, {Image(PngHead(), 1024)}});  // 1536 bytes
    ASSERT_EQ(aligned.size() % 512, 0u);
    const std::size_t slack = 512 - icon.size() % 512;
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t length;
        std::uint8_t confidence;
    };
    const std::vector<Case> cases = {
        {"other bytes at once", Cat(icon, Random(2000, 1)), icon.size(), 0},
        {"zeros to the sector's end, then other bytes", Cat(Cat(icon, Bytes(slack, 0)), Random(2000, 2)), icon.size(), 0},
        {"zeros to the sector's end, then a zero sector", Cat(Cat(icon, Bytes(slack + 512, 0)), Random(2000, 3)), icon.size(),
         1},
        {"3 KiB of zeros, as the installed icon", Cat(icon, Bytes(3110, 0)), icon.size(), 1},
        {"sector-aligned, then a zero sector", Cat(Cat(aligned, Bytes(512, 0)), Random(100, 4)), aligned.size(), 1},
        {"sector-aligned, then other bytes", Cat(aligned, Random(600, 5)), aligned.size(), 0},
        {"the data ends with it", icon, icon.size(), 0},
        {"the data ends inside the zeros after it", Cat(icon, Bytes(slack + 100, 0)), icon.size(), 0},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = FeedSplit(Ico(), c.bytes, c.bytes.size());
        EXPECT_EQ(SplitMismatch(Ico(), c.bytes), "") << c.what;
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.endConfidence, c.confidence) << c.what;
    }
}

class IcoSamples : public testing::TestWithParam<const char*> {};

TEST_P(IcoSamples, EndsAtTheFurthestImage) {
    const Bytes file = PictureSample(GetParam());
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    const ParseOutcome out = ExpectExactEnd(Ico(), file, GetParam());
    EXPECT_EQ(out.match.score, 90);
    EXPECT_EQ(out.match.extension, "");

    // The same file as a cursor: type 2 and a hotspot in every entry.
    Bytes cursor = file;
    U16(cursor, 2, 2);
    for (std::size_t i = 0; i < cursor[4]; ++i) {
        U16(cursor, 6 + 16 * i + 4, 3);
        U16(cursor, 6 + 16 * i + 6, 5);
    }
    const ParseOutcome cur = ExpectExactEnd(Ico(), cursor, std::string(GetParam()) + " as cursor");
    EXPECT_EQ(cur.match.extension, "cur");

    const ParseOutcome cut = ParseWhole(Ico(), Bytes(file.begin(), file.end() - 1), 0);
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(cut.length, 0u);
    Bytes damaged = file;
    U16(damaged, 2, 7);
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Ico().CheckHeader(damaged.data(), damaged.size(), match));
}

INSTANTIATE_TEST_SUITE_P(Tools, IcoSamples, testing::Values("ico_multi.ico", "ico_small.ico"));

}  // namespace
}  // namespace velmora::test
