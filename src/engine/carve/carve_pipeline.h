#pragma once
// Reading and header matching, the expensive part of a deep scan, on threads of their own: one
// reader thread reads segments in stream order straight into their buffers, several scanner
// threads search whole segments for headers in parallel, and the assembly takes the segments
// back strictly in stream order. A bounded order queue keeps a fast reader from filling memory
// when scanning or assembly falls behind.
//
// Locking: one mutex guards both queues, readerDone, stop and status. The reader waits on
// spaceSignal while the order queue is full, scanners on workSignal while nothing waits to be
// scanned, the consumer on progressSignal in 20 ms slices so that it also sees the cancel flag.
// A scanner writes a segment's hits before it sets `scanned` under the mutex; the assembly reads
// them only after taking the segment.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/read_crew.h"
#include "engine/carve/segment.h"
#include "engine/carve/stream_layout.h"
#include "engine/io/block_device.h"

namespace velmora::engine::carve::detail {

// min(8, max(1, processors - 2)); 0 processors (not reported) gives 1.
[[nodiscard]] unsigned ScannerCountFor(unsigned logicalProcessors);

// Segment buffers given back when their segment dies, so that a pass does not touch fresh memory
// (page faults, zeroing) for every few megabytes it reads. Shared with the segments' deleters,
// which may outlive the pipeline.
class SegmentBufferPool {
public:
    explicit SegmentBufferPool(std::size_t keep) : keep_(keep) {}
    [[nodiscard]] ReadBuffer Take();
    void Give(ReadBuffer buffer) noexcept;

private:
    std::mutex mutex_;
    std::size_t keep_;
    std::vector<ReadBuffer> spare_;
};

// Stream bytes read before the pass started (the cluster sampling's windows), kept for the pass so
// that it does not read them again: pieces of the stream, each at the front of a buffer of its own.
// The reader takes a piece that is a whole segment as that segment's buffer and copies the others
// into the segments that hold them. Kept pieces wait ahead of the pass and add to its memory: at
// most `budget` bytes are reserved for them, the rest are read again.
// Pieces are reserved and kept by any thread; once the pass has started, only its reader takes them.
class PrereadBytes {
public:
    explicit PrereadBytes(std::uint64_t budget) : budget_(budget) {}
    // Room for `length` bytes more; false (nothing reserved) when the budget has not that much left.
    [[nodiscard]] bool Reserve(std::uint64_t length);
    // What the budget has left.
    [[nodiscard]] std::uint64_t Room();
    // The first `length` bytes of `data` are those of [start, start + length).
    void Keep(std::uint64_t start, std::uint64_t length, ReadBuffer data) noexcept;
    // The piece of exactly [start, start + length), moved into `out`; false when there is none.
    [[nodiscard]] bool TakeWhole(std::uint64_t start, std::uint64_t length, ReadBuffer& out);
    struct Span {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        const std::uint8_t* bytes = nullptr;  // those of `start`, valid until the piece is dropped
    };
    // The kept bytes inside [start, end), in stream order.
    [[nodiscard]] std::vector<Span> Within(std::uint64_t start, std::uint64_t end);
    // The buffers of the pieces that end at or before `position`, taken out.
    [[nodiscard]] std::vector<ReadBuffer> DropBefore(std::uint64_t position);
    [[nodiscard]] bool Empty();

private:
    struct Piece {
        std::uint64_t length = 0;
        ReadBuffer data;
    };
    std::mutex mutex_;
    std::uint64_t budget_;
    std::map<std::uint64_t, Piece> pieces_;  // by stream start; they never overlap
};

// How a pipeline starts its threads; tests replace the defaults.
struct PipelineOptions {
    unsigned scanners = 0;  // 0: ScannerCountFor(the machine)
    // Candidates followed at once: 1 runs every candidate on the assembly's own thread; more start
    // parse workers that run them ahead (the decisions stay the same). 0: ScannerCountFor, or
    // one per processor when the pass repairs.
    unsigned parsers = 0;
    // Threads that help the reader on a source that serves several reads at once (0: none).
    unsigned readHelpers = 3;
    // Threads lent to parsers for work they split (unset: as many as the scanners; 0: none).
    std::optional<unsigned> parseHelpers;
    // Starts one thread; throws when it cannot (std::thread's own behaviour by default).
    std::function<std::thread(std::function<void()>)> startThread;
    // Buffers whose pages are present already (those the cluster sampling read into), used for the
    // first segments before fresh ones; the pipeline empties it. Null: none.
    std::shared_ptr<SegmentBufferPool> touched;
    // Bytes read already, used instead of reading them again; the pipeline empties it. Null: none.
    std::shared_ptr<PrereadBytes> preread;
};

class CarvePipeline {
public:
    // Starts the scanners, then the reader. A thread that cannot start stops and joins the ones
    // already running before the error leaves the constructor.
    CarvePipeline(std::shared_ptr<io::BlockDevice> device, const StreamLayout& layout, std::uint64_t start,
                  std::uint64_t segmentLength, std::uint64_t blockSize, const CarvePlan& plan,
                  const std::vector<ScanRange>& scanPlan, const core::CancelToken& cancel,
                  const PipelineOptions& options = {});
    ~CarvePipeline();
    CarvePipeline(const CarvePipeline&) = delete;
    CarvePipeline& operator=(const CarvePipeline&) = delete;

    // The next scanned segment in stream order; null at the end, on stop or on cancel.
    [[nodiscard]] std::shared_ptr<Segment> Next();
    // Whether Next would return at once: the next segment is scanned, or the stream has ended.
    [[nodiscard]] bool HasNext();
    // Sectors zero-filled so far (saturating); read without the lock.
    [[nodiscard]] std::uint32_t ZeroFilled() const { return zeroFilled_.load(std::memory_order_relaxed); }
    // The reader's final status, meaningful once Next returned null.
    [[nodiscard]] Result Status();
    [[nodiscard]] unsigned ScannerCount() const { return static_cast<unsigned>(scanners_.size()); }
    [[nodiscard]] std::uint64_t Capacity() const { return capacity_; }
    // The length of every segment but the last: segments lie on a grid from the start position.
    [[nodiscard]] std::uint64_t SegmentLength() const { return segmentLength_; }

private:
    void ReaderMain() noexcept;
    void ReadBlocks();
    void ScanLoop() noexcept;
    struct BlockRead {
        std::uint64_t deviceOffset = 0;
        std::uint64_t into = 0;  // where in the segment's buffer
        std::uint64_t length = 0;
        io::ReadResult result;
        bool done = false;
        // Bytes read before the pass: copied from `kept`, or already in place when it is null.
        bool preread = false;
        const std::uint8_t* kept = nullptr;
    };
    void PlanReads(Segment& segment, std::uint64_t length, bool inPlace, std::vector<BlockRead>& reads);
    void AddReads(std::uint64_t deviceOffset, std::uint64_t into, std::uint64_t length,
                  std::vector<BlockRead>& reads) const;
    void ReleasePreread(std::uint64_t position);
    void RunReads(std::uint8_t* buffer, std::vector<BlockRead>& reads);
    static void KeepPiecesUpTo(Segment& segment, std::uint64_t done);
    void HandOver(std::shared_ptr<Segment> segment);
    void FillParked(const Segment& current);
    void EnqueueScan(std::shared_ptr<Segment> segment);  // mutex held
    void FlushParked();                                  // mutex held
    void FinishReader(Result status) noexcept;
    void StopAll() noexcept;
    void AddZeroFilled(std::uint32_t sectors);
    [[nodiscard]] std::shared_ptr<Segment> NewSegment(std::uint64_t logical);

    std::shared_ptr<io::BlockDevice> device_;
    const StreamLayout& layout_;
    std::uint64_t start_;
    std::uint64_t segmentLength_;
    std::uint64_t blockSize_;
    const CarvePlan& plan_;
    const std::vector<ScanRange>& scanPlan_;
    const core::CancelToken& cancel_;
    std::uint64_t capacity_ = 0;
    std::shared_ptr<SegmentBufferPool> pool_;
    std::shared_ptr<PrereadBytes> preread_;
    std::vector<PrereadBytes::Span> spans_;  // the reader's: kept bytes of the segment being filled
    std::unique_ptr<ReadCrew> crew_;  // the reader thread's helpers, when the source gains from them
    unsigned crewSize_ = 0;

    std::mutex mutex_;
    std::condition_variable progressSignal_;
    std::condition_variable workSignal_;
    std::condition_variable spaceSignal_;
    std::deque<std::shared_ptr<Segment>> orderQueue_;
    std::deque<std::shared_ptr<Segment>> scanQueue_;
    // Handed over, still receiving look-ahead; filled by the reader thread only, moved to the scan
    // queue under the mutex.
    std::deque<std::shared_ptr<Segment>> parked_;
    bool readerDone_ = false;
    bool stop_ = false;
    Result status_;
    std::atomic<std::uint32_t> zeroFilled_{0};
    std::thread reader_;
    std::vector<std::thread> scanners_;
};

}  // namespace velmora::engine::carve::detail
