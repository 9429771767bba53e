/*
 * Drives a SpanMap through its changes and compares the spans and byte counters it reports with
 * expected lists or with totals the tests keep themselves. MapOf builds a map from start/end
 * bounds, Set and SetRead change it, and ExpectCountersMatchSpans recomputes the counters from the
 * resulting spans. The later tests lower the compaction bounds so that a handful of changes makes
 * the map join spans. What must survive then is the count of bytes really read and really failed,
 * even where a span's state no longer shows it.
 */
#include "engine/image/span_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "image_test_support.h"

namespace velmora::engine::image {
namespace span_map_test {

constexpr auto P = SpanState::Pending;
constexpr auto C = SpanState::Copied;
constexpr auto S = SpanState::Skipped;
constexpr auto U = SpanState::Unreadable;

// SpanMap's methods take the enum, while SpanBounds and MapSpan hold the state as a byte, so the
// tables below need this conversion.
std::uint8_t B(SpanState state) { return static_cast<std::uint8_t>(state); }

}  // namespace

// gtest looks PrintTo up in the namespace of the printed type, so the test namespace is closed
// before this function and reopened after it. The state is printed as an int because a one-byte
// integer would come out as a character.
void PrintTo(const MapSpan& span, std::ostream* out) {
    *out << "{" << span.start << ", " << span.length << ", state " << int(span.state);
    if (span.copied != 0) *out << ", " << span.copied << " copied";
    *out << "}";
}

namespace span_map_test {

// The extent is the end of the last span, so the spans must be in order; an empty list gives an
// extent of 0.
SpanMap MapOf(const std::vector<SpanBounds>& spans) {
    SpanMap map;
    map.Assign(spans, spans.empty() ? 0 : spans.back().end);
    return map;
}

// The spans must tile the map from 0 to the extent with no gap, overlap or empty span, and BytesIn
// must equal the sum over the spans of that state.
void ExpectCountersMatchSpans(const SpanMap& map) {
    std::uint64_t sums[4] = {};
    std::uint64_t covered = 0;
    for (const MapSpan& span : map.Spans()) {
        EXPECT_EQ(span.start, covered);
        EXPECT_NE(span.length, 0u);
        sums[span.state & 3] += span.length;
        covered += span.length;
    }
    EXPECT_EQ(covered, map.extent());
    for (int s = 0; s < 4; ++s) EXPECT_EQ(map.BytesIn(static_cast<SpanState>(s)), sums[s]) << "state " << s;
}

// `before` is written as start and end but `after` as start and length, so the same 60 bytes read
// {40, 100} in one and {40, 60} in the other. `changes` tells whether the generation has to move.
struct SetCase {
    std::string name;
    std::vector<SpanBounds> before;
    ByteRange range;
    SpanState state;
    std::vector<MapSpan> after;
    bool changes;
};

// Set overwrites whatever it meets, finished or not: {5, 30} turns bytes 5 to 35 of four different
// spans into one Skipped span. The two huge values would wrap if offset and length were simply
// added: 90 + ~0 gives 89, and (~0 - 5) + 10 gives 4, which would look like ranges ending inside
// the map.
TEST(SpanMapSet, Cases) {
    const std::vector<SetCase> cases = {
        {"middle of a pending span gives three", {{0, 100, B(P)}}, {40, 20}, C,
         {{0, 40, B(P)}, {40, 20, B(C)}, {60, 40, B(P)}}, true},
        {"the whole map", {{0, 100, B(P)}}, {0, 100}, C, {{0, 100, B(C)}}, true},
        {"joins both neighbours", {{0, 40, B(C)}, {40, 60, B(P)}, {60, 100, B(C)}}, {40, 20}, C, {{0, 100, B(C)}}, true},
        {"joins the one before", {{0, 40, B(C)}, {40, 100, B(P)}}, {40, 10}, C, {{0, 50, B(C)}, {50, 50, B(P)}}, true},
        {"joins the one after", {{0, 40, B(P)}, {40, 100, B(U)}}, {30, 10}, U, {{0, 30, B(P)}, {30, 70, B(U)}}, true},
        {"over several spans", {{0, 10, B(C)}, {10, 20, B(S)}, {20, 30, B(U)}, {30, 100, B(P)}}, {5, 30}, S,
         {{0, 5, B(C)}, {5, 30, B(S)}, {35, 65, B(P)}}, true},
        {"same state already", {{0, 100, B(C)}}, {10, 50}, C, {{0, 100, B(C)}}, false},
        {"beyond the extent", {{0, 100, B(P)}}, {100, 10}, C, {{0, 100, B(P)}}, false},
        {"far beyond the extent", {{0, 100, B(P)}}, {~0ull - 5, 10}, C, {{0, 100, B(P)}}, false},
        {"cut at the extent", {{0, 100, B(P)}}, {90, 50}, U, {{0, 90, B(P)}, {90, 10, B(U)}}, true},
        {"length that would wrap", {{0, 100, B(P)}}, {90, ~0ull}, U, {{0, 90, B(P)}, {90, 10, B(U)}}, true},
        {"empty range", {{0, 100, B(P)}}, {50, 0}, C, {{0, 100, B(P)}}, false},
        {"at the very start", {{0, 100, B(P)}}, {0, 1}, C, {{0, 1, B(C)}, {1, 99, B(P)}}, true},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        SpanMap map = MapOf(c.before);
        const std::uint64_t generation = map.generation();
        map.Set(c.range, c.state);
        EXPECT_EQ(map.Spans(), c.after);
        // The generation moves only when the spans change; setting a state already there, an empty
        // range or one outside the map leaves it alone.
        EXPECT_EQ(map.generation() != generation, c.changes);
        ExpectCountersMatchSpans(map);
    }
}

TEST(SpanMapSet, FillingTheRestLeavesOneSpan) {
    SpanMap map = MapOf({{0, 100, B(P)}});
    map.Set({40, 20}, C);
    map.Set({0, 40}, C);
    map.Set({60, 40}, C);
    EXPECT_EQ(map.Spans(), (std::vector<MapSpan>{{0, 100, B(C)}}));
    EXPECT_TRUE(map.AllFinished());
}

// DoneEnd is the end of the last Copied or Unreadable span, even with pending bytes before it:
// here 30, although 0 to 10 is still open. Skipped bytes do not count, so the span ending at 35
// does not move it, and pending followed by skipped gives 0.
TEST(SpanMapQueries, StateEndsAndDoneEnd) {
    const SpanMap map = MapOf({{0, 10, B(P)}, {10, 30, B(C)}, {30, 35, B(S)}, {35, 100, B(P)}});
    EXPECT_EQ(map.StateAt(0), P);
    EXPECT_EQ(map.StateAt(10), C);
    EXPECT_EQ(map.StateAt(29), C);
    EXPECT_EQ(map.SpanEndAt(12), 30u);
    // At the extent the state reads as Pending and SpanEndAt returns the offset itself, so a walk
    // by SpanEndAt must stop there or it would stand still.
    EXPECT_EQ(map.StateAt(100), P);
    EXPECT_EQ(map.SpanEndAt(100), 100u);
    EXPECT_EQ(map.DoneEnd(), 30u);
    EXPECT_EQ(map.RangesInState(P), (std::vector<ByteRange>{{0, 10}, {35, 65}}));
    EXPECT_EQ(MapOf({{0, 10, B(P)}, {10, 20, B(S)}}).DoneEnd(), 0u);
    EXPECT_EQ(MapOf({{0, 10, B(C)}, {10, 20, B(U)}}).DoneEnd(), 20u);
    const SpanMap empty;
    EXPECT_EQ(empty.StateAt(0), P);
    EXPECT_EQ(empty.SpanEndAt(0), 0u);
}

TEST(SpanMapAssign, CountersAndSpansComeBack) {
    const std::vector<SpanBounds> list = {{0, 7, B(C)}, {7, 9, B(U)}, {9, 20, B(S)}, {20, 21, B(P)}};
    const SpanMap map = MapOf(list);
    EXPECT_EQ(map.Spans(), (std::vector<MapSpan>{{0, 7, B(C)}, {7, 2, B(U)}, {9, 11, B(S)}, {20, 1, B(P)}}));
    ExpectCountersMatchSpans(map);
}

// A list of `count` spans alternating between two states, each `length` bytes.
std::vector<SpanBounds> Alternating(std::size_t count, SpanState a, SpanState b, std::uint64_t length = 10) {
    std::vector<SpanBounds> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({i * length, (i + 1) * length, B(i % 2 == 0 ? a : b)});
    return list;
}

// Hops through the original map's spans under each span now called Copied, so one look per
// original span is enough. An offset past the original extent reads as Pending and therefore also
// returns true, which keeps the walk from standing still there.
bool AnyCopiedFrom(const std::vector<SpanBounds>& before, const std::vector<SpanBounds>& after) {
    SpanMap original = MapOf(before);
    for (const SpanBounds& span : after) {
        if (span.state != B(C)) continue;
        for (std::uint64_t at = span.start; at < span.end; at = original.SpanEndAt(at)) {
            if (original.StateAt(at) != C) return true;
        }
    }
    return false;
}

// Whatever gets joined, the list must still run from 0 to the old end without gaps, neighbours
// must differ in state, and no byte may become Copied that was not, since it would then pass for
// data already in the image.
TEST(CompactSpans, NeverMakesCopiedAndReachesTheTarget) {
    const std::vector<std::vector<SpanBounds>> lists = {
        Alternating(40, C, U), Alternating(40, P, S), Alternating(41, C, S), Alternating(40, U, P),
    };
    for (const auto& list : lists) {
        for (const bool deep : {false, true}) {
            std::vector<SpanBounds> compacted = list;
            CompactSpans(compacted, 8, deep);
            EXPECT_FALSE(AnyCopiedFrom(list, compacted));
            EXPECT_EQ(compacted.front().start, 0u);
            EXPECT_EQ(compacted.back().end, list.back().end);
            for (std::size_t i = 1; i < compacted.size(); ++i) {
                EXPECT_EQ(compacted[i].start, compacted[i - 1].end);
                EXPECT_NE(compacted[i].state, compacted[i - 1].state);
            }
        }
    }
}

TEST(CompactSpans, ShortSpansTakeTheStateOfTheirSurroundings) {
    // A lone short Copied span between Unreadable ones becomes Unreadable; its byte still counts
    // as copied.
    std::vector<SpanBounds> list = {{0, 100, B(U)}, {100, 101, B(C)}, {101, 200, B(U)}, {200, 300, B(C)}};
    CompactSpans(list, 2, false);
    // The fourth value is the number of copied bytes inside the span: 200 bytes are labelled
    // Unreadable, 1 of them was read.
    EXPECT_EQ(list, (std::vector<SpanBounds>{{0, 200, B(U), 1}, {200, 300, B(C)}}));

    // Only with deep: a short Unreadable span between open ones is reopened (read again later),
    // and the copied bytes joined into it are no longer counted: they are read again too.
    const std::vector<SpanBounds> between = {{0, 100, B(S)}, {100, 110, B(U), 4}, {110, 200, B(P)}};
    // Without deep, three spans stay although the target is 1: missing the target is preferred to
    // reopening finished bytes. With deep they become one Skipped span and the count of 4 is gone.
    std::vector<SpanBounds> shallow = between;
    CompactSpans(shallow, 1, false);
    EXPECT_EQ(shallow, between);
    std::vector<SpanBounds> deep = between;
    CompactSpans(deep, 1, true);
    EXPECT_EQ(deep, (std::vector<SpanBounds>{{0, 200, B(S)}}));
}

// What was read and what was not, counted by the bytes themselves, while compaction relabels
// copied spans beside unreadable ones: the counts stay those of the reads, the states change.
TEST(SpanMapCompaction, CopiedAndUnreadableCountsStayExact) {
    const test::ScopedCompactionBounds bounds({16, 12, 32, 8});
    SpanMap map = MapOf({{0, 10000, B(P)}});
    std::uint64_t copied = 0;
    std::uint64_t unreadable = 0;
    // As a single pass reads: pieces copied in order, a few sectors of each unreadable.
    for (std::uint64_t at = 0; at < 10000; at += 100) {
        map.Set({at, 100}, C);
        // The failed length cycles from 1 to 7, so 100 pieces give 14 full cycles of 28 plus 1 and
        // 2: 395 unreadable bytes and 9605 copied. The second Set takes its bytes back from the
        // piece just called Copied, hence 100 - bad.
        const std::uint64_t bad = 1 + (at / 100) % 7;
        map.Set({at + 40, bad}, U);
        copied += 100 - bad;
        unreadable += bad;
        EXPECT_EQ(map.CopiedBytes(), copied) << at;
        EXPECT_EQ(map.UnreadableBytes(), unreadable) << at;
        EXPECT_LE(map.SpanCount(), 16u);
    }
    // Relabelled copied bytes make the Unreadable spans longer than the failed reads alone. Were
    // the two equal, no joining would have happened and the exact counts above would prove
    // nothing.
    EXPECT_GT(map.BytesIn(U), unreadable) << "compaction joined nothing";
    EXPECT_EQ(map.CopiedBytes() + map.UnreadableBytes(), map.FinishedBytes());
    std::uint64_t joined = 0;
    for (const MapSpan& span : map.Spans()) {
        if (span.state != B(U)) {
            EXPECT_EQ(span.copied, 0u);
        }
        EXPECT_LE(span.copied, span.length);
        joined += span.copied;
    }
    // CopiedBytes is the length of the Copied spans plus the copied counts kept in Unreadable
    // ones, so the difference must be exactly those counts.
    EXPECT_EQ(joined, map.CopiedBytes() - map.BytesIn(C));

    // The counts come back with the spans.
    std::vector<SpanBounds> list;
    // Bounds want an end where spans have a length. The copied count has to go along, or the
    // relabelled bytes would come back as unreadable.
    for (const MapSpan& span : map.Spans()) list.push_back({span.start, span.start + span.length, span.state, span.copied});
    const SpanMap again = MapOf(list);
    EXPECT_EQ(again.CopiedBytes(), copied);
    EXPECT_EQ(again.UnreadableBytes(), unreadable);
    ExpectCountersMatchSpans(again);
}

// A read's outcome goes in as one change, so compaction sees the bad sectors as bad: at these
// bounds, the piece called copied first would be joined into the unreadable sector before it.
TEST(SpanMapCompaction, AReadIsOneChangeWhateverCompactionJoins) {
    const test::ScopedCompactionBounds bounds({3, 3, 32, 8});
    struct ReadCase {
        std::string name;
        ByteRange piece;
        std::vector<ByteRange> unreadable;
        std::uint64_t copied;
        std::uint64_t bad;
    };
    // The counts include the 100 copied and 1 unreadable byte already in the map. For the bad
    // middle, 8 of 10 bytes are good: 100 + 8 = 108 copied and 1 + 2 = 3 unreadable. Uncompacted
    // that would be six spans, but only three are allowed.
    const std::vector<ReadCase> cases = {
        {"all of it bad", {101, 10}, {{101, 10}}, 100, 11},
        {"bad in the middle", {101, 10}, {{104, 2}}, 108, 3},
        {"bad at both ends", {101, 10}, {{101, 1}, {110, 1}}, 108, 3},
        {"none bad", {101, 10}, {}, 110, 1},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        SpanMap map = MapOf({{0, 100, B(C)}, {100, 101, B(U)}, {101, 1000, B(P)}});
        map.SetRead(c.piece, c.unreadable);
        EXPECT_EQ(map.CopiedBytes(), c.copied);
        EXPECT_EQ(map.UnreadableBytes(), c.bad);
        EXPECT_LE(map.SpanCount(), 3u);
        ExpectCountersMatchSpans(map);
        // Joining may label good bytes Unreadable, but the failed ones must not lose that state.
        for (const ByteRange& part : c.unreadable) EXPECT_EQ(map.StateAt(part.offset), U);
    }
}

// Every order of changes a run makes (reads of open bytes with or without failed sectors, pending
// bytes skipped) at bounds that compact on nearly every change: each span must hold what the reads
// found there (a Copied span only copied bytes, an Unreadable one exactly its copied count of
// them, an open one may have been read before it was reopened), and the map file must bring the
// same spans and counts back.
TEST(SpanMapCompaction, CountsFollowTheReadsInEveryOrderARunMakes) {
    const test::ScopedCompactionBounds bounds({6, 4, 64, 16});
    constexpr std::uint64_t kExtent = 2048;
    // What the latest read of a byte gave, kept per byte in `found` as the reference the map is
    // compared with.
    enum : std::uint8_t { kUnread, kRead, kBad };
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto below = [&](std::uint64_t n) {
            // Gives 0 to n - 1; n must not be 0, as n - 1 would wrap.
            return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
        };
        SpanMap map = MapOf({{0, kExtent, B(P)}});
        std::vector<std::uint8_t> found(kExtent, kUnread);
        for (int step = 0; step < 600 && !map.AllFinished(); ++step) {
            const std::uint64_t at = below(kExtent);
            const SpanState state = map.StateAt(at);
            if (IsFinished(state)) continue;
            // The piece ends with its span at the latest, so it covers bytes of one open state
            // only: at 2040 in a span ending at 2048 the length is 1 to 8.
            const std::uint64_t length = 1 + below(std::min<std::uint64_t>(48, map.SpanEndAt(at) - at));
            if (state == P && below(4) == 0) {
                map.Set({at, length}, S);
                continue;
            }
            std::vector<ByteRange> bad;
            // Goes on with a chance of two in three. Starting again one byte after the last failed
            // range keeps the ranges sorted and apart: in a piece from 100 to 110, a failure at
            // 103 of length 2 makes 106 the earliest next start, so byte 105 stays good.
            for (std::uint64_t from = at; below(3) != 0;) {
                const std::uint64_t end = at + length;
                if (from >= end) break;
                const std::uint64_t start = from + below(end - from);
                const std::uint64_t badLength = 1 + below(std::min<std::uint64_t>(end - start, 6));
                bad.push_back({start, badLength});
                from = start + badLength + 1;
            }
            // The whole piece is marked read before the failed parts are put over it; the other
            // way round they would be erased. Bytes read before and then reopened simply take
            // their new outcome.
            std::fill(found.begin() + at, found.begin() + at + length, kRead);
            for (const ByteRange& part : bad) {
                std::fill(found.begin() + part.offset, found.begin() + part.offset + part.length, kBad);
            }
            if (bad.empty()) {
                map.Set({at, length}, C);
            } else {
                map.SetRead({at, length}, bad);
            }
            ASSERT_LE(map.SpanCount(), 6u);
            std::uint64_t copied = 0;
            std::uint64_t unreadable = 0;
            for (const MapSpan& span : map.Spans()) {
                const auto first = found.begin() + span.start;
                const auto last = first + span.length;
                const auto read = static_cast<std::uint64_t>(std::count(first, last, kRead));
                const auto failed = static_cast<std::uint64_t>(std::count(first, last, kBad));
                if (span.state == B(C)) {
                    ASSERT_EQ(read, span.length) << "a span called copied holds bytes not read";
                } else if (span.state == B(U)) {
                    ASSERT_EQ(read + failed, span.length) << "a finished span holds bytes not read";
                    ASSERT_EQ(span.copied, read) << "at " << span.start;
                }
                // Bytes in open spans count for neither total, even if they were read once:
                // compaction reopened them and they will be read again.
                if (IsFinished(static_cast<SpanState>(span.state))) {
                    copied += read;
                    unreadable += failed;
                }
            }
            ASSERT_EQ(map.CopiedBytes(), copied) << "step " << step;
            ASSERT_EQ(map.UnreadableBytes(), unreadable) << "step " << step;
            if (step % 25 == 0) {
                ImageMapHeader header;
                header.sourceSize = kExtent;
                header.sectorSize = 512;
                header.rangeLength = kExtent;
                ImageMapHeader back;
                SpanMap backSpans;
                // The file must carry the copied count of a span as well as its state, otherwise
                // the spans would match in length but the counters would not.
                ASSERT_EQ(DecodeImageMap(SerializeImageMap(header, map), back, backSpans), MapReadResult::Loaded);
                EXPECT_EQ(backSpans.Spans(), map.Spans());
                EXPECT_EQ(backSpans.CopiedBytes(), copied);
                EXPECT_EQ(backSpans.UnreadableBytes(), unreadable);
            }
        }
    }
}

// A copied count on a Copied or Skipped span is dropped, and the 30 claimed in a span of 10 is cut
// to 10. That leaves 10 + 10 + 3 = 23 copied bytes and 0 + 7 unreadable ones.
TEST(SpanMapAssign, ACopiedCountIsKeptOnUnreadableSpansOnlyAndWithinThem) {
    const SpanMap map = MapOf({{0, 10, B(C), 4}, {10, 20, B(U), 30}, {20, 30, B(S), 2}, {30, 40, B(U), 3}});
    EXPECT_EQ(map.Spans(), (std::vector<MapSpan>{{0, 10, B(C)}, {10, 10, B(U), 10}, {20, 10, B(S)}, {30, 10, B(U), 3}}));
    EXPECT_EQ(map.CopiedBytes(), 23u);
    EXPECT_EQ(map.UnreadableBytes(), 7u);
}

TEST(SpanMapCompaction, SetKeepsTheMapBelowTheBounds) {
    const test::ScopedCompactionBounds bounds({16, 12, 32, 8});
    SpanMap map = MapOf({{0, 1000, B(P)}});
    // Copies 10 bytes and leaves 10 open, 50 times: 500 copied bytes that would take 100 spans
    // without compaction.
    for (std::uint64_t at = 0; at < 1000; at += 20) map.Set({at, 10}, C);
    EXPECT_LE(map.SpanCount(), 16u);
    ExpectCountersMatchSpans(map);
    // Copied bytes were only ever reopened, never invented.
    EXPECT_LE(map.BytesIn(C), 500u);
}

}  // namespace
}  // namespace velmora::engine::image
