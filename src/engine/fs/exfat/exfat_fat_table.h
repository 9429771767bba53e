#pragma once
// The active File Allocation Table of an exFAT volume, read through a small page cache, and the
// walk along its cluster chains. Thread-safe: its own mutex guards the cache (a leaf lock).
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/fs/exfat/exfat_layout.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs::exfat {

class FatTable {
public:
    FatTable(std::shared_ptr<io::BlockDevice> device, std::uint64_t fatStart, std::uint64_t fatBytes,
             std::uint32_t clusterCount);

    // Follows the chain from `first` for at most `max` clusters. Stops at the end-of-chain mark
    // (endOfChain set), at a free, bad or out-of-range entry, at a loop, or when the runs would
    // pass kMaxRuns (the chain then comes back empty). No runs when `first` is no cluster.
    [[nodiscard]] ClusterChain Follow(std::uint32_t first, std::uint64_t max);

    // True once a FAT read failed because the device went away.
    [[nodiscard]] bool DeviceLost() const;

    static constexpr std::size_t kMaxRuns = 4'194'304;
    static constexpr std::size_t kPageBytes = 65536;
    static constexpr std::size_t kMaxPages = 64;

private:
    // Callers hold mutex_. False when the entry lies outside the FAT.
    bool ReadEntry(std::uint32_t n, std::uint32_t& value);

    std::shared_ptr<io::BlockDevice> device_;
    std::uint64_t fatStart_ = 0;
    std::uint64_t fatBytes_ = 0;
    std::uint32_t clusterCount_ = 0;

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> pages_;  // page number -> 64 KiB
    bool deviceLost_ = false;
};

}  // namespace velmora::engine::fs::exfat
