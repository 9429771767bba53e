#pragma once
// A whole fuzz input served as a disk of 512-byte sectors: reads past its end come back zeroed
// with the end-of-data status, as a short image would give them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/io/block_device.h"

namespace velmora::fuzz {

class MemoryDevice final : public engine::io::BlockDevice {
public:
    explicit MemoryDevice(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    std::uint32_t SectorSize() const override { return 512; }
    std::uint32_t PhysicalSectorSize() const override { return 512; }
    const engine::io::SourceInfo& Info() const override { return info_; }
    engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        if (offset >= bytes_.size()) return {0, engine::io::kStatusEndOfData};
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - offset);
        std::memcpy(out, bytes_.data() + offset, n);
        return {0, n < length ? engine::io::kStatusEndOfData : 0u};
    }
    std::vector<engine::ByteRange> BadRanges() const override { return {}; }

private:
    std::vector<std::uint8_t> bytes_;
    engine::io::SourceInfo info_;
};

}  // namespace velmora::fuzz
