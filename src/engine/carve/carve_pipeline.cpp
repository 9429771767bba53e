#include "engine/carve/carve_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "engine/io/read_ahead_reader.h"

namespace velmora::engine::carve::detail {
namespace {

constexpr auto kConsumerWait = std::chrono::milliseconds(20);

Result ResultOfException(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::bad_alloc&) {
        return Result::Error(ErrorCode::too_large);
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

std::vector<ByteRange> DeviceRanges(const StreamLayout& layout, std::uint64_t start) {
    std::vector<ByteRange> ranges;
    if (start >= layout.Total()) return ranges;
    for (const fs::FileExtent& r : layout.Ranges(start, layout.Total() - start)) {
        ranges.push_back({r.deviceOffset, r.length});
    }
    return ranges;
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
      blockSize_(blockSize),
      plan_(plan),
      scanPlan_(scanPlan),
      cancel_(cancel) {
    const unsigned count =
        options.scanners != 0 ? options.scanners : ScannerCountFor(std::thread::hardware_concurrency());
    capacity_ = count + 4;
    // Alive at once: the order queue, the assembly's cache of six, the parked ones and the one filling.
    pool_ = std::make_shared<SegmentBufferPool>(capacity_ + 8);
    const auto startThread = options.startThread
                                 ? options.startThread
                                 : [](std::function<void()> body) { return std::thread(std::move(body)); };
    try {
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
    readStop_.Cancel();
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
        s->tail = s->data.size() - s->length;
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

void CarvePipeline::ReadBlocks() {
    std::vector<ByteRange> ranges = DeviceRanges(layout_, start_);
    // An empty list would mean the whole device to the read-ahead reader: nothing is left here.
    if (ranges.empty()) {
        FinishReader(Result::Ok());
        return;
    }
    ReadAheadReader reader = ReadAheadReader::Start(device_, std::move(ranges), blockSize_);
    std::shared_ptr<Segment> current;
    std::uint64_t logical = start_;
    try {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stop_ || cancel_.IsCancelled()) break;
            }
            ReadAheadBlock block;
            if (!reader.Next(block, readStop_)) break;
            // A block that is not wholly the device's counts as damage even without a count.
            const std::uint32_t damaged =
                block.IsClean() ? 0 : std::max<std::uint32_t>(block.zeroFilledSectors, 1);
            AddZeroFilled(damaged);

            // Look-ahead for segments handed over before: the beginning of this block.
            bool completed = false;
            for (const std::shared_ptr<Segment>& s : parked_) {
                const std::uint64_t wanted = s->length + s->tail - s->data.size();
                const std::uint64_t n = std::min(wanted, block.length);
                s->data.insert(s->data.end(), block.data, block.data + n);
                completed = completed || s->data.size() == s->length + s->tail;
            }
            if (completed) {
                std::lock_guard lock(mutex_);
                while (!parked_.empty() &&
                       parked_.front()->data.size() == parked_.front()->length + parked_.front()->tail) {
                    EnqueueScan(std::move(parked_.front()));
                    parked_.pop_front();
                }
            }

            if (!current) current = NewSegment(logical);
            if (!current->pieces.empty() &&
                current->pieces.back().deviceOffset + current->pieces.back().length == block.offset) {
                current->pieces.back().length += block.length;
            } else {
                current->pieces.push_back({logical, block.offset, block.length});
            }
            current->data.insert(current->data.end(), block.data, block.data + block.length);
            current->length += block.length;
            current->zeroFilled = SaturatingAdd(current->zeroFilled, damaged);
            if (IsUncountedDamage(block.status, block.zeroFilledSectors)) current->uncounted.push_back({block.offset, block.length});
            logical += block.length;
            reader.Release(block);

            if (current->length >= segmentLength_) HandOver(std::move(current));
        }
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stop_;
        }
        if (current && current->length > 0 && !stopping) HandOver(std::move(current));
        {
            std::lock_guard lock(mutex_);
            FlushParked();
        }
    } catch (...) {
        reader.Stop();
        throw;
    }
    const Result status = reader.result();
    reader.Stop();
    FinishReader(status);
}

std::shared_ptr<Segment> CarvePipeline::NewSegment(std::uint64_t logical) {
    std::shared_ptr<SegmentBufferPool> pool = pool_;
    std::shared_ptr<Segment> segment(new Segment, [pool](Segment* s) {
        pool->Give(std::move(s->data));
        delete s;
    });
    segment->start = logical;
    segment->data = pool_->Take();
    // A small stream needs no buffer of a whole segment.
    const std::uint64_t left = layout_.Total() > logical ? layout_.Total() - logical : 0;
    segment->data.reserve(std::min(std::max(segmentLength_, blockSize_), left) + plan_.maxWindow);
    return segment;
}

void CarvePipeline::HandOver(std::shared_ptr<Segment> segment) {
    segment->tail = plan_.maxWindow;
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
    readStop_.Cancel();
    workSignal_.notify_all();
    spaceSignal_.notify_all();
    return nullptr;
}

Result CarvePipeline::Status() {
    std::lock_guard lock(mutex_);
    return status_;
}

}  // namespace velmora::engine::carve::detail
