// Zstandard module: files made by zstd and pzstd end after their last frame; handmade frames cover
// skippable frames, block sizes against the window, and the header check's scores.
#include <gtest/gtest.h>

#include <string>

#include "archive_probe.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace zstd_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Zstd() { return *ModuleNamed("zst"); }

TEST(Zstd, ToolMadeFilesEndAfterTheirLastFrame) {
    for (const char* file : {"default.zst", "no_check.zst", "no_content_size.zst", "long.zst", "two_frames.zst", "pzstd.zst"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = ReadFixture(L"zst/" + platform::Utf8ToWide(file));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture zst/" + std::string(file) + " missing (tests/fixtures/make_all.sh)");
        Bytes withTail = bytes;
        Append(withTail, "no magic here");
        const ParseOutcome o = ParseWhole(Zstd(), withTail);
        EXPECT_TRUE(o.header);
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.length, bytes.size());
        ExpectSplitsAgree(Zstd(), withTail, file);
        const ParseOutcome cut = ParseWhole(Zstd(), Truncated(bytes, 1), 3);
        EXPECT_EQ(cut.result, kMore);
        if (std::string(file) == "two_frames.zst") {
            EXPECT_GT(cut.length, 0u);
        } else {
            EXPECT_EQ(cut.length, 0u);
        }
    }
}

// A frame of single-segment form with a 1-byte content size and the given blocks.
Bytes Frame(std::initializer_list<Bytes> blocks, std::uint8_t descriptor = 0x20, Bytes header = {200}) {
    Bytes out;
    AppendU32(out, 0xFD2FB528);
    out.push_back(descriptor);
    out.insert(out.end(), header.begin(), header.end());
    for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A block header (last flag, type, size) followed by its content.
Bytes BlockOf(bool last, unsigned type, std::uint32_t size, std::uint64_t contentBytes = ~0ull) {
    const std::uint32_t h = (last ? 1u : 0u) | (type << 1) | (size << 3);
    Bytes out = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16)};
    out.resize(out.size() + (contentBytes == ~0ull ? (type == 1 ? 1 : size) : contentBytes), 0x41);
    return out;
}

Bytes Skippable(std::uint32_t size, std::uint8_t low = 0x50) {
    Bytes out = {low, 0x2A, 0x4D, 0x18};
    AppendU32(out, size);
    out.resize(out.size() + size, 0x33);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Zstd, HandmadeFramesTable) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    const Bytes one = Frame({BlockOf(false, 0, 100), BlockOf(true, 1, 150)});
    const Bytes withChecksum = Frame({BlockOf(true, 0, 10), Bytes{1, 2, 3, 4}}, 0x24);
    // A 2-byte content size of 0 (256 bytes) is the window of a single-segment frame.
    const Bytes window256 = Frame({BlockOf(true, 0, 256)}, 0x60, {0, 0});
    const Bytes window257 = Frame({BlockOf(true, 0, 257)}, 0x60, {0, 0});
    // Window descriptor 0x58: 2^(11+10) = 2 MiB; blocks still stop at 128 KiB.
    const Bytes big = Frame({BlockOf(true, 0, 0x20000)}, 0x00, {0x58});
    const Bytes tooBig = Frame({BlockOf(true, 0, 0x20001)}, 0x00, {0x58});
    const std::vector<Case> cases = {
        {"one frame", one, kComplete, one.size()},
        {"two frames", Cat({one, one}), kComplete, 2 * one.size()},
        {"checksum", withChecksum, kComplete, withChecksum.size()},
        {"skippable frame first", Cat({Skippable(20), one}), kComplete, 28 + one.size()},
        {"skippable frame after", Cat({one, Skippable(20, 0x5F)}), kComplete, one.size() + 28},
        {"skippable frame alone", Skippable(20), kReject, 0},
        {"cut inside a skippable frame after a frame", Cat({one, Bytes{0x50, 0x2A, 0x4D, 0x18, 0x10, 0, 0, 0}}), kMore,
         one.size()},
        {"window of 256", window256, kComplete, window256.size()},
        {"block above a 256-byte window", window257, kReject, 0},
        {"128 KiB block", big, kComplete, big.size()},
        {"block above 128 KiB", tooBig, kReject, 0},
        {"block above 128 KiB after a frame", Cat({one, tooBig}), kComplete, one.size()},
        {"reserved block type", Frame({BlockOf(true, 3, 4)}), kReject, 0},
        {"reserved descriptor bit", Frame({BlockOf(true, 0, 4)}, 0x28), kReject, 0},
        {"window descriptor 176", Frame({BlockOf(true, 0, 4)}, 0x00, {176}), kReject, 0},
        {"skippable frame of 64 MiB + 1", Cat({one, Bytes{0x50, 0x2A, 0x4D, 0x18, 0x01, 0x00, 0x00, 0x04}}), kComplete,
         one.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bytes = c.bytes;
        if (c.result != kMore) Append(bytes, "junk");
        const ParseOutcome o = ParseWhole(Zstd(), bytes);
        EXPECT_EQ(o.result, c.result) << Summary(o);
        EXPECT_EQ(o.length, c.length);
        ExpectSplitsAgree(Zstd(), bytes, c.label);
    }
}

// Block headers are too weak to vouch for what came before them; the magic of the next frame,
// where the frame before it ended, proves that frame the file's own.
TEST(Zstd, TheNextFrameVouchesForTheOneBefore) {
    const Bytes one = Frame({BlockOf(false, 0, 100), BlockOf(true, 0, 150)});
    const Bytes two = Cat({one, one, Skippable(20), one});
    struct Case {
        const char* label;
        std::uint64_t fed;
        std::uint64_t vouched;
    };
    for (const Case& c : {Case{"inside the first frame", one.size() - 10, 0}, Case{"the second frame begun", one.size() + 10, one.size()},
                          Case{"the skippable frame begun", 2 * one.size() + 10, 2 * one.size()},
                          Case{"the last frame begun", 2 * one.size() + 28 + 10, 2 * one.size() + 28},
                          Case{"all of it", two.size(), 2 * one.size() + 28}}) {
        const ParseOutcome o = ParseWhole(Zstd(), Bytes(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(c.fed)), 3);
        EXPECT_EQ(o.parser->VouchedUntil(), c.vouched) << c.label;
    }
}

TEST(Zstd, HeaderCheckScores) {
    engine::carve::HeaderMatch match;
    const Bytes one = Frame({BlockOf(true, 0, 100)});
    ASSERT_TRUE(Zstd().CheckHeader(one.data(), one.size(), match));
    EXPECT_EQ(match.score, 85);
    ASSERT_TRUE(Zstd().CheckHeader(one.data(), 8, match));
    EXPECT_EQ(match.score, 70);
    const Bytes led = Cat({Skippable(4), one});
    ASSERT_TRUE(Zstd().CheckHeader(led.data(), led.size(), match));
    EXPECT_EQ(match.score, 85);
    const Bytes bad = Frame({BlockOf(true, 3, 100)});
    EXPECT_FALSE(Zstd().CheckHeader(bad.data(), bad.size(), match));
    EXPECT_FALSE(Zstd().CheckHeader(one.data(), 7, match));
}

// A compressed block is the file's samples: inside a frame that the next frame's magic vouches
// for, a whole file found there was written over it; in the last frame nothing vouches, and the
// structure decides as for a file that may have been cut.
TEST(Zstd, CompressedBlocksOfAVouchedFrameHoldNoFile) {
    using engine::carve::Holding;
    const auto image = engine::carve::FormatCategory::image;
    const Bytes bytes = ReadFixture(L"data_overwritten/zst_frames.zst");
    if (bytes.empty()) VELMORA_SKIP_OR_FAIL("data_overwritten/zst_frames.zst missing (tests/fixtures/make_all.sh)");
    const ParseOutcome inside = ParseWhole(Zstd(), Truncated(bytes, bytes.size() - 131072), 3);
    ASSERT_EQ(inside.result, kMore);
    EXPECT_TRUE(inside.parser->Unchecked().samples);
    Bytes withTail = bytes;
    Append(withTail, "another file");
    const ParseOutcome whole = ParseWhole(Zstd(), withTail, 5);
    ASSERT_EQ(whole.result, kComplete);
    const std::uint64_t second = whole.parser->VouchedUntil();  // where the second frame's magic stands
    ASSERT_GT(second, 131072u + 15000);
    ASSERT_LT(second + 200000, bytes.size());
    EXPECT_EQ(whole.parser->Holds(131072, 15000, image), Holding::no);
    EXPECT_EQ(whole.parser->Holds(second + 100000, 15000, image), Holding::maybe);
}

}  // namespace
}  // namespace velmora::test
