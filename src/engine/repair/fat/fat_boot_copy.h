#pragma once
// One copy of a FAT boot region (boot sector, FSInfo, third boot sector) as the repair analysis
// judges it, and the small sector checks the analysis and the rebuild share.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_boot.h"
#include "engine/repair/analyser.h"

namespace velmora::engine::repair {

inline constexpr std::uint32_t kFatRegionSectors = 3;

struct FatBootCopy {
    std::uint64_t offset = 0;
    bool readOk = false;
    std::vector<std::uint8_t> bytes;  // three sectors, at least 512 bytes
    bool valid = false;               // the FAT boot-sector parser accepted it
    fs::fat::FatBootParams params;
    bool fatFound = false;  // the copy is sound
    std::string reason;
};

// FAT-head flags: which FAT types the first eight bytes of a sector could start.
inline constexpr std::uint32_t kHeadFat12 = 1;
inline constexpr std::uint32_t kHeadFat16 = 2;
inline constexpr std::uint32_t kHeadFat32 = 4;
inline constexpr std::uint32_t kHeadFat32Exact = 8;  // the exact first two FAT32 entries

[[nodiscard]] std::uint32_t ClassifyFatHead(const std::uint8_t* bytes);
// At least 512 bytes, 55 AA at 510 and a jump (EB or E9) first.
[[nodiscard]] bool LooksLikeBootSector(const std::vector<std::uint8_t>& bytes);
// The three FSInfo signatures of a sector of at least 512 bytes.
[[nodiscard]] bool IsFsInfoSector(const std::uint8_t* sector);
// A fresh FSInfo sector of `sectorSize` bytes with both counts unknown (0xFFFFFFFF).
[[nodiscard]] std::vector<std::uint8_t> NewFsInfoSector(std::uint32_t sectorSize);

// True when eight bytes at `offset` read cleanly, start with the media byte and classify as a
// FAT head.
[[nodiscard]] bool CheckFatHead(Analyser& analyser, std::uint64_t offset, std::uint8_t media);
[[nodiscard]] FatBootCopy ReadFatBootCopy(Analyser& analyser, std::uint64_t offset);

}  // namespace velmora::engine::repair
