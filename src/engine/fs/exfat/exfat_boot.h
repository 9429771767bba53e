#pragma once
// The exFAT boot region: the main boot sector at sector 0 (backup at sector 12), eight extended
// boot sectors, the OEM parameters, a reserved sector and the checksum sector. Boot-sector repair
// uses these checks on damaged volumes too, so the status codes and fields must stay as they are.
#include <cstdint>

namespace velmora::engine::fs::exfat {

enum class ExfatBootStatus : std::uint8_t {
    Ok = 0,
    NotExfat = 1,  // no sector, fewer than 512 bytes, or no "EXFAT   " file-system name
    Invalid = 2,   // the name is there but another field is out of range
};

// The fields of a checked main (or backup) boot sector, named as the on-disk exFAT boot sector names them.
struct ExfatBootParams {
    std::uint64_t PartitionOffset = 0;
    std::uint64_t VolumeLength = 0;  // sectors
    std::uint32_t FatOffset = 0;     // sectors
    std::uint32_t FatLength = 0;     // sectors
    std::uint32_t ClusterHeapOffset = 0;  // sectors
    std::uint32_t ClusterCount = 0;
    std::uint32_t FirstClusterOfRootDirectory = 0;
    std::uint32_t VolumeSerialNumber = 0;
    std::uint16_t FileSystemRevision = 0;
    std::uint16_t VolumeFlags = 0;
    std::uint8_t BytesPerSectorShift = 0;
    std::uint8_t SectorsPerClusterShift = 0;
    std::uint8_t NumberOfFats = 0;
};

// Checks one boot sector; `out` is zeroed first and filled only on Ok. Neither the boot checksum
// nor PercentInUse nor PartitionOffset is looked at here.
[[nodiscard]] ExfatBootStatus ParseExfatBoot(const std::uint8_t* sector, std::uint64_t length,
                                             ExfatBootParams& out);

// True when the first 11 sectors of a 12-sector boot region match every u32 of its twelfth
// (the checksum sector); false for sectors below 512 bytes or a region shorter than 12 sectors.
[[nodiscard]] bool ExfatBootChecksumOk(const std::uint8_t* region, std::uint64_t length,
                                       std::uint32_t bytesPerSector);

}  // namespace velmora::engine::fs::exfat
