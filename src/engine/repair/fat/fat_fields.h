#pragma once
// The compare-table rows of a FAT boot sector, and the two FSInfo rows of FAT32.
#include <cstdint>
#include <vector>

#include "engine/repair/fat/fat_boot_copy.h"
#include "engine/repair/repair_analysis.h"

namespace velmora::engine::repair {

[[nodiscard]] std::vector<FieldRow> FatFieldRows(bool fat32, const std::vector<std::uint8_t>& primary,
                                                 const std::vector<std::uint8_t>& backup);
// Rows for the FSInfo free count and next-free hint of sector `fsInfoSector` (only 1 or 2).
void AddFsInfoRows(RepairAnalysis& analysis, const FatBootCopy& primary, const FatBootCopy& backup,
                   std::uint32_t sectorSize, std::uint32_t fsInfoSector);

}  // namespace velmora::engine::repair
