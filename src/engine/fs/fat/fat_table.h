#pragma once
// Cached access to the file allocation table: 64 KiB pages read from the active copy, or from the
// other copy when a page of it is unreadable, and entries normalised across FAT12/16/32.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/fs/fat/fat_boot.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs::fat {

// Entry values as FatTable returns them; anything else is the next cluster as stored.
inline constexpr std::uint32_t kFatFree = 0;
inline constexpr std::uint32_t kFatEndOfChain = 0xFFFFFFFF;
inline constexpr std::uint32_t kFatBad = 0xFFFFFFF7;  // also the answer outside 2 .. clusterCount + 1

class FatTable {
public:
    static constexpr std::uint64_t kPageBytes = 65536;
    static constexpr std::uint64_t kMaxCachedBytes = 64ull << 20;

    using Page = std::shared_ptr<const std::vector<std::uint8_t>>;

    FatTable(std::shared_ptr<io::BlockDevice> device, const FatBootParams& params);

    [[nodiscard]] std::uint32_t Entry(std::uint32_t cluster);
    // fn(cluster, value) in ascending order over [max(first, 2), min(last, clusterCount + 1)];
    // stops at the first false.
    void ForEachEntry(std::uint32_t first, std::uint32_t last,
                      const std::function<bool(std::uint32_t cluster, std::uint32_t value)>& fn);
    [[nodiscard]] Page LoadPage(std::uint64_t page);
    // Clusters in [max(first, 2), min(last, clusterCount + 1)] whose entry is not free; with
    // stopAtFirst the answer is 0 or 1. Pages wholly inside the range are counted once and the
    // count is kept, so that assessing a huge deleted file does not decode its whole stretch of
    // the FAT again and again.
    [[nodiscard]] std::uint64_t CountNonFree(std::uint32_t first, std::uint32_t last, bool stopAtFirst);
    // Win32 error of the last page read that failed because the device went away; 0 if none.
    [[nodiscard]] std::uint32_t LastDeviceError() const;
    // Bytes of one copy that hold entries.
    [[nodiscard]] std::uint64_t FatBytes() const { return fatBytes_; }

private:
    [[nodiscard]] std::uint32_t Normalise(std::uint32_t raw) const;
    [[nodiscard]] std::uint32_t Decode(const std::vector<std::uint8_t>& page, std::uint64_t offsetInPage,
                                       std::uint32_t cluster) const;
    [[nodiscard]] std::vector<std::uint8_t> ReadPage(std::uint64_t page, std::uint32_t& lostStatus);

    std::shared_ptr<io::BlockDevice> device_;
    FatBootParams params_;
    std::uint64_t fatBytes_ = 0;
    mutable std::mutex lock_;  // guards the three below; never held during a device read
    std::unordered_map<std::uint64_t, Page> pages_;
    std::uint64_t cachedBytes_ = 0;
    std::uint32_t lastDeviceError_ = 0;
    std::vector<std::uint32_t> pageNonFree_;  // per FAT16/32 page; kUncounted until counted
};

}  // namespace velmora::engine::fs::fat
