/*
 * Provides disks whose bytes a test controls exactly. MemoryDisk fills a zeroed buffer and passes
 * it by shared pointer to a FaultDevice; PatchedDevice wraps an existing device and lays
 * replacement bytes over what its reads return, leaving the base untouched. ReadBytes fetches a
 * range from either.
 */
#pragma once
// In-memory disks for the partition tests: sector bytes with MBR slots set by hand where no tool
// makes the damage a test needs, and a device that shows another one with a few bytes changed.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "engine/io/block_device.h"
#include "support/fault_device.h"

namespace velmora::test::part {

class MemoryDisk {
public:
    explicit MemoryDisk(std::uint64_t bytes, std::uint32_t sectorSize = 512)
        : bytes_(std::make_shared<std::vector<std::uint8_t>>(bytes, 0)), sectorSize_(sectorSize) {}

    // One MBR or EBR slot at `sector`, which also gets the 55 AA signature.
    void Slot(std::uint64_t sector, int slot, std::uint8_t boot, std::uint8_t type, std::uint32_t lba,
              std::uint32_t count) {
        // Slots 0 to 3 sit at 446, 462, 478 and 494, so the last one ends right where the
        // signature starts. Bytes of the entry not written here, such as the CHS fields, keep
        // their value.
        std::uint8_t* s = At(sector * sectorSize_ + 446 + 16 * slot);
        s[0] = boot;
        s[4] = type;
        // Both numbers are little-endian: LBA 2048 (0x800) is stored as 00 08 00 00.
        for (int i = 0; i < 4; ++i) {
            s[8 + i] = static_cast<std::uint8_t>(lba >> (8 * i));
            s[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
        }
        Signature(sector);
    }
    void Signature(std::uint64_t sector) {
        At(sector * sectorSize_ + 510)[0] = 0x55;
        At(sector * sectorSize_ + 511)[0] = 0xAA;
    }
    // The whole range from `offset` must lie inside the disk; the buffer does not grow.
    void Put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        std::memcpy(At(offset), bytes.data(), bytes.size());
    }
    [[nodiscard]] std::uint8_t* At(std::uint64_t offset) { return bytes_->data() + offset; }
    // Resizing this vector may move it and invalidate pointers obtained from At.
    [[nodiscard]] std::vector<std::uint8_t>& Bytes() { return *bytes_; }

    [[nodiscard]] std::shared_ptr<FaultDevice> Device(engine::io::SourceInfo info = {}) const {
        if (info.id.empty()) info.id = "memory:disk";
        return std::make_shared<FaultDevice>(bytes_, sectorSize_, std::move(info));
    }

private:
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
    std::uint32_t sectorSize_;
};

// Another device with some of its bytes replaced (a damaged header over a tool-made image).
class PatchedDevice final : public engine::io::BlockDevice {
public:
    explicit PatchedDevice(std::shared_ptr<engine::io::BlockDevice> base) : base_(std::move(base)) {}

    // A second patch at the same offset replaces the first. Where patches at different offsets
    // overlap, the one with the higher offset wins, as reads apply them in ascending order.
    void Patch(std::uint64_t offset, std::vector<std::uint8_t> bytes) { patches_[offset] = std::move(bytes); }

    [[nodiscard]] std::uint64_t Size() const override { return base_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return base_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return base_->PhysicalSectorSize(); }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return base_->Info(); }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return base_->BadRanges(); }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        // The base must be read first, or its bytes would overwrite the patches. Its result is
        // passed on unchanged.
        const engine::io::ReadResult result = base_->Read(offset, buffer, length);
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (const auto& [at, bytes] : patches_) {
            for (std::uint64_t i = 0; i < bytes.size(); ++i) {
                // Clips a patch to the request: with 4 bytes at 510 and a read of 512 bytes from
                // 512, the first two are skipped and the others land in out[0] and out[1].
                if (at + i >= offset && at + i < offset + length) out[at + i - offset] = bytes[i];
            }
        }
        return result;
    }

private:
    std::shared_ptr<engine::io::BlockDevice> base_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> patches_;
};

[[nodiscard]] inline std::vector<std::uint8_t> ReadBytes(engine::io::BlockDevice& device, std::uint64_t offset,
                                                         std::uint64_t length) {
    std::vector<std::uint8_t> bytes(length);
    (void)device.Read(offset, bytes.data(), length);
    return bytes;
}

}  // namespace velmora::test::part
