#pragma once
// A piece of the carved stream held in memory: the unit in which the stream is read, scanned for
// headers and handed to the assembly. Its data runs on past its own length by a look-ahead tail,
// so that a header found near its end is examined with its whole window.
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/format_module.h"
#include "engine/carve/stream_layout.h"

namespace velmora::engine::carve::detail {

// Bytes that a read fills at once: growing them leaves them uninitialised (nothing is zeroed only to
// be overwritten), and they start on a page, so that an unbuffered disk reads into them directly.
template <typename T>
struct ReadBufferAllocator {
    using value_type = T;
    ReadBufferAllocator() = default;
    template <typename U>
    ReadBufferAllocator(const ReadBufferAllocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) {
        void* p = AllocateReadBuffer(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { FreeReadBuffer(p, n * sizeof(T)); }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const ReadBufferAllocator<U>&) const noexcept {
        return true;
    }

private:
    static void* AllocateReadBuffer(std::size_t bytes);
    static void FreeReadBuffer(void* p, std::size_t bytes) noexcept;
};
using ReadBuffer = std::vector<std::uint8_t, ReadBufferAllocator<std::uint8_t>>;

struct SegmentPiece {
    std::uint64_t logicalStart = 0;
    std::uint64_t deviceOffset = 0;
    std::uint64_t length = 0;
};

// A header found by the scan.
struct ScanHit {
    std::uint64_t position = 0;      // stream position
    std::uint64_t deviceOffset = 0;
    std::uint16_t slot = 0;
    bool withoutSignature = false;
    HeaderMatch match;
};

struct Segment {
    std::uint64_t start = 0;   // stream position of the first byte
    std::uint64_t length = 0;  // bytes that belong to this segment
    std::vector<SegmentPiece> pieces;  // device-contiguous parts, in stream order
    ReadBuffer data;                   // length + tail bytes
    std::uint64_t tail = 0;
    std::uint64_t filledTail = 0;   // look-ahead bytes copied in so far (while the reader fills it)
    std::uint32_t zeroFilled = 0;   // sectors zero-filled while filling data
    std::uint32_t fatalStatus = 0;  // a synchronous read that failed for good (the data is not the disk's)
    std::vector<ByteRange> uncounted;  // device ranges of bytes not wholly read, without a sector count
    std::vector<ScanHit> hits;      // increasing position
    bool scanned = false;

    [[nodiscard]] std::uint64_t End() const { return start + length; }
    [[nodiscard]] bool Contains(std::uint64_t position) const { return position >= start && position - start < length; }

    // Fills `hits` from the tested positions of every piece. Polls `cancel` every 4,096 positions
    // and stops when it is set (the hits found so far stay).
    void Scan(const CarvePlan& plan, const std::vector<ScanRange>& scanPlan, const core::CancelToken& cancel);
};

// A segment of [start, start + length) with at most `tailLimit` bytes of look-ahead, read
// synchronously (hits empty, not scanned). Empty at or past the stream's end. The read fills
// `buffer` when it is given one: a caller reading many segments in turn hands back the last one's
// data, whose pages are present already, instead of having fresh ones faulted in for every read.
[[nodiscard]] std::shared_ptr<Segment> MakeSegment(io::BlockDevice& device, const StreamLayout& layout,
                                                   std::uint64_t start, std::uint64_t length, std::uint64_t tailLimit,
                                                   ReadBuffer buffer = {});

}  // namespace velmora::engine::carve::detail
