#include "engine/carve/segment.h"

#include <algorithm>

#include "platform/system.h"

namespace velmora::engine::carve::detail {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kPrefaultFrom = 256 * 1024;
// From this size (a cluster sampling window) a buffer has pages of its own, returned to the system
// when it is freed. Through the heap, the first free of one would teach it to keep buffers of up to
// this size itself: after each pass the heap then held what the pass had used (a process that
// carved six times held over twice the memory of one pass). Smaller buffers stay on the heap, whose
// reuse of pages spares the many short-lived reads the faults of fresh ones.
constexpr std::size_t kOwnPagesFrom = 16 * 1024 * 1024;

}  // namespace

// A read fills the whole buffer at once: the pages of a large one are made present in one call
// first, not in a fault each as the read reaches them (several readers of a pass faulting at once
// wait on each other; this took a third of the time of a pass over a 1 GiB image).
template <>
void* ReadBufferAllocator<std::uint8_t>::AllocateReadBuffer(std::size_t bytes) {
    void* p = bytes >= kOwnPagesFrom ? platform::AllocatePages(bytes)
                                     : platform::AlignedAlloc(std::max<std::size_t>(bytes, 1), kPage);
    if (p != nullptr && bytes >= kPrefaultFrom) platform::PrefaultWritable(p, bytes);
    return p;
}

template <>
void ReadBufferAllocator<std::uint8_t>::FreeReadBuffer(void* p, std::size_t bytes) noexcept {
    if (bytes < kOwnPagesFrom) {
        platform::AlignedFree(p);
    } else {
        platform::FreePages(p, bytes);
    }
}

namespace {

constexpr std::uint64_t kCancelPollPositions = 4096;
// Tested positions whose signature bytes are asked for ahead of their turn.
constexpr std::uint64_t kPrefetchPositions = 4;

// At cluster steps every tested position lies on pages of its own, apart from the one before it: the
// bytes each signature offset looks at are asked for a few positions early, so that they have
// arrived from memory when their turn comes instead of stalling the match.
void PrefetchAhead(const CarvePlan& plan, const std::uint8_t* data, std::uint64_t size, std::uint64_t at) {
    for (const SignatureBucket& bucket : plan.buckets) {
        if (at >= size || bucket.offset >= size - at) continue;
        __builtin_prefetch(data + at + bucket.offset);
    }
}

}  // namespace

void Segment::Scan(const CarvePlan& plan, const std::vector<ScanRange>& scanPlan, const core::CancelToken& cancel) {
    hits.clear();
    const bool allowWithoutSignature = !plan.noSignatureSlots.empty();
    std::uint64_t tested = 0;
    for (const SegmentPiece& piece : pieces) {
        const std::uint64_t pieceStart = piece.deviceOffset;
        const std::uint64_t pieceEnd = piece.deviceOffset + piece.length;
        const std::uint64_t place = piece.logicalStart - start;
        for (auto range = RangeFrom(scanPlan, pieceStart); range != scanPlan.end() && range->start < pieceEnd; ++range) {
            const std::uint64_t end = std::min(range->end, pieceEnd);
            const std::uint32_t step = range->step == 0 ? 1 : range->step;
            std::uint64_t position = 0;
            if (!RaiseToPhase(std::max(range->start, pieceStart), step, range->phase, position)) continue;
            while (position < end) {
                if (++tested % kCancelPollPositions == 0 && cancel.IsCancelled()) return;
                const std::uint64_t at = place + (position - pieceStart);
                PrefetchAhead(plan, data.data(), data.size(), at + kPrefetchPositions * step);
                HeaderHit hit;
                if (MatchBestHeader(plan, data.data() + at, data.size() - at, hit, allowWithoutSignature, 0)) {
                    hits.push_back({piece.logicalStart + (position - pieceStart), position,
                                    static_cast<std::uint16_t>(hit.slot), hit.withoutSignature, std::move(hit.match)});
                }
                if (end - position <= step) break;
                position += step;
            }
        }
    }
}

std::shared_ptr<Segment> MakeSegment(io::BlockDevice& device, const StreamLayout& layout, std::uint64_t start,
                                     std::uint64_t length, std::uint64_t tailLimit, ReadBuffer buffer) {
    auto segment = std::make_shared<Segment>();
    segment->start = start;
    // Emptied first, so that growing it copies nothing over.
    segment->data = std::move(buffer);
    segment->data.clear();
    const std::uint64_t total = layout.Total();
    if (start >= total) return segment;
    segment->length = std::min(length, total - start);
    std::uint64_t logical = start;
    for (const fs::FileExtent& r : layout.Ranges(start, segment->length)) {
        segment->pieces.push_back({logical, r.deviceOffset, r.length});
        logical += r.length;
    }
    segment->tail = std::min(total - start - segment->length, tailLimit);
    segment->data.resize(segment->length + segment->tail);
    StreamReadStatus status;
    layout.ReadLogical(device, start, segment->data.data(), segment->data.size(), status);
    segment->zeroFilled = status.zeroFilled;
    segment->fatalStatus = status.fatalStatus;
    segment->uncounted = std::move(status.uncounted);
    return segment;
}

}  // namespace velmora::engine::carve::detail
