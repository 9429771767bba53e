/*
 * Drives a stream parser with scripted reactions and checks which records, skips and answers come
 * out when the input is cut into Feeds at different places. A script runs inside Feed, sets what
 * the parser does next (need, skip, grow, length) and returns 0 to go on, 1 for done or 2 to
 * reject. Each Feed is told its chunk's bounds first, so that a record handed over from the chunk
 * itself can be told from one the parser gathered. The last tests ask, after the final Feed, which
 * samples that Feed began in.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "engine/formats/media/stream_parser.h"

namespace velmora::engine::formats::media {
namespace stream_parser_test {

// A parser whose reactions a test scripts; it records what it was handed.
class Probe final : public StreamParser {
public:
    // The bytes are copied because the pointer handed over may lead into a chunk that is gone
    // after its Feed. The position is the one at the time of the call and already includes the
    // record: 36 for a first record of 36 bytes.
    struct Record {
        std::vector<std::uint8_t> bytes;
        std::uint64_t consumed = 0;
        bool inPlace = false;
    };

    Probe(std::uint64_t first, const std::uint8_t* chunkStart = nullptr) : StreamParser(first), chunkStart_(chunkStart) {}

    // The script gets the parser itself so that it can set its fields; by default it changes none
    // and goes on.
    std::function<std::uint8_t(Probe&, const Record&)> onRecord = [](Probe&, const Record&) { return 0; };
    std::function<std::uint8_t(Probe&, std::uint64_t)> onSkip = [](Probe&, std::uint64_t) { return 0; };
    std::vector<Record> records;
    std::vector<std::uint64_t> skips;
    const std::uint8_t* chunkStart_;
    const std::uint8_t* chunkEnd_ = nullptr;

    using StreamParser::consumed;
    using StreamParser::grow;
    using StreamParser::length;
    using StreamParser::need;
    using StreamParser::passesFrom;
    using StreamParser::passesRecord;
    using StreamParser::skip;
    using StreamParser::skipsSamples;
    using StreamParser::VouchRecord;

protected:
    // The record is stored before the script runs, so what the script changes does not alter what
    // was noted.
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        Record r{{record, record + size}, consumed, record >= chunkStart_ && record < chunkEnd_};
        records.push_back(r);
        return onRecord(*this, records.back());
    }
    // The count is the part of a skip that lies in the current Feed, not the whole skip, so one
    // skip may be noted several times.
    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t count) override {
        skips.push_back(count);
        return onSkip(*this, count);
    }
};

// Each byte's value is its position in the stream (modulo 256), so a record's content shows where
// it was taken from: Counting(4, 54) is the bytes at 54 to 57.
std::vector<std::uint8_t> Counting(std::size_t n, std::uint8_t from = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// The bounds must be set before Feed, since OnRecord compares against them while it runs. A
// temporary chunk lives until this call returns, and the next call replaces the bounds.
std::uint8_t FeedChunk(Probe& p, const std::vector<std::uint8_t>& chunk, std::uint64_t* out) {
    p.chunkStart_ = chunk.data();
    p.chunkEnd_ = chunk.data() + chunk.size();
    return p.Feed(chunk.data(), chunk.size(), out);
}

TEST(StreamParser, GathersARecordThatStraddlesChunks) {
    Probe p(36);
    std::uint64_t out = 0;
    const std::vector<std::uint8_t> a = Counting(10);
    const std::vector<std::uint8_t> b = Counting(26, 10);
    EXPECT_EQ(FeedChunk(p, a, &out), 0);
    EXPECT_TRUE(p.records.empty());
    EXPECT_EQ(FeedChunk(p, b, &out), 0);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].bytes, Counting(36));
    EXPECT_EQ(p.records[0].consumed, 36u);
    // The 36 bytes lie in two separate vectors, 10 and 26, so no single chunk could hold the
    // record in place.
    EXPECT_FALSE(p.records[0].inPlace);
}

TEST(StreamParser, PassesAWholeRecordInPlace) {
    Probe p(16);
    p.onRecord = [](Probe& q, const Probe::Record&) {
        q.need = 100;
        return 0;
    };
    std::uint64_t out = 0;
    const std::vector<std::uint8_t> chunk = Counting(16);
    EXPECT_EQ(FeedChunk(p, chunk, &out), 0);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_TRUE(p.records[0].inPlace);
}

TEST(StreamParser, SkipsAcrossChunks) {
    Probe p(4);
    p.onRecord = [](Probe& q, const Probe::Record& r) {
        // Only the first record skips. It ends at 4, so the skip covers 4 to 54: 26 bytes in the
        // first chunk of 30 and 24 in the second. The next record then ends at 58, and the 2 bytes
        // left are too few for a third.
        if (r.consumed == 4) {
            q.skip = 50;
            q.need = 4;
        }
        return 0;
    };
    std::uint64_t out = 0;
    EXPECT_EQ(FeedChunk(p, Counting(30), &out), 0);
    EXPECT_EQ(p.skips, (std::vector<std::uint64_t>{26}));
    EXPECT_EQ(FeedChunk(p, Counting(30, 30), &out), 0);
    EXPECT_EQ(p.skips, (std::vector<std::uint64_t>{26, 24}));
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[1].bytes, Counting(4, 54));
    EXPECT_EQ(p.records[1].consumed, 58u);
}

TEST(StreamParser, GrowsARecordAtTheSamePosition) {
    Probe p(16);
    p.onRecord = [](Probe& q, const Probe::Record& r) {
        if (r.bytes.size() == 16) {
            q.need = 40;
            // The larger record starts again at 0, not at 16: its 40 bytes include the 16 already
            // seen. They need the second chunk, and the 6 bytes after them are not used.
            q.grow = true;
        } else {
            q.length = 40;
            return 1;
        }
        return 0;
    };
    std::uint64_t out = 0;
    EXPECT_EQ(FeedChunk(p, Counting(26), &out), 0);
    EXPECT_EQ(FeedChunk(p, Counting(20, 26), &out), 1);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[1].bytes, Counting(40));
    EXPECT_EQ(out, 40u);
}

TEST(StreamParser, RecordSizeLimits) {
    // A bad size is refused at the first Feed, while the largest size allowed just waits with 8
    // bytes in hand.
    for (const std::uint64_t need : {std::uint64_t{0}, kMaxStreamRecord + 1}) {
        Probe p(need);
        std::uint64_t out = 0;
        EXPECT_EQ(FeedChunk(p, Counting(8), &out), 2) << need;
    }
    Probe p(kMaxStreamRecord);
    std::uint64_t out = 0;
    EXPECT_EQ(FeedChunk(p, Counting(8), &out), 0);
}

TEST(StreamParser, BadGrowRequestsReject) {
    struct Case {
        std::uint64_t newNeed;
        std::uint64_t skip;
    };
    // To grow, a record must ask for more than its present 16 bytes, stay within the limit and not
    // skip as well; each case breaks one of these.
    for (const Case c : {Case{16, 0}, Case{8, 0}, Case{40, 4}, Case{kMaxStreamRecord + 1, 0}}) {
        Probe p(16);
        p.onRecord = [c](Probe& q, const Probe::Record&) {
            q.need = c.newNeed;
            q.skip = c.skip;
            q.grow = true;
            return 0;
        };
        std::uint64_t out = 0;
        EXPECT_EQ(FeedChunk(p, Counting(20), &out), 2) << c.newNeed << " " << c.skip;
    }
}

TEST(StreamParser, DoneAnswers) {
    {
        Probe p(4);
        // A skip set before the first Feed comes ahead of the first record, so done is answered
        // before any record. The length, 77, may lie past the 20 bytes fed.
        p.skip = 10;
        p.onSkip = [](Probe& q, std::uint64_t) {
            q.length = 77;
            return 1;
        };
        std::uint64_t out = 0;
        EXPECT_EQ(FeedChunk(p, Counting(20), &out), 1);
        EXPECT_EQ(out, 77u);
        EXPECT_TRUE(p.records.empty());
    }
    {
        Probe p(4);
        p.onRecord = [](Probe&, const Probe::Record&) { return 1; };  // done without a length
        std::uint64_t out = 0;
        EXPECT_EQ(FeedChunk(p, Counting(8), &out), 2);
    }
    {
        Probe p(4);
        p.onRecord = [](Probe&, const Probe::Record&) { return 2; };
        std::uint64_t out = 0;
        EXPECT_EQ(FeedChunk(p, Counting(8), &out), 2);
    }
    {
        Probe p(4);
        // Adding any position but 0 to this skip would wrap around; the Feed must still take all
        // 100 bytes and go on.
        p.skip = ~std::uint64_t{0};
        std::uint64_t out = 0;
        EXPECT_EQ(FeedChunk(p, Counting(100), &out), 0);
        EXPECT_EQ(p.consumed, 100u);
    }
}

// Records of 8 bytes, each followed by samples: 100 after the first; a record that does not fit at
// 108, passed over with the 50 after it; a record that fits (vouched) at 166, then 20. However the
// bytes are cut into Feeds, a Feed that began inside the first samples or in the record that did
// not fit is told the same samples, joined up to 166; one that began in the last, those alone.
TEST(StreamParser, TheSamplesAFeedBeganInAreTheSameHoweverItIsCut) {
    const auto script = [](Probe& q, const Probe::Record& r) -> std::uint8_t {
        q.need = 8;
        if (r.consumed == 8) q.skip = 100;
        if (r.consumed == 116) {
            q.skip = 50;
            // The record's own bytes, 108 to 116, count as samples too, which joins 8 to 108 and
            // 116 to 166 into one stretch.
            q.passesRecord = true;
        }
        if (r.consumed == 174) {
            // Vouching for the record at 166 ends the joined stretch, so the samples behind it
            // start afresh at 174 and end at 194.
            q.VouchRecord();
            q.skip = 20;
        }
        q.skipsSamples = q.skip != 0;
        return 0;
    };
    const std::vector<std::uint8_t> bytes = Counting(230);
    struct Case {
        std::vector<std::uint64_t> cuts;  // where each Feed after the first begins
        std::uint64_t from;               // the Feed that began there: its samples [from, until)
        std::uint64_t until;
    };
    // The zeros stand for no samples: 4 lies in the first record, 170 in the vouched one and 200
    // in a record after the last samples.
    for (const Case& c : {Case{{50}, 8, 166}, Case{{50, 110}, 8, 166}, Case{{110}, 8, 166}, Case{{60, 112}, 8, 166},
                          Case{{108}, 8, 166}, Case{{120}, 8, 166}, Case{{180}, 174, 194}, Case{{4}, 0, 0},
                          Case{{170}, 0, 0}, Case{{200}, 0, 0}}) {
        Probe p(8);
        p.onRecord = script;
        std::uint64_t out = 0;
        std::uint64_t at = 0;
        std::vector<std::uint64_t> cuts = c.cuts;
        cuts.push_back(bytes.size());
        for (const std::uint64_t cut : cuts) {
            ASSERT_EQ(FeedChunk(p, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                             bytes.begin() + static_cast<std::ptrdiff_t>(cut)),
                                &out),
                      0);
            // Leaving before the start moves on keeps it at the beginning of the last Feed, the
            // one asked about below.
            if (cut == bytes.size()) break;
            at = cut;
        }
        const carve::UncheckedStretch samples = p.SamplesAtFeedStart();
        EXPECT_EQ(samples.from, c.from) << "the last Feed from " << at;
        EXPECT_EQ(samples.until, c.until) << "the last Feed from " << at;
        EXPECT_EQ(samples.samples, c.until != 0) << "the last Feed from " << at;
    }
}

// Samples may begin before their skip, in a record handed over before it (a header whose record
// behind it did not fit): a Feed that began anywhere from there is told those samples. Never past
// the skip's start.
TEST(StreamParser, SamplesMayBeginBeforeTheirSkip) {
    for (const std::uint64_t passesFrom : {std::uint64_t{2}, std::uint64_t{100}}) {
        const auto script = [passesFrom](Probe& q, const Probe::Record& r) -> std::uint8_t {
            q.need = 4;
            if (r.consumed == 8) {
                q.skip = 20;
                q.skipsSamples = true;
                q.passesFrom = passesFrom;
            }
            return 0;
        };
        // Samples said to begin at 100 are held to 8, where the skip starts.
        const std::uint64_t from = std::min<std::uint64_t>(passesFrom, 8);
        // The first three cuts come before the script has named any samples, so the answer for a
        // Feed's start must take in what is learned later in that Feed.
        for (const std::uint64_t cut : {std::uint64_t{3}, std::uint64_t{5}, std::uint64_t{7}, std::uint64_t{10}}) {
            Probe p(4);
            p.onRecord = script;
            std::uint64_t out = 0;
            const std::vector<std::uint8_t> bytes = Counting(24);
            ASSERT_EQ(FeedChunk(p, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)), &out), 0);
            ASSERT_EQ(FeedChunk(p, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end()), &out), 0);
            EXPECT_EQ(p.Unchecked().from, from) << passesFrom << " " << cut;
            const carve::UncheckedStretch samples = p.SamplesAtFeedStart();
            const bool inSamples = cut >= from;
            EXPECT_EQ(samples.from, inSamples ? from : 0) << passesFrom << " " << cut;
            // The skip runs from 8 to 28, though only 24 bytes are fed: the end is told before it
            // is reached.
            EXPECT_EQ(samples.until, inSamples ? 28u : 0u) << passesFrom << " " << cut;
        }
    }
}

}  // namespace
}  // namespace velmora::engine::formats::media
