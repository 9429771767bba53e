#pragma once
// A new FAT boot region computed from what the file system left on the device, offered as the
// rebuild when it parses as the FAT type the search settled on and the volume mounts with it.
#include <cstdint>

#include "engine/repair/analyser.h"
#include "engine/repair/fat/fat_boot_copy.h"

namespace velmora::engine::repair {

void RebuildFat(Analyser& analyser, std::uint8_t kind, const FatBootCopy& primary, const FatBootCopy& backup);

// The region a FAT write may cover at `firstSector`: `wanted` sectors cut at the end of the
// reserved area, so that no plan ever reaches the first FAT.
[[nodiscard]] std::uint32_t SectorsInsideReserved(std::uint64_t firstSector, std::uint32_t wanted,
                                                  std::uint32_t reservedSectors);

}  // namespace velmora::engine::repair
