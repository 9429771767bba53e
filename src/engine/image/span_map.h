#pragma once
// How far each byte of an imaged range has come: the body of an image map, the work list of the
// copy passes, the counters of the progress reports and what the sector map draws. Offsets are
// relative to the start of the copied range, which is also the offset in the image file.
// Not shared between threads: the imaging job's thread owns its map.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "engine/io/byte_range.h"

namespace velmora::engine::image {

enum class SpanState : std::uint8_t {
    Pending = 0,     // not read yet
    Copied = 1,      // read and written to the image
    Skipped = 2,     // passed over by bad-disk pass 1 (or reopened by compaction): to be read again
    Unreadable = 3,  // could not be read; the image holds zeros there (or bytes an earlier read got)
};

[[nodiscard]] inline bool IsFinished(SpanState state) {
    return state == SpanState::Copied || state == SpanState::Unreadable;
}

struct MapSpan {
    std::uint64_t start = 0;
    std::uint64_t length = 0;  // never 0
    std::uint8_t state = 0;    // a SpanState
    // An Unreadable span only: how many of its bytes were copied. Compaction joins short copied
    // spans into unreadable neighbours; where they lay is lost, how many they were is kept, so
    // that the counts a user reads stay exact. 0 for every other span.
    std::uint64_t copied = 0;

    bool operator==(const MapSpan&) const = default;
};

struct SpanBounds {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    std::uint8_t state = 0;
    std::uint64_t copied = 0;  // as MapSpan::copied

    bool operator==(const SpanBounds&) const = default;
};

// The span counts at which compaction starts and what it aims for. A map of a dying disk can
// split into millions of spans; these keep its memory and its map file bounded. Tests make them
// small to reach compaction with a few MiB of source.
struct CompactionBounds {
    std::uint64_t high = 0x80000;          // a change above this compacts the span map
    std::uint64_t target = 0x60000;        // ... down to this
    std::uint64_t readerHigh = 0x100000;   // the map reader compacts its list at this size
    std::uint64_t readerTarget = 0x40000;  // ... down to this
};
[[nodiscard]] CompactionBounds ActiveCompactionBounds();
// Process-wide; for tests only (the program keeps the defaults).
void SetCompactionBoundsForTesting(const CompactionBounds& bounds);

// Gives short spans the state of their surroundings until `spans` holds at most `target` spans
// (or nothing more may change), always towards a state that is read again or reported as
// unreadable, never towards Copied. `deep` allows a third level: short Unreadable spans between
// open ones are reopened. A copied span made Unreadable keeps its length in `copied`; a reopened
// span drops it (its bytes are to be read again).
void CompactSpans(std::vector<SpanBounds>& spans, std::uint64_t target, bool deep);

class SpanMap {
public:
    SpanMap() = default;
    SpanMap(SpanMap&&) noexcept = default;
    SpanMap& operator=(SpanMap&&) noexcept = default;
    SpanMap(const SpanMap&) = delete;
    SpanMap& operator=(const SpanMap&) = delete;

    // Takes contiguous spans in increasing order that cover [0, extent); a `copied` count is kept
    // on Unreadable spans only, cut to the span's length.
    void Assign(const std::vector<SpanBounds>& spans, std::uint64_t extent);
    // Gives every byte of `range` (cut to the extent) the state; neighbours of one state merge
    // (their copied counts add up). Runs write only where nothing is finished yet; should a
    // range cut into an Unreadable span that holds copied bytes, where they lie is not known,
    // and its first part keeps them as far as they fit.
    void Set(ByteRange range, SpanState state);
    // One read's outcome as one change: `piece` becomes Copied except `unreadable` (parts of it, in
    // order), which become Unreadable. Compaction runs only once all of it is in: between the two
    // it could join a sector just called copied into unreadable ones beside it, and that sector
    // would stay counted as copied.
    void SetRead(ByteRange piece, const std::vector<ByteRange>& unreadable);

    [[nodiscard]] SpanState StateAt(std::uint64_t offset) const;
    [[nodiscard]] std::uint64_t SpanEndAt(std::uint64_t offset) const;
    [[nodiscard]] std::vector<MapSpan> Spans() const;
    [[nodiscard]] std::vector<ByteRange> RangesInState(SpanState state) const;
    // The end of the last Copied or Unreadable span; 0 when there is none.
    [[nodiscard]] std::uint64_t DoneEnd() const;
    // Compacts to the target bound when the map holds more spans than that.
    void Compact(bool deep);

    [[nodiscard]] std::uint64_t extent() const { return extent_; }
    [[nodiscard]] std::uint64_t generation() const { return generation_; }
    [[nodiscard]] std::uint64_t SpanCount() const { return spans_.size(); }
    [[nodiscard]] std::uint64_t BytesIn(SpanState state) const { return bytesInState_[Index(state)]; }
    [[nodiscard]] std::uint64_t FinishedBytes() const {
        return BytesIn(SpanState::Copied) + BytesIn(SpanState::Unreadable);
    }
    // What was read and what could not be, whatever compaction joined: BytesIn counts the states
    // the spans carry, these count the bytes themselves. Together they make FinishedBytes.
    [[nodiscard]] std::uint64_t CopiedBytes() const { return BytesIn(SpanState::Copied) + joinedCopied_; }
    [[nodiscard]] std::uint64_t UnreadableBytes() const { return BytesIn(SpanState::Unreadable) - joinedCopied_; }
    [[nodiscard]] bool AllFinished() const { return FinishedBytes() == extent_; }

private:
    struct Entry {
        std::uint64_t end = 0;
        SpanState state = SpanState::Pending;
        std::uint64_t copied = 0;  // Unreadable only
    };
    using Spans_ = std::map<std::uint64_t, Entry>;

    static std::size_t Index(SpanState state) { return static_cast<std::size_t>(state) & 3u; }
    // The span holding `offset` (< extent, map not empty).
    [[nodiscard]] Spans_::iterator Holder(std::uint64_t offset);
    [[nodiscard]] Spans_::const_iterator Holder(std::uint64_t offset) const;
    void SplitAt(std::uint64_t offset);
    // Set without compaction; false when nothing changed.
    bool Place(ByteRange range, SpanState state);
    void CompactWhenOverBound();

    Spans_ spans_;
    std::uint64_t extent_ = 0;
    std::array<std::uint64_t, 4> bytesInState_{};
    std::uint64_t joinedCopied_ = 0;  // the sum of the entries' copied counts
    std::uint64_t generation_ = 0;
};

}  // namespace velmora::engine::image
