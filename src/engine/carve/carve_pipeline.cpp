#include "engine/carve/carve_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>


namespace velmora::engine::carve::detail {
namespace {

constexpr auto kConsumerWait = std::chrono::milliseconds(20);
// The smallest read handed to one of the crew: below it the calls cost more than the sharing gains.
constexpr std::uint64_t kCrewReadUnit = 512 * 1024;

Result ResultOfException(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::bad_alloc&) {
        return Result::Error(ErrorCode::too_large);
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

Result FatalReadResult(std::uint32_t status) {
    Result result = io::ResultFromWin32(status);
    if (io::IsDeviceLostError(status)) result.code = ErrorCode::device_removed;
    return result;
}

}  // namespace

ReadBuffer SegmentBufferPool::Take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    ReadBuffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void SegmentBufferPool::Give(ReadBuffer buffer) noexcept {
    try {
        buffer.clear();
        std::lock_guard lock(mutex_);
        if (spare_.size() < keep_) spare_.push_back(std::move(buffer));
    } catch (...) {
        // A buffer not kept is simply freed.
    }
}

bool PrereadBytes::Reserve(std::uint64_t length) {
    std::lock_guard lock(mutex_);
    if (length > budget_) return false;
    budget_ -= length;
    return true;
}

std::uint64_t PrereadBytes::Room() {
    std::lock_guard lock(mutex_);
    return budget_;
}

void PrereadBytes::Keep(std::uint64_t start, std::uint64_t length, ReadBuffer data) noexcept {
    if (length == 0 || data.size() < length || length > ~std::uint64_t{0} - start) return;
    try {
        std::lock_guard lock(mutex_);
        // Pieces never overlap: one that would is not kept (its bytes are read again).
        const auto next = pieces_.lower_bound(start);
        if (next != pieces_.end() && next->first < start + length) return;
        if (next != pieces_.begin()) {
            const auto previous = std::prev(next);
            if (previous->first + previous->second.length > start) return;
        }
        pieces_.emplace_hint(next, start, Piece{length, std::move(data)});
    } catch (...) {
        // A piece not kept is read again.
    }
}

bool PrereadBytes::TakeWhole(std::uint64_t start, std::uint64_t length, ReadBuffer& out) {
    std::lock_guard lock(mutex_);
    const auto it = pieces_.find(start);
    if (it == pieces_.end() || it->second.length != length) return false;
    out = std::move(it->second.data);
    pieces_.erase(it);
    return true;
}

std::vector<PrereadBytes::Span> PrereadBytes::Within(std::uint64_t start, std::uint64_t end) {
    std::vector<Span> spans;
    std::lock_guard lock(mutex_);
    auto it = pieces_.upper_bound(start);
    if (it != pieces_.begin()) --it;  // the piece that may begin before `start`
    for (; it != pieces_.end() && it->first < end; ++it) {
        const std::uint64_t pieceEnd = it->first + it->second.length;
        if (pieceEnd <= start) continue;
        const std::uint64_t from = std::max(start, it->first);
        spans.push_back({from, std::min(end, pieceEnd), it->second.data.data() + (from - it->first)});
    }
    return spans;
}

std::vector<ReadBuffer> PrereadBytes::DropBefore(std::uint64_t position) {
    std::vector<ReadBuffer> dropped;
    std::lock_guard lock(mutex_);
    while (!pieces_.empty() && pieces_.begin()->first + pieces_.begin()->second.length <= position) {
        dropped.push_back(std::move(pieces_.begin()->second.data));
        pieces_.erase(pieces_.begin());
    }
    return dropped;
}

bool PrereadBytes::Empty() {
    std::lock_guard lock(mutex_);
    return pieces_.empty();
}

unsigned ScannerCountFor(unsigned logicalProcessors) {
    const unsigned spare = logicalProcessors > 3 ? logicalProcessors - 2 : 1;
    return std::min(8u, spare);
}

CarvePipeline::CarvePipeline(std::shared_ptr<io::BlockDevice> device, const StreamLayout& layout,
                             std::uint64_t start, std::uint64_t segmentLength, std::uint64_t blockSize,
                             const CarvePlan& plan, const std::vector<ScanRange>& scanPlan,
                             const core::CancelToken& cancel, const PipelineOptions& options)
    : device_(std::move(device)),
      layout_(layout),
      start_(start),
      segmentLength_(std::max<std::uint64_t>({segmentLength, plan.maxWindow, 1})),
      blockSize_(std::max<std::uint64_t>(blockSize, 4096)),
      plan_(plan),
      scanPlan_(scanPlan),
      cancel_(cancel),
      preread_(options.preread) {
    const unsigned count =
        options.scanners != 0 ? options.scanners : ScannerCountFor(std::thread::hardware_concurrency());
    capacity_ = count + 4;
    // Alive at once: the order queue, the segments the assembly holds, the parked ones, the one
    // filling and those parse workers read from.
    pool_ = std::make_shared<SegmentBufferPool>(capacity_ + 16);
    if (options.touched) {
        // A buffer too small for a segment would be reallocated at its first read: freed instead.
        const std::uint64_t needed = segmentLength_ + plan.maxWindow;
        for (ReadBuffer b = options.touched->Take(); b.capacity() != 0; b = options.touched->Take()) {
            if (b.capacity() >= needed) pool_->Give(std::move(b));
        }
    }
    const auto startThread = options.startThread
                                 ? options.startThread
                                 : [](std::function<void()> body) { return std::thread(std::move(body)); };
    try {
        if (options.readHelpers != 0 && device_->PrefersParallelReads()) {
            crew_ = std::make_unique<ReadCrew>(options.readHelpers, startThread);
            crewSize_ = options.readHelpers;
        }
        scanners_.reserve(count);
        for (unsigned i = 0; i < count; ++i) scanners_.push_back(startThread([this] { ScanLoop(); }));
        reader_ = startThread([this] { ReaderMain(); });
    } catch (...) {
        // Never leave with threads running: the ones started stop and are joined first.
        StopAll();
        throw;
    }
}

CarvePipeline::~CarvePipeline() { StopAll(); }

void CarvePipeline::StopAll() noexcept {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    workSignal_.notify_all();
    spaceSignal_.notify_all();
    progressSignal_.notify_all();
    if (reader_.joinable()) reader_.join();
    for (std::thread& t : scanners_) {
        if (t.joinable()) t.join();
    }
}

void CarvePipeline::AddZeroFilled(std::uint32_t sectors) {
    std::uint32_t now = zeroFilled_.load(std::memory_order_relaxed);
    while (!zeroFilled_.compare_exchange_weak(now, SaturatingAdd(now, sectors), std::memory_order_relaxed)) {
    }
}

void CarvePipeline::ReaderMain() noexcept {
    try {
        ReadBlocks();
    } catch (...) {
        const Result failure = ResultOfException(std::current_exception());
        // Segments waiting for their look-ahead get scanned with what they have, so that the
        // consumer is never left waiting for them.
        try {
            std::lock_guard lock(mutex_);
            FlushParked();
        } catch (...) {
        }
        FinishReader(failure);
    }
}

void CarvePipeline::FlushParked() {
    for (std::shared_ptr<Segment>& s : parked_) {
        s->tail = s->filledTail;
        s->data.resize(s->length + s->tail);
        EnqueueScan(std::move(s));
    }
    parked_.clear();
}

void CarvePipeline::FinishReader(Result status) noexcept {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        readerDone_ = true;
    }
    progressSignal_.notify_all();
}

// Each segment is read straight into its own buffer, piece by piece as the stream's extents lie on
// the device: the scanners and the assembly look at the bytes where the read put them. Only the
// look-ahead tail is copied, from the beginning of the segment read next.
void CarvePipeline::ReadBlocks() {
    const std::uint64_t total = layout_.Total();
    std::uint64_t logical = start_;
    std::uint32_t fatal = 0;
    std::vector<BlockRead> reads;
    while (logical < total && fatal == 0) {
        {
            std::lock_guard lock(mutex_);
            if (stop_ || cancel_.IsCancelled()) break;
        }
        std::shared_ptr<Segment> current = NewSegment(logical);
        const std::uint64_t length = std::min(segmentLength_, total - logical);
        ReadBuffer& buffer = current->data;
        // A segment read before the pass comes in its own buffer; bytes read of others are copied.
        const bool inPlace = preread_ && preread_->TakeWhole(logical, length, buffer);
        if (!inPlace) buffer = pool_->Take();
        buffer.resize(length + std::min(plan_.maxWindow, total - logical - length));
        PlanReads(*current, length, inPlace, reads);
        RunReads(buffer.data(), reads);
        ReleasePreread(logical + length);
        std::uint64_t done = 0;
        for (const BlockRead& read : reads) {
            if (!read.done) break;  // cancelled
            if (io::IsFatalReadStatus(read.result.status)) {
                // What was read before the failure is still scanned; reading ends here.
                fatal = read.result.status;
                break;
            }
            // A read that is not wholly the device's counts as damage even without a count.
            const bool clean = read.result.status == 0 && read.result.zeroFilledSectors == 0;
            const std::uint32_t damaged = clean ? 0 : std::max<std::uint32_t>(read.result.zeroFilledSectors, 1);
            AddZeroFilled(damaged);
            current->zeroFilled = SaturatingAdd(current->zeroFilled, damaged);
            if (IsUncountedDamage(read.result.status, read.result.zeroFilledSectors)) {
                current->uncounted.push_back({read.deviceOffset, read.length});
            }
            done += read.length;
        }
        if (cancel_.IsCancelled()) break;
        KeepPiecesUpTo(*current, done);
        current->length = done;
        // A short segment (the stream's end, or a read that failed for good) has no look-ahead
        // beyond what was read.
        if (done < length) buffer.resize(done);
        logical += done;
        FillParked(*current);
        if (done == 0) break;
        HandOver(std::move(current));
    }
    {
        std::lock_guard lock(mutex_);
        FlushParked();
    }
    FinishReader(fatal != 0 ? FatalReadResult(fatal) : Result::Ok());
}

// The segment's pieces as the stream's extents lie on the device, and the reads that fill them: of at
// most a block, so that a cancel is seen between them on a slow disk, and split further for the crew.
// Bytes read before the pass are copied instead (or are in place already).
void CarvePipeline::PlanReads(Segment& segment, std::uint64_t length, bool inPlace, std::vector<BlockRead>& reads) {
    reads.clear();
    spans_.clear();
    if (preread_ && !inPlace) spans_ = preread_->Within(segment.start, segment.start + length);
    auto span = spans_.cbegin();
    std::uint64_t into = 0;
    for (const fs::FileExtent& r : layout_.Ranges(segment.start, length)) {
        const std::uint64_t logical = segment.start + into;
        segment.pieces.push_back({logical, r.deviceOffset, r.length});
        if (inPlace) {
            reads.push_back({r.deviceOffset, into, r.length, {}, false, true, nullptr});
            into += r.length;
            continue;
        }
        for (std::uint64_t at = 0; at < r.length;) {
            const std::uint64_t here = logical + at;
            while (span != spans_.cend() && span->end <= here) ++span;
            if (span != spans_.cend() && span->start <= here) {
                const std::uint64_t n = std::min(span->end - here, r.length - at);
                const std::uint8_t* from = span->bytes + (here - span->start);
                reads.push_back({r.deviceOffset + at, into + at, n, {}, false, true, from});
                at += n;
                continue;
            }
            const std::uint64_t gapEnd = span != spans_.cend() ? std::min(span->start - logical, r.length) : r.length;
            AddReads(r.deviceOffset + at, into + at, gapEnd - at, reads);
            at = gapEnd;
        }
        into += r.length;
    }
}

void CarvePipeline::AddReads(std::uint64_t deviceOffset, std::uint64_t into, std::uint64_t length,
                             std::vector<BlockRead>& reads) const {
    const std::uint64_t unit = crew_ ? std::max<std::uint64_t>(kCrewReadUnit, blockSize_ / (crewSize_ + 1)) : blockSize_;
    for (std::uint64_t at = 0; at < length; at += unit) {
        reads.push_back({deviceOffset + at, into + at, std::min(unit, length - at), {}, false});
    }
}

// Pieces read before the pass that the reader has gone past: their buffers serve later segments.
void CarvePipeline::ReleasePreread(std::uint64_t position) {
    spans_.clear();
    if (!preread_) return;
    for (ReadBuffer& buffer : preread_->DropBefore(position)) {
        if (buffer.capacity() >= segmentLength_ + plan_.maxWindow) pool_->Give(std::move(buffer));
    }
}

// One after another, stopping at a read that failed for good or at a cancel; with a crew all at once
// (each one skipped once the pass is cancelled), the outcome taken in order afterwards all the same.
void CarvePipeline::RunReads(std::uint8_t* buffer, std::vector<BlockRead>& reads) {
    const auto readOne = [&](BlockRead& read) {
        if (cancel_.IsCancelled()) return false;
        if (read.preread) {
            if (read.kept != nullptr) std::memcpy(buffer + read.into, read.kept, read.length);
            read.done = true;
            return true;
        }
        read.result = device_->Read(read.deviceOffset, buffer + read.into, read.length);
        read.done = true;
        return !io::IsFatalReadStatus(read.result.status);
    };
    if (crew_ && reads.size() > 1) {
        crew_->Run(reads.size(), [&](std::size_t i) { (void)readOne(reads[i]); });
        return;
    }
    for (BlockRead& read : reads) {
        if (!readOne(read)) break;
    }
}

// Pieces cut to the first `done` bytes of the segment, empty ones dropped.
void CarvePipeline::KeepPiecesUpTo(Segment& segment, std::uint64_t done) {
    std::uint64_t left = done;
    for (SegmentPiece& piece : segment.pieces) {
        piece.length = std::min(piece.length, left);
        left -= piece.length;
    }
    std::erase_if(segment.pieces, [](const SegmentPiece& p) { return p.length == 0; });
}

// The segments handed over before get their look-ahead from the start of `current`.
void CarvePipeline::FillParked(const Segment& current) {
    bool completed = false;
    for (const std::shared_ptr<Segment>& s : parked_) {
        ReadBuffer& buffer = s->data;
        const std::uint64_t have = s->length + s->filledTail;
        const std::uint64_t wanted = buffer.size() - have;
        const std::uint64_t from = s->End() + s->filledTail;  // stream position of the next tail byte
        if (from < current.start || from >= current.End()) continue;
        const std::uint64_t n = std::min(wanted, current.End() - from);
        std::memcpy(buffer.data() + have, current.data.data() + (from - current.start), n);
        s->filledTail += n;
        completed = completed || s->filledTail == buffer.size() - s->length;
    }
    if (completed) {
        std::lock_guard lock(mutex_);
        while (!parked_.empty() && parked_.front()->filledTail == parked_.front()->data.size() - parked_.front()->length) {
            parked_.front()->tail = parked_.front()->filledTail;
            EnqueueScan(std::move(parked_.front()));
            parked_.pop_front();
        }
    }
}

std::shared_ptr<Segment> CarvePipeline::NewSegment(std::uint64_t logical) {
    std::shared_ptr<SegmentBufferPool> pool = pool_;
    std::shared_ptr<Segment> segment(new Segment, [pool](Segment* s) {
        if (s->data.capacity() != 0) pool->Give(std::move(s->data));
        delete s;
    });
    segment->start = logical;
    return segment;
}

void CarvePipeline::HandOver(std::shared_ptr<Segment> segment) {
    segment->tail = segment->data.size() - segment->length;
    segment->filledTail = 0;
    std::unique_lock lock(mutex_);
    spaceSignal_.wait(lock, [this] { return stop_ || orderQueue_.size() < capacity_; });
    if (stop_) return;
    // Parked or queued for scanning before it enters the order queue: a segment the consumer
    // waits for is always on its way to a scanner.
    if (segment->tail > 0) {
        parked_.push_back(segment);
    } else {
        EnqueueScan(segment);
    }
    orderQueue_.push_back(std::move(segment));
}

void CarvePipeline::EnqueueScan(std::shared_ptr<Segment> segment) {
    scanQueue_.push_back(std::move(segment));
    workSignal_.notify_one();
}

void CarvePipeline::ScanLoop() noexcept {
    while (true) {
        std::shared_ptr<Segment> segment;
        {
            std::unique_lock lock(mutex_);
            workSignal_.wait(lock, [this] { return stop_ || !scanQueue_.empty(); });
            if (stop_) return;
            segment = std::move(scanQueue_.front());
            scanQueue_.pop_front();
        }
        try {
            segment->Scan(plan_, scanPlan_, cancel_);
        } catch (...) {
            // A scan that fails loses this segment's hits only.
            segment->hits.clear();
        }
        {
            std::lock_guard lock(mutex_);
            segment->scanned = true;
        }
        progressSignal_.notify_all();
    }
}

std::shared_ptr<Segment> CarvePipeline::Next() {
    std::unique_lock lock(mutex_);
    while (!cancel_.IsCancelled() && !stop_) {
        if (!orderQueue_.empty() && orderQueue_.front()->scanned) {
            std::shared_ptr<Segment> segment = std::move(orderQueue_.front());
            orderQueue_.pop_front();
            lock.unlock();
            spaceSignal_.notify_one();
            return segment;
        }
        if (orderQueue_.empty() && readerDone_) return nullptr;
        progressSignal_.wait_for(lock, kConsumerWait);
    }
    stop_ = true;
    lock.unlock();
    workSignal_.notify_all();
    spaceSignal_.notify_all();
    return nullptr;
}

bool CarvePipeline::HasNext() {
    std::lock_guard lock(mutex_);
    return cancel_.IsCancelled() || stop_ || (orderQueue_.empty() ? readerDone_ : orderQueue_.front()->scanned);
}

Result CarvePipeline::Status() {
    std::lock_guard lock(mutex_);
    return status_;
}

}  // namespace velmora::engine::carve::detail
