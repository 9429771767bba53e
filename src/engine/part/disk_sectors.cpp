/*
 * Reads whole sectors from a block device within fixed bounds and decodes the few boot-sector
 * fields that the partition code needs. ReadSectors asks SectorCount for the device end before it
 * touches the device, so a request past the end fails without a read. The decoders work on bytes
 * already in memory and never reach for the device.
 */
#include "engine/part/disk_sectors.h"

#include "engine/base/byte_view.h"
#include "engine/part/partition_table.h"

namespace velmora::engine::part {

namespace {

constexpr std::uint64_t kMaxSectorRead = 64ull << 20;

}  // namespace

std::uint64_t SectorCount(const io::BlockDevice& device, std::uint32_t sectorSize) {
    return sectorSize == 0 ? 0 : device.Size() / sectorSize;
}

bool ReadSectors(io::BlockDevice& device, std::uint64_t lba, std::uint64_t count, std::uint32_t sectorSize,
                 std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (count == 0 || !IsValidSectorSize(sectorSize)) return false;
    const std::uint64_t total = SectorCount(device, sectorSize);
    // Subtracting from total avoids the overflow that lba + count could cause. The cap, 131072
    // sectors at 512 bytes each, also keeps the multiplication below within range.
    if (lba >= total || count > total - lba || count > kMaxSectorRead / sectorSize) return false;
    const std::uint64_t length = count * sectorSize;
    bytes.assign(length, 0);
    const io::ReadResult read = device.Read(lba * sectorSize, bytes.data(), length);
    return read.zeroFilledSectors == 0 && read.status == 0;
}

bool LooksLikeVolumeBootSector(const std::uint8_t* bytes, std::uint64_t length) {
    const ByteView b(bytes, length);
    if (b.length < 512 || b.LoadU8(510) != 0x55 || b.LoadU8(511) != 0xAA) return false;
    if (b.Matches(3, "NTFS    ") || b.Matches(3, "EXFAT   ")) return true;
    // An MBR ends in 55 AA too, so a FAT sector has to show a jump instruction and plausible
    // parameters as well.
    const bool jump = (b.LoadU8(0) == 0xEB && b.LoadU8(2) == 0x90) || b.LoadU8(0) == 0xE9;
    if (!jump) return false;
    const std::uint16_t bytesPerSector = b.LoadU16Le(11);
    const std::uint8_t perCluster = b.LoadU8(13);
    const std::uint8_t fats = b.LoadU8(16);
    const std::uint8_t media = b.LoadU8(21);
    // The mask test accepts powers of two only: 8 & 7 is 0, but 6 & 5 is 4.
    return (bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096) &&
           perCluster != 0 && (perCluster & (perCluster - 1)) == 0 && b.LoadU16Le(14) != 0 && (fats == 1 || fats == 2) &&
           (media == 0xF0 || media >= 0xF8) && (b.LoadU16Le(19) != 0 || b.LoadU32Le(32) != 0);
}

MbrRawEntry DecodeMbrEntry(const std::uint8_t* bytes, std::uint64_t length, int slot) {
    const ByteView b(bytes, length);
    // Slot 3 starts at 446 + 48 = 494 and ends right before the signature at 510.
    const std::uint64_t at = 446 + 16 * static_cast<std::uint64_t>(slot);
    return {b.LoadU8(at), b.LoadU8(at + 4), b.LoadU32Le(at + 8), b.LoadU32Le(at + 12)};
}

bool HasMbrSignature(const std::vector<std::uint8_t>& sector) {
    return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

}  // namespace velmora::engine::part
