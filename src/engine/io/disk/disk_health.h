#pragma once
// The health summary the home page builds for one disk from its SMART data or NVMe health log.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::io {

struct DiskHealth {
    std::uint8_t source = 0;  // 0 none, 1 ATA SMART data, 2 NVMe health log
    std::uint8_t level = 0;   // 0 unknown, 1 good, 2 caution, 3 bad
    // Language keys (engine.smart.reason.*); the first is always one of the most severe.
    std::vector<std::string> reasons;
    std::uint8_t predictFailure = 0;
    std::vector<std::array<std::uint8_t, 16>> attributes;  // at most 30 ATA attribute entries
    std::uint64_t reallocated = 0;
    std::uint64_t pending = 0;
    std::uint64_t uncorrectable = 0;
    std::uint8_t criticalWarning = 0;
    std::uint8_t availableSpare = 0;
    std::uint8_t spareThreshold = 0;
    std::uint8_t percentageUsed = 0;
    std::uint64_t mediaErrors = 0;
    std::uint64_t powerOnHours = 0;
    std::int32_t temperature = -273;

    DiskHealth() = default;
    DiskHealth(DiskHealth&&) noexcept = default;
    DiskHealth& operator=(DiskHealth&&) noexcept = default;
    DiskHealth(const DiskHealth&) = delete;
    DiskHealth& operator=(const DiskHealth&) = delete;

    // A reason more severe than all before goes to the front and raises the level; any other is
    // appended, so the rest keep the order in which they were added.
    void AddReason(std::uint8_t severity, const char* key);
};

}  // namespace velmora::engine::io
