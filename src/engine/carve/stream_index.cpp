/*
 * Moves segments from the pipeline into a shared picture of the stream that candidates can search
 * and read. Pull, on the thread that built the index, appends a segment's hits and uncounted
 * damage, keeps its bytes in a limited window and wakes waiting workers. Callers use EnsureScanned
 * first, then search the hits or Read bytes, from the window or else from the device. One mutex
 * guards this state and is released around pipeline calls, device reads and both callbacks.
 */
#include "engine/carve/stream_index.h"

#include <algorithm>
#include <chrono>

namespace velmora::engine::carve::detail {
namespace {

// Nothing here signals the condition variable on a cancel or stop, so a waiting worker wakes this
// often to look at the flags.
constexpr auto kScanWaitSlice = std::chrono::milliseconds(20);
constexpr std::size_t kHitDropStep = 4096;

// In sorted, merged ranges only the last one beginning at or before d can hold it. With {100, 50},
// 149 gives 49 < 50 and is inside; 150 is not.
bool InSkipRanges(const std::vector<ByteRange>* ranges, std::uint64_t d) {
    if (ranges == nullptr || ranges->empty()) return false;
    auto it = std::upper_bound(ranges->begin(), ranges->end(), d,
                               [](std::uint64_t v, const ByteRange& r) { return v < r.offset; });
    if (it == ranges->begin()) return false;
    --it;
    return d - it->offset < it->length;
}

}  // namespace

StreamIndex::StreamIndex(const Setup& setup)
    : s_(setup), total_(setup.layout->Total()), owner_(std::this_thread::get_id()), scanned_(setup.start) {
    s_.segmentLength = std::max<std::uint64_t>(s_.segmentLength, 1);
    // With zero, Pull would drop the segment it just added, and NextDropEnd would take the front
    // of an empty queue.
    s_.heldSegments = std::max<std::size_t>(s_.heldSegments, 1);
}

std::uint64_t StreamIndex::SegmentEnd(std::uint64_t position) const {
    if (position < s_.start) return std::min(s_.start, total_);
    // With start 100 and length 1000, position 1100 gives k = 1 and end 2100: a boundary belongs
    // to the segment it opens.
    const std::uint64_t k = (position - s_.start) / s_.segmentLength;
    const std::uint64_t end = s_.start + (k + 1) * s_.segmentLength;
    return std::min(end, total_);
}

bool StreamIndex::Pull() {
    // Taken before the lock, so workers can use the index meanwhile. Reading ended_ unlocked works
    // because only Pull, on this same thread, writes it.
    std::shared_ptr<Segment> segment = ended_ ? nullptr : s_.pipeline->Next();
    std::lock_guard lock(mutex_);
    if (!segment) {
        ended_ = true;
        scannedSignal_.notify_all();
        return false;
    }
    hits_.reserve(hits_.size() + segment->hits.size());
    for (ScanHit& hit : segment->hits) {
        const bool skipped = InSkipRanges(s_.skipRanges, hit.deviceOffset);
        hits_.push_back({std::move(hit), skipped});
    }
    segment->hits.clear();
    segment->hits.shrink_to_fit();
    segmentDamage_.insert(segmentDamage_.end(), segment->uncounted.begin(), segment->uncounted.end());
    scanned_ = std::max(scanned_, segment->End());
    // Dropping a segment only ends the index's share: a StreamBytes or HeldAt caller with the
    // pointer keeps the bytes alive.
    held_.push_back(std::move(segment));
    while (held_.size() > s_.heldSegments) held_.pop_front();
    scannedSignal_.notify_all();
    return true;
}

bool StreamIndex::PullReady() {
    if (ended_ || !s_.pipeline->HasNext()) return false;
    return Pull();
}

bool StreamIndex::WorkerWaiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

std::uint64_t StreamIndex::Scanned() {
    std::lock_guard lock(mutex_);
    return scanned_;
}

std::uint64_t StreamIndex::NextDropEnd() {
    std::lock_guard lock(mutex_);
    // Pull adds before it drops, so the front goes only when the window is already full: with a
    // limit of 8, 7 held give 0.
    return held_.size() >= s_.heldSegments ? held_.front()->End() : 0;
}

bool StreamIndex::Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::vector<ByteRange> StreamIndex::TakeSegmentDamage() {
    std::lock_guard lock(mutex_);
    std::vector<ByteRange> out;
    out.swap(segmentDamage_);
    return out;
}

bool StreamIndex::EnsureScanned(std::uint64_t position, const std::atomic<bool>* stop) {
    position = std::min(position, total_);
    // The owner must pull here, as no other thread would end its wait. An ended stream also counts
    // as success, and `stop` is not looked at on this path.
    if (std::this_thread::get_id() == owner_) {
        while (Scanned() < position && !Ended()) {
            if (s_.cancel->IsCancelled()) return false;
            if (const std::uint64_t dropped = NextDropEnd(); dropped != 0 && ownerDrops_) ownerDrops_(dropped);
            Pull();
        }
        return !s_.cancel->IsCancelled();
    }
    std::unique_lock lock(mutex_);
    if (scanned_ >= position || ended_) return !s_.cancel->IsCancelled() && (stop == nullptr || !stop->load(std::memory_order_relaxed));
    // Counted before the notice, so an owner reacting to it finds WorkerWaiting true. The loop
    // tests scanned_ again after relocking, so a pull made meanwhile is not missed.
    ++waiting_;
    if (workerWaits_) {
        // Told outside the lock: the owner may be inside the index while it learns of it.
        lock.unlock();
        workerWaits_();
        lock.lock();
    }
    while (scanned_ < position && !ended_) {
        if (s_.cancel->IsCancelled() || (stop != nullptr && stop->load(std::memory_order_relaxed))) break;
        scannedSignal_.wait_for(lock, kScanWaitSlice);
    }
    --waiting_;
    return !s_.cancel->IsCancelled() && (stop == nullptr || !stop->load(std::memory_order_relaxed));
}

void StreamIndex::DropBefore(std::uint64_t position) {
    std::lock_guard lock(mutex_);
    const std::size_t n = FirstHitAt(position);
    // Erased in large steps only: the cost stays linear in the hits over the whole pass.
    if (n >= kHitDropStep && n * 2 >= hits_.size()) {
        // At least half goes each time, so no more hits are moved than removed: 4096 of 8192 are
        // erased, 4096 of 10000 stay for now.
        hits_.erase(hits_.begin(), hits_.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

std::size_t StreamIndex::FirstHitAt(std::uint64_t from) const {
    return static_cast<std::size_t>(
        std::lower_bound(hits_.begin(), hits_.end(), from,
                         [](const IndexedHit& h, std::uint64_t v) { return h.hit.position < v; }) -
        hits_.begin());
}

std::shared_ptr<const Segment> StreamIndex::HeldAt(std::uint64_t position) {
    std::lock_guard lock(mutex_);
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        const Segment& s = **it;
        if (position >= s.start && position - s.start < s.data.size()) return *it;
    }
    return nullptr;
}

bool StreamIndex::Read(std::uint64_t position, std::uint64_t length, StreamBytes& bytes, DirectReadDamage& damage) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            const Segment& s = **it;
            if (position >= s.start && position - s.start + length <= s.length) {
                bytes.held_ = *it;
                bytes.data_ = s.data.data() + (position - s.start);
                return true;
            }
        }
    }
    // The segment has gone: the candidate reads these bytes itself.
    bytes.held_.reset();
    bytes.own_.resize(length);
    StreamReadStatus status;
    const std::uint64_t got = s_.layout->ReadLogical(*s_.device, position, bytes.own_.data(), length, status);
    if (got < length) std::fill(bytes.own_.begin() + static_cast<std::ptrdiff_t>(got), bytes.own_.end(), 0);
    damage.zeroFilled = SaturatingAdd(damage.zeroFilled, status.zeroFilled);
    damage.uncounted.insert(damage.uncounted.end(), status.uncounted.begin(), status.uncounted.end());
    // Damage is added up before this return, but data_ is not renewed, so the bytes must not be
    // used after false.
    if (status.fatalStatus != 0) {
        damage.fatalStatus = status.fatalStatus;
        return false;
    }
    bytes.data_ = bytes.own_.data();
    return true;
}

}  // namespace velmora::engine::carve::detail
