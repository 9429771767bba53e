/*
 * Keeps the state of each byte in a range as an ordered map of contiguous spans keyed by start,
 * and stops that map from growing without bound. Place makes a change: it splits at the two ends,
 * replaces what lies between and merges equal neighbours, adjusting the byte counters by the
 * difference. Set and SetRead then check the span count; above the high bound, Compact copies the
 * spans to a list, CompactSpans gives short ones the state of their surroundings, and Assign
 * rebuilds map and counters from the result. Lookups rely on spans that start at 0 and leave no
 * gap.
 */
#include "engine/image/span_map.h"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace velmora::engine::image {
namespace {

struct AtomicBounds {
    std::atomic<std::uint64_t> high{CompactionBounds{}.high};
    std::atomic<std::uint64_t> target{CompactionBounds{}.target};
    std::atomic<std::uint64_t> readerHigh{CompactionBounds{}.readerHigh};
    std::atomic<std::uint64_t> readerTarget{CompactionBounds{}.readerTarget};
};

AtomicBounds& Bounds() {
    static AtomicBounds bounds;
    return bounds;
}

bool Finished(std::uint8_t state) { return IsFinished(static_cast<SpanState>(state)); }

constexpr auto kPending = static_cast<std::uint8_t>(SpanState::Pending);
constexpr auto kCopied = static_cast<std::uint8_t>(SpanState::Copied);
constexpr auto kSkipped = static_cast<std::uint8_t>(SpanState::Skipped);
constexpr auto kUnreadable = static_cast<std::uint8_t>(SpanState::Unreadable);
// A round may convert spans without shortening the list, so the number of rounds is capped.
constexpr int kRoundsPerLevel = 256;

// The state span `i` takes when compaction at `level` may convert it, judged against its
// neighbours as they are now; its own state when no rule applies. The rules are tried in order.
std::uint8_t ConvertedState(const std::vector<SpanBounds>& spans, std::size_t i, int level) {
    const std::uint8_t self = spans[i].state;
    const bool hasBefore = i > 0;
    const bool hasAfter = i + 1 < spans.size();
    // 0xFF is no SpanState, and Finished would call it open; the hasBefore and hasAfter tests keep
    // the first and last span out of the open-on-both-sides rules.
    const std::uint8_t before = hasBefore ? spans[i - 1].state : 0xFF;
    const std::uint8_t after = hasAfter ? spans[i + 1].state : 0xFF;
    const auto neighbourIs = [&](std::uint8_t state) {
        return (hasBefore && before == state) || (hasAfter && after == state);
    };
    if (self == kCopied && neighbourIs(kUnreadable)) return kUnreadable;
    if (self == kPending && neighbourIs(kSkipped)) return kSkipped;
    const bool openOnBothSides = hasBefore && hasAfter && !Finished(before) && !Finished(after);
    if (level >= 1 && self == kCopied && openOnBothSides) return kSkipped;
    if (level >= 2 && self == kUnreadable && openOnBothSides) return kSkipped;
    return self;
}

// Works in place: `out` never passes `i`, so a span is read before its slot is overwritten. Taking
// over only `end` and `copied` is enough because the spans are contiguous.
void JoinEqualNeighbours(std::vector<SpanBounds>& spans) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (out > 0 && spans[out - 1].state == spans[i].state) {
            spans[out - 1].end = spans[i].end;
            spans[out - 1].copied += spans[i].copied;
        } else {
            spans[out++] = spans[i];
        }
    }
    spans.resize(out);
}

// One round: converts up to half of the excess, the shortest candidates first. False when no
// span is a candidate at this level.
bool CompactRound(std::vector<SpanBounds>& spans, std::uint64_t target, int level) {
    std::vector<std::uint64_t> lengths;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (ConvertedState(spans, i, level) != spans[i].state) lengths.push_back(spans[i].end - spans[i].start);
    }
    if (lengths.empty()) return false;
    const std::uint64_t count = spans.size();
    // Needs more spans than `target`, which CompactSpans checks before each round, as the
    // subtraction is unsigned. Half the excess is the aim because a span that joins equal
    // neighbours on both sides shortens the list by two: 10 spans with target 4 give n = 3.
    const std::uint64_t n = std::max<std::uint64_t>(1, (count - target + 1) / 2);
    std::uint64_t threshold = 0;
    if (n > lengths.size()) {
        threshold = *std::max_element(lengths.begin(), lengths.end());
    } else {
        // The n-th shortest candidate sets the limit: lengths 5, 1, 9, 3 with n = 2 give 3.
        // Several spans may have that length, so the loop below also stops at n conversions.
        const auto nth = lengths.begin() + static_cast<std::ptrdiff_t>(n - 1);
        std::nth_element(lengths.begin(), nth, lengths.end());
        threshold = *nth;
    }
    std::uint64_t converted = 0;
    for (std::size_t i = 0; i < spans.size() && converted < n; ++i) {
        if (spans[i].end - spans[i].start > threshold) continue;
        // Judged again because a conversion earlier in this loop may have changed a neighbour: a
        // Pending span becomes a candidate once the Copied one before it turns Skipped.
        const std::uint8_t next = ConvertedState(spans, i, level);
        if (next == spans[i].state) continue;
        // Copied bytes called unreadable are still counted as copied; reopened bytes are
        // neither until they are read again.
        spans[i].copied = next == kUnreadable ? spans[i].end - spans[i].start : 0;
        spans[i].state = next;
        ++converted;
    }
    JoinEqualNeighbours(spans);
    return true;
}

}  // namespace

CompactionBounds ActiveCompactionBounds() {
    AtomicBounds& b = Bounds();
    return {b.high.load(), b.target.load(), b.readerHigh.load(), b.readerTarget.load()};
}

void SetCompactionBoundsForTesting(const CompactionBounds& bounds) {
    AtomicBounds& b = Bounds();
    b.high = bounds.high;
    b.target = bounds.target;
    b.readerHigh = bounds.readerHigh;
    b.readerTarget = bounds.readerTarget;
}

void CompactSpans(std::vector<SpanBounds>& spans, std::uint64_t target, bool deep) {
    const int levels = deep ? 3 : 2;
    // A higher level is tried only while the list is still too long. With no candidates or rounds
    // left, the result can stay above `target`.
    for (int level = 0; level < levels && spans.size() > target; ++level) {
        for (int round = 0; round < kRoundsPerLevel && spans.size() > target; ++round) {
            if (!CompactRound(spans, target, level)) break;
        }
    }
}

void SpanMap::Assign(const std::vector<SpanBounds>& spans, std::uint64_t extent) {
    spans_.clear();
    extent_ = extent;
    bytesInState_ = {};
    joinedCopied_ = 0;
    for (const SpanBounds& span : spans) {
        const auto state = static_cast<SpanState>(span.state & 3u);
        const std::uint64_t length = span.end - span.start;
        const std::uint64_t copied = state == SpanState::Unreadable ? std::min(span.copied, length) : 0;
        spans_.emplace_hint(spans_.end(), span.start, Entry{span.end, state, copied});
        bytesInState_[Index(state)] += length;
        joinedCopied_ += copied;
    }
    ++generation_;
}

// upper_bound finds the first span that starts after `offset`, and the one before it holds the
// offset. With spans at 0, 100 and 300, offsets 100 and 299 both give the span at 100. On an empty
// map std::prev would have nothing to step back to.
SpanMap::Spans_::iterator SpanMap::Holder(std::uint64_t offset) { return std::prev(spans_.upper_bound(offset)); }

SpanMap::Spans_::const_iterator SpanMap::Holder(std::uint64_t offset) const {
    return std::prev(spans_.upper_bound(offset));
}

void SpanMap::SplitAt(std::uint64_t offset) {
    if (offset == 0 || offset >= extent_) return;
    const auto holder = Holder(offset);
    if (holder->first == offset) return;
    Entry& first = holder->second;
    // A span [0, 100) with 30 copied bytes split at 20 leaves 20 in the first part and 10 in the
    // second, so joinedCopied_ needs no change.
    const std::uint64_t kept = std::min(first.copied, offset - holder->first);
    spans_.emplace_hint(std::next(holder), offset, Entry{first.end, first.state, first.copied - kept});
    first.end = offset;
    first.copied = kept;
}

void SpanMap::Set(ByteRange range, SpanState state) {
    if (Place(range, state)) CompactWhenOverBound();
}

void SpanMap::SetRead(ByteRange piece, const std::vector<ByteRange>& unreadable) {
    bool changed = Place(piece, SpanState::Copied);
    // Place stands left of ||: the other way round, one change would keep the remaining parts from
    // being placed.
    for (const ByteRange& part : unreadable) changed = Place(part, SpanState::Unreadable) || changed;
    if (changed) CompactWhenOverBound();
}

void SpanMap::CompactWhenOverBound() {
    const CompactionBounds bounds = ActiveCompactionBounds();
    // The gap between high and target leaves room for further changes before the next compaction.
    // The deep pass, which reopens Unreadable spans, runs only when the first one misses the
    // target.
    if (spans_.size() > bounds.high) {
        Compact(false);
        if (spans_.size() > bounds.target) Compact(true);
    }
}

bool SpanMap::Place(ByteRange range, SpanState state) {
    const std::uint64_t start = std::min(range.offset, extent_);
    // Compares the length with the room left instead of adding first, so a huge length cannot
    // wrap. Extent 1000, offset 900 and length 200 give end 1000.
    const std::uint64_t end = range.length > extent_ - start ? extent_ : start + range.length;
    if (start >= end || spans_.empty()) return false;
    {
        const auto holder = Holder(start);
        // One span already covers the range in this state. Going on could also drop copied bytes
        // counted on an Unreadable span.
        if (holder->second.state == state && holder->second.end >= end) return false;
    }
    SplitAt(start);
    SplitAt(end);
    auto it = spans_.find(start);
    // After the two splits each span from `start` up to `end` lies wholly inside the range, so
    // whole entries can leave the counters.
    while (it != spans_.end() && it->first < end) {
        bytesInState_[Index(it->second.state)] -= it->second.end - it->first;
        joinedCopied_ -= it->second.copied;
        it = spans_.erase(it);
    }
    auto placed = spans_.emplace_hint(it, start, Entry{end, state, 0});
    bytesInState_[Index(state)] += end - start;
    if (placed != spans_.begin()) {
        const auto before = std::prev(placed);
        if (before->second.state == state) {
            before->second.end = end;
            spans_.erase(placed);
            placed = before;
        }
    }
    const auto after = std::next(placed);
    if (after != spans_.end() && after->second.state == state) {
        placed->second.end = after->second.end;
        placed->second.copied += after->second.copied;
        spans_.erase(after);
    }
    ++generation_;
    return true;
}

SpanState SpanMap::StateAt(std::uint64_t offset) const {
    if (offset >= extent_ || spans_.empty()) return SpanState::Pending;
    return Holder(offset)->second.state;
}

std::uint64_t SpanMap::SpanEndAt(std::uint64_t offset) const {
    if (offset >= extent_ || spans_.empty()) return extent_;
    return Holder(offset)->second.end;
}

std::vector<MapSpan> SpanMap::Spans() const {
    std::vector<MapSpan> out;
    out.reserve(spans_.size());
    for (const auto& [start, entry] : spans_) {
        out.push_back({start, entry.end - start, static_cast<std::uint8_t>(entry.state), entry.copied});
    }
    return out;
}

std::vector<ByteRange> SpanMap::RangesInState(SpanState state) const {
    std::vector<ByteRange> out;
    for (const auto& [start, entry] : spans_) {
        if (entry.state == state) out.push_back({start, entry.end - start});
    }
    return out;
}

std::uint64_t SpanMap::DoneEnd() const {
    // Walks back to the last finished span: Copied up to 50, Pending to 80, Unreadable to 90,
    // Pending to 100 gives 90. Bytes below the result may still be open.
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
        if (IsFinished(it->second.state)) return it->second.end;
    }
    return 0;
}

void SpanMap::Compact(bool deep) {
    const std::uint64_t target = ActiveCompactionBounds().target;
    if (spans_.size() <= target) return;
    std::vector<SpanBounds> list;
    list.reserve(spans_.size());
    for (const auto& [start, entry] : spans_) {
        list.push_back({start, entry.end, static_cast<std::uint8_t>(entry.state), entry.copied});
    }
    CompactSpans(list, target, deep);
    // Assign recounts from the list. A 512-byte Copied span joined into an Unreadable one takes
    // 512 off the Copied bytes and adds 512 to joinedCopied_, so CopiedBytes is unchanged.
    Assign(list, extent_);
}

}  // namespace velmora::engine::image
