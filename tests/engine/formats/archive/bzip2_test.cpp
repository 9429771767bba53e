// Bzip2 module: files made by bzip2 end after their last stream's combined CRC; damaged CRCs,
// misplaced markers and runs without markers end the candidate as the bit scan finds them.
#include <gtest/gtest.h>

#include <string>

#include "archive_probe.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace bzip2_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Bzip2() { return *ModuleNamed("bz2"); }

Bytes Fixture(const char* file) { return ReadFixture(L"bz2/" + platform::Utf8ToWide(file)); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Bzip2, ToolMadeFilesEndAfterTheirLastStream) {
    for (const char* file : {"text1.bz2", "text9.bz2", "random1.bz2", "random9.bz2", "two_streams.bz2", "small.bz2"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = Fixture(file);
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture bz2/" + std::string(file) + " missing (tests/fixtures/make_all.sh)");
        Bytes withTail = bytes;
        Append(withTail, "BZx and more");
        const ParseOutcome o = ParseWhole(Bzip2(), withTail);
        EXPECT_TRUE(o.header);
        EXPECT_EQ(o.match.score, 90);
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.length, bytes.size());
        ExpectSplitsAgree(Bzip2(), withTail, file);
    }
}

TEST(Bzip2, CutAndDamagedStreams) {
    const Bytes random = Fixture("random1.bz2");
    const Bytes small = Fixture("small.bz2");
    if (random.empty() || small.empty()) VELMORA_SKIP_OR_FAIL("bz2 fixtures missing");
    // Cut in the last block: nothing at Finish; the salvage covers the blocks before the latest
    // marker.
    const ParseOutcome cut = ParseWhole(Bzip2(), Truncated(random, 20), 4);
    EXPECT_EQ(cut.result, kMore);
    EXPECT_EQ(cut.length, 0u);
    EXPECT_GT(cut.parser->SalvageLength(), 100000u);
    EXPECT_LT(cut.parser->SalvageLength(), random.size());

    // A wrong combined CRC: the first stream is rejected where the CRC ends.
    const Bytes badCrc = Flipped(small, small.size() - 2);
    const ParseOutcome rejected = ParseWhole(Bzip2(), badCrc);
    EXPECT_EQ(rejected.result, kReject);
    EXPECT_GE(rejected.parser->BreakOffset(), small.size() - 2);
    EXPECT_LE(rejected.parser->BreakOffset(), small.size());
    // ... and a later stream with a wrong CRC ends the file after the previous one.
    const ParseOutcome later = ParseWhole(Bzip2(), Cat({small, badCrc, small}));
    EXPECT_EQ(later.result, kComplete);
    EXPECT_EQ(later.length, small.size());
}

TEST(Bzip2, MarkerRulesTable) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    const Bytes empty = {'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
    const Bytes late = {'B', 'Z', 'h', '9', 0x00, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 1, 2, 3, 4, 5, 6};
    Bytes silent = {'B', 'Z', 'h', '1', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 1, 2, 3, 4};
    silent.resize(silent.size() + 400000, 0);
    Bytes emptyWrongCrc = empty;
    emptyWrongCrc[13] = 1;
    const std::vector<Case> cases = {
        {"stream without blocks", Cat({empty, Bytes{'x'}}), kComplete, 14},
        {"two streams without blocks", Cat({empty, empty, Bytes{'B', 'Z', 'x'}}), kComplete, 28},
        {"block marker after junk", late, kReject, 0},
        {"block marker after junk, after a stream", Cat({empty, late}), kComplete, 14},
        {"no marker within the largest block", silent, kReject, 0},
        {"combined CRC of an empty stream", Cat({emptyWrongCrc, Bytes{'x'}}), kReject, 0},
        {"level 0", Bytes{'B', 'Z', 'h', '0', 0x17, 0x72}, kReject, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ParseOutcome o = ParseWhole(Bzip2(), c.bytes);
        EXPECT_EQ(o.result, c.result) << Summary(o);
        EXPECT_EQ(o.length, c.length);
        if (c.result == kReject) {
            EXPECT_NE(o.parser->BreakOffset(), engine::carve::kNoBreakOffset);
        }
        if (c.bytes.size() < 1000) ExpectSplitsAgree(Bzip2(), c.bytes, c.label);
    }
}

// Writes `count` bits of `value` at bit `at` (most significant first).
void SetBits(Bytes& b, std::uint64_t at, unsigned count, std::uint64_t value) {
    for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t bit = at + i;
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if (((value >> (count - 1 - i)) & 1) != 0) {
            b[bit / 8] |= mask;
        } else {
            b[bit / 8] &= static_cast<std::uint8_t>(~mask);
        }
    }
}

TEST(Bzip2, HeaderCheckTable) {
    const Bytes small = Fixture("small.bz2");
    if (small.empty()) VELMORA_SKIP_OR_FAIL("fixture bz2/small.bz2 missing");
    struct Case {
        const char* label;
        std::uint64_t bit;
        unsigned count;
        std::uint64_t value;
        bool accepted;
        std::uint8_t score;
    };
    for (const Case& c : {Case{"as made", 0, 0, 0, true, 90}, Case{"randomised", 112, 1, 1, true, 75},
                          Case{"origin at the block size", 113, 24, 900000, false, 0},
                          Case{"origin just below", 113, 24, 899999, true, 90},
                          Case{"no groups", 137, 16, 0, false, 0}, Case{"level 0", 24, 8, '0', false, 0}}) {
        SCOPED_TRACE(c.label);
        Bytes b = small;
        if (c.count > 0) SetBits(b, c.bit, c.count, c.value);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Bzip2().CheckHeader(b.data(), b.size(), match), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(match.score, c.score);
        }
    }
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Bzip2().CheckHeader(small.data(), 17, match));
}

// Between markers nothing can refuse a byte: the blocks are passed over as the file's samples, up
// to where the level's bound would end the search. A stream whose combined CRC comes out right is
// vouched for to its end, and a whole file found inside its blocks was written over it.
TEST(Bzip2, ItsBlocksAreSamplesThatHoldNoFile) {
    using engine::carve::Holding;
    const auto image = engine::carve::FormatCategory::image;
    const Bytes bytes = ReadFixture(L"data_overwritten/bz2_text.bz2");
    if (bytes.empty()) VELMORA_SKIP_OR_FAIL("data_overwritten/bz2_text.bz2 missing (tests/fixtures/make_all.sh)");
    const ParseOutcome inside = ParseWhole(Bzip2(), Truncated(bytes, bytes.size() - 131072), 3);
    ASSERT_EQ(inside.result, kMore);
    const engine::carve::UncheckedStretch u = inside.parser->Unchecked();
    EXPECT_TRUE(u.samples);
    EXPECT_FALSE(u.exact);
    EXPECT_LE(u.from, inside.fed);
    EXPECT_GT(u.until, inside.fed);
    EXPECT_EQ(inside.parser->VouchedUntil(), 0u);
    Bytes withTail = bytes;
    Append(withTail, "another file");
    const ParseOutcome whole = ParseWhole(Bzip2(), withTail, 5);
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->VouchedUntil(), bytes.size());
    EXPECT_EQ(whole.parser->Holds(131072, 15000, image), Holding::no);
    EXPECT_EQ(whole.parser->Holds(2, 15000, image), Holding::maybe);  // the stream header
}

}  // namespace
}  // namespace velmora::test
