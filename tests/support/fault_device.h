#pragma once
// A read engine over made-up content whose raw reads fail where a test says: chosen sectors with
// chosen codes (for good, or for the first few attempts), or every read after the first N (a
// pulled disk). It records each raw read and flags reads that break the alignment it demands.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/io/raw_device.h"
#include "support/read_hold.h"

namespace velmora::test {

// The byte every made-up device and image holds at `offset`: varies within and across sectors.
[[nodiscard]] std::uint8_t PatternByte(std::uint64_t offset);
// PatternByte for [offset, offset + length).
[[nodiscard]] std::vector<std::uint8_t> PatternBytes(std::uint64_t offset, std::uint64_t length);
// PatternBytes with the bytes of `zeroed` (device offsets) set to 0: what a salvaging read returns.
[[nodiscard]] std::vector<std::uint8_t> Expected(std::uint64_t offset, std::uint64_t length,
                                                 const std::vector<engine::ByteRange>& zeroed = {});

struct FaultDeviceGeometry {
    std::uint64_t size = 0;
    std::uint32_t sectorSize = 512;
    std::uint32_t physicalSectorSize = 512;
    std::uint32_t ioAlignment = 1;
    std::uint32_t memoryAlignment = 1;
};

class FaultDevice final : public engine::io::detail::RawDevice {
public:
    struct Call {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::uint32_t status = 0;
        bool pastCache = false;  // made inside a PastCacheScope
    };

    explicit FaultDevice(const FaultDeviceGeometry& geometry, engine::io::SourceInfo info = {});
    // A device holding `content` (a volume image in memory) instead of the pattern; its size is
    // the content's size rounded up to whole sectors, the tail reading as zeros.
    FaultDevice(std::shared_ptr<const std::vector<std::uint8_t>> content, std::uint32_t sectorSize = 512,
                engine::io::SourceInfo info = {});

    // Every raw read touching the sector fails with `status`; with `failures` > 0 only that many
    // attempts fail, later ones succeed (a sector that reads on retry).
    void FailSector(std::uint64_t sector, std::uint32_t status, std::uint32_t failures = 0);
    // After `reads` more raw reads, every raw read fails with `status` (a device that went away).
    void LoseDeviceAfter(std::uint64_t reads, std::uint32_t status);
    // From now on the device is an image file read through an OS cache of `pageBytes` pages: a raw
    // read fails when a page it touches holds a failing sector, but inside a PastCacheScope, where
    // only the failing sectors do.
    void ReadThroughCache(std::uint32_t pageBytes);
    [[nodiscard]] bool ReadsThroughCache() const override;
    // Each raw read first sleeps this long (a slow device).
    void SetDelay(std::chrono::milliseconds delay);
    // The first raw read from now on of the byte at `offset` waits until ReleaseHeld (see
    // ReadHold): a run held still part-way while the test acts, however fast the machine. Arming
    // a new hold leaves a read that waits now waiting.
    void HoldFrom(std::uint64_t offset);
    // The same for the raw read after the next `reads` ones, wherever it reads.
    void HoldAfterReads(std::uint64_t reads);
    [[nodiscard]] bool Held() const { return hold_.Held(); }
    void ReleaseHeld() { hold_.Release(); }
    void StopHolding() { hold_.Stop(); }
    [[nodiscard]] ReadHold& Hold() { return hold_; }
    // Raw reads begun so far, also those still inside their delay.
    [[nodiscard]] std::uint64_t ReadsBegun() const;

    [[nodiscard]] std::vector<Call> Calls() const;
    void ClearCalls();
    // Raw reads whose offset, length or address broke the alignment the device demands.
    [[nodiscard]] std::uint64_t AlignmentViolations() const;

    [[nodiscard]] std::uint32_t ReadDirect(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    struct SectorFault {
        std::uint32_t status = 0;
        std::uint32_t remaining = 0;  // 0 = fails for good
    };

    std::uint32_t Decide(std::uint64_t offset, std::uint64_t length, const void* buffer);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, SectorFault> faults_;
    std::vector<Call> calls_;
    std::uint64_t violations_ = 0;
    std::uint64_t readsUntilLost_ = 0;
    bool losing_ = false;
    std::uint32_t lostStatus_ = 0;
    std::chrono::milliseconds delay_{0};
    ReadHold hold_;
    std::uint64_t begun_ = 0;
    std::uint32_t cachePage_ = 0;  // 0: no cache between the reads and the sectors
    std::shared_ptr<const std::vector<std::uint8_t>> content_;
};

}  // namespace velmora::test
