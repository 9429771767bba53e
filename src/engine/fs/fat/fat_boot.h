#pragma once
// The FAT boot sector and its BIOS parameter block (the common BPB in bytes 0-35, then either the
// FAT12/16 or the FAT32 extended BPB at byte 36): every geometry value the readers, the repair
// checks and the trial mount need, decided the same way everywhere.
#include <array>
#include <cstdint>

namespace velmora::engine::fs::fat {

inline constexpr std::uint8_t kFat12 = 0;
inline constexpr std::uint8_t kFat16 = 1;
inline constexpr std::uint8_t kFat32 = 2;

struct FatBootParams {
    std::uint8_t fatType = kFat32;
    std::uint32_t bytesPerSector = 512;
    std::uint32_t sectorsPerCluster = 1;
    std::uint32_t clusterSize = 512;
    std::uint32_t reservedSectors = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntryCount = 0;  // 0 on FAT32
    std::uint32_t rootDirSectors = 0;
    std::uint64_t totalSectors = 0;
    std::uint32_t clusterCount = 0;  // data clusters are numbered 2 .. clusterCount + 1
    std::uint32_t rootCluster = 0;   // FAT32 only
    std::uint32_t activeFat = 0;     // FAT32 with mirroring off: the copy in use
    std::uint8_t fatsMirrored = 1;
    std::uint32_t fsInfoSector = 0;      // FAT32 only
    std::uint32_t backupBootSector = 0;  // FAT32 only
    std::uint8_t mediaDescriptor = 0;
    std::uint8_t hasExtendedSignature = 0;  // 0x29: serial and label are present
    std::uint32_t volumeSerial = 0;
    std::array<std::uint8_t, 11> volumeLabel{};  // raw OEM bytes
    std::uint8_t fat32FewClusters = 0;           // FAT32 layout below 65,525 clusters

    // Derived positions, in sectors from the volume start.
    [[nodiscard]] std::uint64_t FatSector(std::uint32_t copy) const {
        return reservedSectors + static_cast<std::uint64_t>(copy) * sectorsPerFat;
    }
    [[nodiscard]] std::uint64_t RootDirSector() const { return FatSector(fatCount); }
    [[nodiscard]] std::uint64_t FirstDataSector() const { return RootDirSector() + rootDirSectors; }
    [[nodiscard]] std::uint64_t DataStartByte() const { return FirstDataSector() * bytesPerSector; }
    [[nodiscard]] std::uint64_t RootDirByte() const { return RootDirSector() * bytesPerSector; }
    [[nodiscard]] bool IsCluster(std::uint64_t n) const { return n >= 2 && n <= std::uint64_t{clusterCount} + 1; }
    // Byte offset of data cluster n (2 <= n <= clusterCount + 1).
    [[nodiscard]] std::uint64_t ClusterByte(std::uint32_t n) const {
        return DataStartByte() + static_cast<std::uint64_t>(n - 2) * clusterSize;
    }
    // Bytes that clusterCount + 2 entries take in one FAT copy.
    [[nodiscard]] std::uint64_t FatEntryBytes() const;
};

// Checks one boot sector (only its first 512 bytes are looked at) and fills `params` when it is an
// acceptable FAT boot sector. On false `params` is left exactly as it was. A null pointer counts
// as length 0.
[[nodiscard]] bool ParseFatBoot(const std::uint8_t* sector, std::uint64_t length, FatBootParams& params);

}  // namespace velmora::engine::fs::fat

namespace velmora::engine::fs {
// Boot repair and the trial mount name these from the file-system layer.
using fat::FatBootParams;
using fat::ParseFatBoot;
}  // namespace velmora::engine::fs
