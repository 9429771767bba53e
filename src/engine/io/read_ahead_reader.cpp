#include "engine/io/read_ahead_reader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/io/read_cancel.h"
#include "engine/io/read_policy.h"
#include "platform/system.h"
#include "platform/win32_errors.h"

namespace velmora::engine {
namespace {

constexpr std::uint64_t kMaxChunkBytes = 0x4000000;  // 64 MiB
constexpr std::size_t kRingBuffers = 4;
constexpr std::size_t kBufferAlignment = 4096;  // page aligned: unbuffered disks need no bounce
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

enum SlotState : std::uint8_t { kFree = 0, kReading = 1, kFilled = 2, kHandedOut = 3 };

struct RingBuffer {
    std::uint8_t* address = nullptr;
    std::uint64_t bytes = 0;
};

Result FatalReadResult(std::uint32_t status) {
    Result result = io::ResultFromWin32(status);
    if (io::IsDeviceLostError(status)) result.code = ErrorCode::device_removed;
    return result;
}

}  // namespace

struct ReadAheadReader::State {
    // The buffers die with the reader: a block kept past Stop must never show another reader's
    // bytes, and nothing process-wide outlives a worker that still holds the state.
    ~State() {
        for (const RingBuffer& buffer : buffers) platform::AlignedFree(buffer.address);
    }

    std::shared_ptr<io::BlockDevice> device;
    std::vector<ByteRange> ranges;
    std::uint64_t chunkBytes = 0;
    std::vector<RingBuffer> buffers;
    std::vector<std::uint8_t> slotStates;
    std::vector<ReadAheadBlock> slotBlocks;

    std::mutex mutex;  // guards everything below and the two slot vectors
    std::condition_variable spaceReady;
    std::condition_variable dataReady;
    std::deque<std::uint32_t> filled;
    std::uint64_t slotsOut = 0;
    bool stopRequested = false;
    // Cancelled with stopRequested: ends the device read the worker is in (io/read_cancel.h).
    core::CancelToken readStop;
    const core::CancelToken* consumerCancel = nullptr;  // the owner's run, watched by the same reads
    bool workerDone = false;
    Result workerResult;
    bool finished = false;
    Result result;
};

ReadAheadReader ReadAheadReader::Start(std::shared_ptr<io::BlockDevice> device, std::vector<ByteRange> ranges,
                                       std::uint64_t chunkBytes, const core::CancelToken* cancel) {
    ReadAheadReader reader;
    reader.state_ = std::make_shared<State>();
    State& state = *reader.state_;
    state.consumerCancel = cancel;
    if (!device) {
        state.finished = true;
        state.result = Result::Error(ErrorCode::internal);
        return reader;
    }
    const std::uint64_t size = device->Size();
    if (ranges.empty()) ranges.push_back({0, size});
    for (const ByteRange& range : ranges) {
        if (range.offset >= size) continue;
        const std::uint64_t length = std::min(range.length, size - range.offset);
        if (length > 0) state.ranges.push_back({range.offset, length});
    }
    if (chunkBytes == 0) chunkBytes = io::GetReadPolicy().chunkBytes;
    state.chunkBytes = std::min(chunkBytes, kMaxChunkBytes);
    // A small device or range list needs no buffers larger than all it will read.
    std::uint64_t total = 0;
    for (const ByteRange& range : state.ranges) total += std::min(range.length, kMaxChunkBytes);
    const std::uint64_t needed = std::max<std::uint64_t>((total + kBufferAlignment - 1) / kBufferAlignment, 1) *
                                 kBufferAlignment;
    state.chunkBytes = std::min(state.chunkBytes, needed);
    for (std::size_t i = 0; i < kRingBuffers; ++i) {
        auto* address = static_cast<std::uint8_t*>(
            platform::AlignedAlloc(static_cast<std::size_t>(state.chunkBytes), kBufferAlignment));
        if (address == nullptr) break;
        state.buffers.push_back({address, state.chunkBytes});
    }
    if (state.buffers.empty()) {
        state.finished = true;
        state.result = Result::Error(ErrorCode::internal, platform::win32err::kNotEnoughMemory);
        return reader;
    }
    state.slotStates.assign(state.buffers.size(), kFree);
    state.slotBlocks.assign(state.buffers.size(), ReadAheadBlock{});
    state.device = std::move(device);
    reader.thread_ = std::thread(&ReadAheadReader::Work, reader.state_);
    return reader;
}

void ReadAheadReader::Work(const std::shared_ptr<State>& shared) {
    State& s = *shared;
    // A stop must not wait for the chunk being read: one with damaged sectors is salvaged sector by
    // sector inside the device's read, which takes minutes on a slow disk.
    const io::ReadCancelScope readScope(s.readStop, s.consumerCancel);
    std::size_t rangeIndex = 0;
    std::uint64_t position = 0;
    for (;;) {
        while (rangeIndex < s.ranges.size() && position >= s.ranges[rangeIndex].length) {
            ++rangeIndex;
            position = 0;
        }
        std::unique_lock lock(s.mutex);
        if (rangeIndex == s.ranges.size()) {
            s.workerDone = true;
            s.dataReady.notify_all();
            return;
        }
        std::size_t slot = s.slotStates.size();
        while (!s.stopRequested) {
            slot = static_cast<std::size_t>(std::find(s.slotStates.begin(), s.slotStates.end(), kFree) -
                                            s.slotStates.begin());
            if (slot < s.slotStates.size()) break;
            s.spaceReady.wait(lock);
        }
        if (s.stopRequested) return;
        s.slotStates[slot] = kReading;
        lock.unlock();

        const ByteRange& range = s.ranges[rangeIndex];
        const std::uint64_t offset = range.offset + position;
        const std::uint64_t length = std::min(range.length - position, s.chunkBytes);
        std::vector<ByteRange> failed;
        const io::ReadResult read = s.device->ReadNotingFailures(offset, s.buffers[slot].address, length, failed);

        lock.lock();
        if (s.stopRequested || (s.consumerCancel != nullptr && s.consumerCancel->IsCancelled())) {
            // Nobody takes this block any more, and a read cut short holds zeros past the stop.
            s.slotStates[slot] = kFree;
            s.workerResult = Result::Cancelled();
            s.workerDone = true;
            s.dataReady.notify_all();
            return;
        }
        if (io::IsFatalReadStatus(read.status)) {
            s.slotStates[slot] = kFree;
            s.workerResult = FatalReadResult(read.status);
            s.workerDone = true;
            s.dataReady.notify_all();
            return;
        }
        s.slotBlocks[slot] = ReadAheadBlock{offset, s.buffers[slot].address, length, read.zeroFilledSectors,
                                            static_cast<std::uint32_t>(slot), read.status, std::move(failed)};
        s.slotStates[slot] = kFilled;
        s.filled.push_back(static_cast<std::uint32_t>(slot));
        lock.unlock();
        // Woken after the unlock, so that the consumer does not wake only to block on the mutex.
        s.dataReady.notify_all();
        position += length;
    }
}

bool ReadAheadReader::Next(ReadAheadBlock& out, const core::CancelToken& cancel) {
    if (!state_) return false;
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.finished) return false;
    while (!cancel.IsCancelled()) {
        if (!s.filled.empty()) {
            const std::uint32_t slot = s.filled.front();
            s.filled.pop_front();
            s.slotStates[slot] = kHandedOut;
            ++s.slotsOut;
            out = s.slotBlocks[slot];
            return true;
        }
        if (!s.workerDone && s.slotsOut < s.buffers.size()) {
            // A bounded wait, so that a cancel is seen even while the device is slow.
            s.dataReady.wait_for(lock, kWaitSlice);
            continue;
        }
        if (!s.workerDone) {
            // The consumer holds every buffer: nothing more can arrive until it releases one.
            s.result = Result::Error(ErrorCode::internal);
            return false;
        }
        s.result = s.workerResult;
        s.finished = true;
        return false;
    }
    s.result = Result::Cancelled();
    s.finished = true;
    s.stopRequested = true;
    s.readStop.Cancel();
    s.spaceReady.notify_all();
    return false;
}

void ReadAheadReader::Release(const ReadAheadBlock& block) {
    if (!state_) return;
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (block.slot >= s.slotStates.size() || s.slotStates[block.slot] != kHandedOut) return;
        s.slotStates[block.slot] = kFree;
        --s.slotsOut;
        if (!s.finished && s.result.code == ErrorCode::internal) s.result = Result::Ok();
    }
    s.spaceReady.notify_one();
}

void ReadAheadReader::Stop() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopRequested = true;
        state_->readStop.Cancel();
    }
    state_->spaceReady.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        thread_.join();
    }
    state_.reset();
}

Result ReadAheadReader::result() const {
    if (!state_) return Result::Ok();
    std::lock_guard lock(state_->mutex);
    return state_->result;
}

ReadAheadReader::~ReadAheadReader() { StopOrAbandon(); }

void ReadAheadReader::StopOrAbandon() noexcept {
    if (!state_) return;
    if (!thread_.joinable() || thread_.get_id() != std::this_thread::get_id()) {
        Stop();
        return;
    }
    // Dropped on its own worker thread, which cannot join itself: ask it to end and let it go; its
    // own reference keeps the state alive until it has.
    {
        std::lock_guard lock(state_->mutex);
        state_->stopRequested = true;
        state_->readStop.Cancel();
    }
    state_->spaceReady.notify_all();
    thread_.detach();
    state_.reset();
}

ReadAheadReader::ReadAheadReader(ReadAheadReader&& other) noexcept
    : state_(std::move(other.state_)), thread_(std::move(other.thread_)) {}

ReadAheadReader& ReadAheadReader::operator=(ReadAheadReader&& other) noexcept {
    if (this != &other) {
        StopOrAbandon();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

}  // namespace velmora::engine
