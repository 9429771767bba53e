// The sized-parser base and the window capture, driven directly: where the file ends, which bytes
// the hooks see, and how a window is filled from chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "engine/formats/misc/sized_parser.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats {
namespace sized_parser_test {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;
using Bytes = std::vector<std::uint8_t>;

// Drives the sized parser and the window capture with bytes whose values give away their offsets,
// so a misplaced or repeated byte shows up in a comparison. Recorder stands in for a real format:
// it logs what the parser hands to its hooks and refuses on request. The parser tests vary chunk
// sizes and refusals, and the capture tests vary where chunks lie against the armed window. Values
// wrap after 255, so byte 256 is 0 again.
Bytes Counting(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

// Records every hook call; `rejectAt` makes OnBytes refuse a chunk that holds that file offset.
class Recorder final : public misc::SizedParser {
public:
    // The default rejectAt is the highest offset, which no chunk in these tests reaches, so
    // OnBytes then accepts everything.
    explicit Recorder(std::uint64_t size, bool valid = true, std::uint64_t rejectAt = ~std::uint64_t{0})
        : SizedParser(size), valid_(valid), rejectAt_(rejectAt) {}

    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    Bytes seen;
    int validations = 0;

protected:
    bool OnBytes(std::uint64_t offset, const std::uint8_t* data, std::uint64_t count) override {
        calls.emplace_back(offset, count);
        seen.insert(seen.end(), data, data + count);
        // The first comparison keeps the subtraction from wrapping, and subtracting avoids an
        // overflow in offset + count. With rejectAt 10, a chunk of 32 bytes at 0 is refused since
        // 10 < 32; one of 10 bytes at 0 is accepted.
        return !(rejectAt_ >= offset && rejectAt_ - offset < count);
    }
    bool Validate() override {
        ++validations;
        return valid_;
    }

private:
    bool valid_;
    std::uint64_t rejectAt_;
};

TEST(SizedParser, OneChunkOfExactlyTheKnownSize) {
    const Bytes file = Counting(100);
    Recorder p(100);
    std::uint64_t length = 0;
    EXPECT_EQ(p.Feed(file.data(), file.size(), &length), kComplete);
    EXPECT_EQ(length, 100u);
    // This has to stop the test on failure, because the next line reads the first call.
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0], (std::pair<std::uint64_t, std::uint64_t>{0, 100}));
    EXPECT_EQ(p.validations, 1);
}

TEST(SizedParser, ChunkEndingPastTheKnownSizeIsCutThere) {
    const Bytes file = Counting(110);
    Recorder p(100);
    std::uint64_t length = 0;
    EXPECT_EQ(p.Feed(file.data(), 60, &length), kMore);
    EXPECT_EQ(p.Feed(file.data() + 60, 50, &length), kComplete);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(p.seen, Bytes(file.begin(), file.begin() + 100));
    // The second chunk brings 50 bytes at offset 60, but the hook may see only the 40 that belong
    // to the file.
    EXPECT_EQ(p.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{60, 40}));
}

TEST(SizedParser, SplitsGiveTheOneChunkAnswer) {
    const Bytes file = Counting(1000);
    // 1 and 999 are the extremes: a thousand single bytes, and a first chunk that leaves exactly
    // one byte for the second.
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{999}}) {
        Recorder p(1000);
        std::uint64_t length = 0;
        std::uint8_t result = kMore;
        for (std::size_t at = 0; at < file.size() && result == kMore; at += step) {
            result = p.Feed(file.data() + at, std::min(step, file.size() - at), &length);
        }
        EXPECT_EQ(result, kComplete) << step;
        EXPECT_EQ(length, 1000u) << step;
        EXPECT_EQ(p.seen, file) << step;
        EXPECT_EQ(p.validations, 1) << step;
    }
}

TEST(SizedParser, RejectionsAreFinal) {
    const Bytes file = Counting(64);
    struct Case {
        const char* what;
        bool valid;
        std::uint64_t rejectAt;
    };
    // The two refusals come at different stages: the first while bytes arrive, at offset 10 of 32,
    // the second only when the full size has been reached.
    for (const Case c : {Case{"OnBytes refuses", true, 10}, Case{"Validate refuses", false, ~std::uint64_t{0}}}) {
        Recorder p(32, c.valid, c.rejectAt);
        std::uint64_t length = 0;
        EXPECT_EQ(p.Feed(file.data(), file.size(), &length), kReject) << c.what;
        // The counts are taken after the first refusal; feeding again must repeat the answer
        // without reaching either hook.
        const std::size_t calls = p.calls.size();
        const int validations = p.validations;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p.Feed(file.data(), file.size(), &length), kReject) << c.what;
        EXPECT_EQ(p.calls.size(), calls) << c.what;
        EXPECT_EQ(p.validations, validations) << c.what;
    }
}

TEST(SizedParser, PlainBaseAcceptsAndFinishKeepsNothing) {
    const Bytes file = Counting(50);
    misc::SizedParser p(80);
    std::uint64_t length = 0;
    EXPECT_EQ(p.Feed(file.data(), file.size(), &length), kMore);
    carve::HeaderMatch match;
    // 50 of 80 bytes is a file that ends too early, so its kept length is 0.
    EXPECT_EQ(p.Finish(50, match), 0u);
    // Finish leaves the running count alone: 30 more bytes still bring the parser to 80. Their
    // content does not matter, as the plain base checks nothing.
    EXPECT_EQ(p.Feed(file.data(), 30, &length), kComplete);
    EXPECT_EQ(length, 80u);
}

TEST(WindowCapture, FillsFromLaterChunks) {
    const Bytes stream = Counting(256);
    WindowCapture w;
    w.Arm(100, 10);
    // This chunk ends before the window at 100, and the next one holds all of it, up to offset
    // 110.
    w.Append(0, stream.data(), 64);
    EXPECT_FALSE(w.IsComplete());
    w.Append(64, stream.data() + 64, 64);
    ASSERT_TRUE(w.IsComplete());
    EXPECT_EQ(w.Bytes(), Bytes(stream.begin() + 100, stream.begin() + 110));
    // Chunks after completion must not add to the window.
    w.Append(128, stream.data() + 128, 64);
    EXPECT_EQ(w.Bytes().size(), 10u);
}

TEST(WindowCapture, ByteByByteAndAcrossABorder) {
    const Bytes stream = Counting(200);
    WindowCapture w;
    w.Arm(60, 20);
    for (std::size_t i = 0; i < stream.size(); ++i) w.Append(i, stream.data() + i, 1);
    ASSERT_TRUE(w.IsComplete());
    EXPECT_EQ(w.Bytes(), Bytes(stream.begin() + 60, stream.begin() + 80));
}

TEST(WindowCapture, MissedWhenTheStreamPassedItsStart) {
    const Bytes stream = Counting(256);
    WindowCapture w;
    w.Arm(100, 10);
    // The first chunk already lies beyond offset 100, so the window can no longer be filled in
    // order.
    w.Append(128, stream.data() + 128, 64);
    EXPECT_TRUE(w.Missed());
    // This chunk does hold the whole window, yet a missed window stays missed until it is armed
    // again.
    w.Append(0, stream.data(), 200);
    EXPECT_FALSE(w.IsComplete());
    EXPECT_TRUE(w.Bytes().empty());

    // Partly gathered, then a gap: missed as well.
    w.Arm(100, 10);
    // Arming again clears the miss. This chunk gives offsets 100 to 103; the next starts at 120,
    // so 104 to 109 never come.
    w.Append(96, stream.data() + 96, 8);
    w.Append(120, stream.data() + 120, 8);
    EXPECT_TRUE(w.Missed());
    EXPECT_FALSE(w.IsComplete());
}

TEST(WindowCapture, SizeZeroIsNeverComplete) {
    const Bytes stream = Counting(64);
    WindowCapture w;
    // A window of no bytes gives its owner nothing to read, so it must not report itself ready.
    w.Arm(0, 0);
    w.Append(0, stream.data(), stream.size());
    EXPECT_FALSE(w.IsComplete());
    EXPECT_TRUE(w.Bytes().empty());
}

TEST(WindowCapture, ReArmingReplacesTheWindow) {
    const Bytes stream = Counting(64);
    WindowCapture w;
    w.Arm(40, 100);
    w.Append(0, stream.data(), 16);
    w.Arm(4, 4);  // before the stream position: filled from the parser's own buffer
    w.Append(0, stream.data(), 16);
    ASSERT_TRUE(w.IsComplete());
    EXPECT_EQ(w.Bytes(), (Bytes{4, 5, 6, 7}));
}

TEST(WindowCapture, WindowNearTheTopOfTheOffsetRange) {
    const Bytes stream = Counting(16);
    WindowCapture w;
    // Start plus size would wrap round to 95, and a window end computed that way would seem to lie
    // near the start of the stream. The window must instead count as still ahead: neither complete
    // nor missed.
    w.Arm(~std::uint64_t{0} - 4, 100);
    w.Append(0, stream.data(), stream.size());
    EXPECT_FALSE(w.IsComplete());
    EXPECT_FALSE(w.Missed());
}

}  // namespace
}  // namespace velmora::engine::formats
