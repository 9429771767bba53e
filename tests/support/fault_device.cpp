/*
 * Serves reads from made-up or supplied content and makes them fail on demand. ReadDirect numbers
 * a read, lets the hold and the delay pass, asks Decide for a status, then fills the buffer.
 * Decide shares one mutex with the fault, delay and cache setters and the call log, so a test can
 * change faults while reads run on other threads.
 */
#include "support/fault_device.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/io/read_past_cache.h"

namespace velmora::test {

std::uint8_t PatternByte(std::uint64_t offset) {
    // Sector number and position mixed, so a byte from the wrong place never matches.
    const std::uint64_t sector = offset / 512;
    // The offset term alone repeats every 256 bytes, which would make all sectors alike. The
    // sector term itself repeats after 256 sectors, where the shifted term steps on. Byte 0 gives
    // 1, byte 512 gives 14.
    return static_cast<std::uint8_t>((offset * 7 + sector * 13 + (sector >> 8) * 3 + 1) & 0xFF);
}

std::vector<std::uint8_t> PatternBytes(std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternByte(offset + i);
    return bytes;
}

std::vector<std::uint8_t> Expected(std::uint64_t offset, std::uint64_t length,
                                   const std::vector<engine::ByteRange>& zeroed) {
    std::vector<std::uint8_t> bytes = PatternBytes(offset, length);
    for (const engine::ByteRange& r : zeroed) {
        // Clips the range to the window; one lying outside gives from >= to and clears nothing.
        // With offset 1000, length 100 and 200 bytes zeroed at 1050, result bytes 50 to 99 become
        // 0.
        const std::uint64_t from = std::max(r.offset, offset);
        const std::uint64_t to = std::min(r.offset + r.length, offset + length);
        for (std::uint64_t at = from; at < to; ++at) bytes[static_cast<std::size_t>(at - offset)] = 0;
    }
    return bytes;
}

FaultDevice::FaultDevice(const FaultDeviceGeometry& geometry, engine::io::SourceInfo info)
    : RawDevice(std::move(info), geometry.size, geometry.sectorSize, geometry.physicalSectorSize,
                geometry.ioAlignment, geometry.memoryAlignment) {}

namespace {
std::uint64_t RoundUpToSectors(std::uint64_t size, std::uint32_t sectorSize) {
    const std::uint64_t unit = sectorSize == 0 ? 512 : sectorSize;
    return (size + unit - 1) / unit * unit;
}
}  // namespace

FaultDevice::FaultDevice(std::shared_ptr<const std::vector<std::uint8_t>> content, std::uint32_t sectorSize,
                         engine::io::SourceInfo info)
    : RawDevice(std::move(info), RoundUpToSectors(content ? content->size() : 0, sectorSize), sectorSize, sectorSize,
                sectorSize, 1),
      content_(std::move(content)) {}

void FaultDevice::FailSector(std::uint64_t sector, std::uint32_t status, std::uint32_t failures) {
    std::lock_guard lock(mutex_);
    faults_[sector] = SectorFault{status, failures};
}

void FaultDevice::LoseDeviceAfter(std::uint64_t reads, std::uint32_t status) {
    std::lock_guard lock(mutex_);
    losing_ = true;
    readsUntilLost_ = reads;
    lostStatus_ = status;
}

std::uint64_t FaultDevice::ReadsBegun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

void FaultDevice::ReadThroughCache(std::uint32_t pageBytes) {
    std::lock_guard lock(mutex_);
    cachePage_ = pageBytes;
}

bool FaultDevice::ReadsThroughCache() const {
    std::lock_guard lock(mutex_);
    return cachePage_ != 0;
}

void FaultDevice::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void FaultDevice::HoldFrom(std::uint64_t offset) { hold_.HoldByte(offset); }

// Read numbers start at 1, hence the extra one: with 5 reads begun and `reads` 2, read 8 waits.
void FaultDevice::HoldAfterReads(std::uint64_t reads) { hold_.HoldRead(ReadsBegun() + reads + 1); }

std::vector<FaultDevice::Call> FaultDevice::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FaultDevice::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::uint64_t FaultDevice::AlignmentViolations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::uint32_t FaultDevice::Decide(std::uint64_t offset, std::uint64_t length, const void* buffer) {
    const bool pastCache = engine::io::ReadsPastCache();
    std::lock_guard lock(mutex_);
    std::uint32_t status = 0;
    // Through the cache the read moves the whole pages around the range.
    const bool paged = cachePage_ != 0 && !pastCache;
    // Widens to whole pages, cut at the device end: with 4096-byte pages, 512 bytes at 5120 become
    // 4096 to 8192, so a fault in any 512-byte sector from 8 to 15 fails the read.
    const std::uint64_t from = paged ? offset - offset % cachePage_ : offset;
    const std::uint64_t to = paged ? std::min((offset + length + cachePage_ - 1) / cachePage_ * cachePage_, size_)
                                   : offset + length;
    // The first check that matches decides, so a misaligned, lost or out-of-range read uses up no
    // sector's failure count.
    if (offset % ioAlignment_ != 0 || length % ioAlignment_ != 0 ||
        reinterpret_cast<std::uintptr_t>(buffer) % memoryAlignment_ != 0) {
        ++violations_;
        status = 87;  // ERROR_INVALID_PARAMETER, what an unbuffered handle answers
    } else if (losing_ && readsUntilLost_ == 0) {
        status = lostStatus_;
    } else if (offset + length > size_) {
        status = 38;
    } else {
        const std::uint64_t first = from / sectorSize_;
        const std::uint64_t last = (to - 1) / sectorSize_;
        // The lowest failing sector in the range gives the status, and only its count drops; a
        // second one is met on a later read. The status is copied before the erase, so the last
        // counted attempt still fails, and the break keeps the loop off the erased iterator.
        for (auto it = faults_.lower_bound(first); it != faults_.end() && it->first <= last; ++it) {
            status = it->second.status;
            if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
            break;
        }
    }
    // Counted after the decision, and for failed reads too: with 2 set, two reads get past the
    // loss check and the third finds 0.
    if (losing_ && readsUntilLost_ > 0) --readsUntilLost_;
    calls_.push_back(Call{offset, length, status, pastCache});
    return status;
}

std::uint32_t FaultDevice::ReadDirect(std::uint64_t offset, void* buffer, std::uint64_t length) {
    std::chrono::milliseconds delay;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        delay = delay_;
        number = ++begun_;
    }
    // Waits and sleeps without the mutex, so other reads and the test go on meanwhile. Faults set
    // during the wait still apply, since Decide runs afterwards.
    hold_.Before(offset, length, number);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const std::uint32_t status = Decide(offset, length, buffer);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    if (status != 0) {
        // A failed read leaves garbage, never zeros, so tests see who zero-fills.
        std::memset(bytes, 0xEE, static_cast<std::size_t>(length));
        return status;
    }
    if (content_) {
        const std::uint64_t have = content_->size();
        for (std::uint64_t i = 0; i < length; ++i) bytes[i] = offset + i < have ? (*content_)[offset + i] : 0;
        return 0;
    }
    for (std::uint64_t i = 0; i < length; ++i) bytes[i] = PatternByte(offset + i);
    return 0;
}

}  // namespace velmora::test
