#pragma once
// Sector reads and the small decoders that the table reader, the layout checks and the table
// writer share.
#include <cstdint>
#include <vector>

#include "engine/io/block_device.h"

namespace velmora::engine::part {

// The device's size in whole sectors; 0 for a sector size of 0.
[[nodiscard]] std::uint64_t SectorCount(const io::BlockDevice& device, std::uint32_t sectorSize);

// `count` sectors from `lba` into `bytes` (emptied first, then sized to the sectors read). False
// for a count of 0, an invalid sector size, sectors past the device end, more than 64 MiB, or a
// read with any zero-filled sector or error; the bytes read stay in `bytes` either way.
bool ReadSectors(io::BlockDevice& device, std::uint64_t lba, std::uint64_t count, std::uint32_t sectorSize,
                 std::vector<std::uint8_t>& bytes);

// Sector 0 of a disk that holds one file system and no table: an NTFS or exFAT boot sector, or a
// FAT boot sector whose BIOS parameter block is plausible.
[[nodiscard]] bool LooksLikeVolumeBootSector(const std::uint8_t* bytes, std::uint64_t length);

// One 16-byte MBR slot as stored.
struct MbrRawEntry {
    std::uint8_t boot = 0;
    std::uint8_t type = 0;
    std::uint32_t firstLba = 0;
    std::uint32_t sectorCount = 0;
};

// Slot 0..3 of the table at byte 446; a field outside the given bytes reads as 0.
[[nodiscard]] MbrRawEntry DecodeMbrEntry(const std::uint8_t* bytes, std::uint64_t length, int slot);

// Bytes 510 and 511 hold 55 AA.
[[nodiscard]] bool HasMbrSignature(const std::vector<std::uint8_t>& sector);

}  // namespace velmora::engine::part
