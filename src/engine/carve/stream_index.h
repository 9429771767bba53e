#pragma once
// What a carving pass knows of its stream while it works through it: every header hit the scanners
// found from the earliest position still open (so that going back to the start of a candidate
// never scans again), and the bytes of the most recent segments (large, a bounded window). Candidates
// read their bytes through it: from a segment still held where they can, straight from the device
// where they cannot (a long candidate streams its own reads instead of holding segments back).
//
// Only the assembly's own thread takes segments from the pipeline. Parse workers that need hits
// beyond what is scanned wait until the assembly has taken more; a worker that begins to wait tells
// the assembly (OnWorkerWaits), which takes more whenever such a worker waits.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cancel_token.h"
#include "engine/carve/carve_pipeline.h"
#include "engine/carve/segment.h"
#include "engine/carve/stream_layout.h"
#include "engine/io/block_device.h"

namespace velmora::engine::carve::detail {

// One hit of the whole pass, as candidates see it.
struct IndexedHit {
    ScanHit hit;
    bool skipped = false;  // in a range of known files: starts nothing, cuts nothing
};

// Bytes of [position, position + length) for a candidate: inside a held segment, or read into the
// reader's own buffer.
class StreamBytes {
public:
    [[nodiscard]] const std::uint8_t* data() const { return data_; }

private:
    friend class StreamIndex;
    const std::uint8_t* data_ = nullptr;
    std::shared_ptr<const Segment> held_;
    ReadBuffer own_;
};

// What direct reads met: damage the device did not count, and a read that failed for good.
struct DirectReadDamage {
    std::uint32_t zeroFilled = 0;
    std::vector<ByteRange> uncounted;
    std::uint32_t fatalStatus = 0;
};

class StreamIndex {
public:
    struct Setup {
        CarvePipeline* pipeline = nullptr;
        io::BlockDevice* device = nullptr;
        const StreamLayout* layout = nullptr;
        const std::vector<ByteRange>* skipRanges = nullptr;  // sorted, merged
        std::uint64_t start = 0;
        std::uint64_t segmentLength = 1;
        std::size_t heldSegments = 8;
        const core::CancelToken* cancel = nullptr;
    };
    explicit StreamIndex(const Setup& setup);

    [[nodiscard]] std::uint64_t Total() const { return total_; }
    [[nodiscard]] const core::CancelToken* Cancel() const { return s_.cancel; }
    // The end of the segment (on the pipeline's grid) that holds `position`.
    [[nodiscard]] std::uint64_t SegmentEnd(std::uint64_t position) const;

    // Owner thread: takes the next segment from the pipeline; false once it has no more (ended,
    // stopped or cancelled).
    bool Pull();
    // Owner thread: Pull, only when the pipeline has the next segment ready; false otherwise.
    bool PullReady();
    // Owner thread: whether some worker waits for hits beyond what is scanned.
    [[nodiscard]] bool WorkerWaiting();
    // Called on a worker's thread (no lock of the index held) whenever it begins to wait for hits
    // beyond what is scanned: only the owner thread takes more, and it may be waiting for
    // something else. Set before any worker starts.
    void OnWorkerWaits(std::function<void()> notice) { workerWaits_ = std::move(notice); }
    // Called on the owner thread before a pull of its own run lets the oldest segment go (its end
    // given): a run the owner took itself takes the stream on as it goes, past the headers the
    // workers are still to run, which may wait until their bytes are read. Set before any pull.
    void OnOwnerDrops(std::function<void(std::uint64_t)> notice) { ownerDrops_ = std::move(notice); }
    // The stream position up to which every hit is known.
    [[nodiscard]] std::uint64_t Scanned();
    // The end of the segment the next Pull lets go of (0: none).
    [[nodiscard]] std::uint64_t NextDropEnd();
    [[nodiscard]] bool Ended();
    // The pipeline's zero-filled count plus the uncounted damage of the segments taken.
    [[nodiscard]] std::vector<ByteRange> TakeSegmentDamage();

    // Waits (or, on the owner thread, pulls) until everything before `position` is scanned or the
    // stream has ended; false when cancelled first (the pass's flag or `stop`).
    bool EnsureScanned(std::uint64_t position, const std::atomic<bool>* stop);

    // The first hit at or after `from` and before `before` that `accept` takes, copied; false when
    // none is known (call EnsureScanned first).
    template <typename Accept>
    bool FindHit(std::uint64_t from, std::uint64_t before, Accept&& accept, IndexedHit& out);

    // Owner thread: hits before `position` are no longer wanted (nothing is started or cut before
    // it any more), so that the hits kept stay bounded by the stretch still open, not the disk.
    void DropBefore(std::uint64_t position);

    // The bytes of [position, position + length), which must lie inside one segment of the grid
    // and be scanned already. False when a direct read failed for good (`damage.fatalStatus`).
    bool Read(std::uint64_t position, std::uint64_t length, StreamBytes& bytes, DirectReadDamage& damage);

    // Any thread: the held segment whose bytes (its look-ahead included) hold `position`, or null.
    [[nodiscard]] std::shared_ptr<const Segment> HeldAt(std::uint64_t position);

private:
    [[nodiscard]] std::size_t FirstHitAt(std::uint64_t from) const;  // mutex held

    Setup s_;
    std::uint64_t total_ = 0;
    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable scannedSignal_;
    std::vector<IndexedHit> hits_;
    std::deque<std::shared_ptr<const Segment>> held_;
    std::uint64_t scanned_ = 0;
    bool ended_ = false;
    std::size_t waiting_ = 0;
    std::function<void()> workerWaits_;
    std::function<void(std::uint64_t)> ownerDrops_;
    std::vector<ByteRange> segmentDamage_;
};

template <typename Accept>
bool StreamIndex::FindHit(std::uint64_t from, std::uint64_t before, Accept&& accept, IndexedHit& out) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = FirstHitAt(from); i < hits_.size() && hits_[i].hit.position < before; ++i) {
        if (accept(hits_[i])) {
            out = hits_[i];
            return true;
        }
    }
    return false;
}

}  // namespace velmora::engine::carve::detail
