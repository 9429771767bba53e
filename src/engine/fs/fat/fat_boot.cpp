/*
 * Turns the first 512 bytes of a FAT volume into checked geometry values. ParseFatBoot fills a
 * local copy field by field, since later checks use earlier results: the sector counts give the
 * first data sector, that gives the cluster count, and that settles or bounds the FAT type. The
 * caller's struct is assigned only after the last check passes.
 */
#include "engine/fs/fat/fat_boot.h"

#include <algorithm>

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::fat {
namespace {

constexpr std::uint32_t kFat12MaxClusters = 4085;   // below this: FAT12
constexpr std::uint32_t kFat16MaxClusters = 65525;  // below this: FAT16
// The highest cluster number is then 0x0FFFFFF6, just below the FAT32 bad-cluster mark 0x0FFFFFF7.
constexpr std::uint32_t kFat32MaxClusters = 0x0FFFFFF5;

bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::uint64_t EntryBytes(std::uint8_t fatType, std::uint64_t clusterCount) {
    switch (fatType) {
        // With the two reserved entries this is 1.5 * (n + 2) rounded up: 3 clusters need 7.5
        // bytes, and (9 + 7) / 2 gives 8.
        case kFat12: return (3 * clusterCount + 7) / 2;  // 1.5 bytes per entry, a half byte counted whole
        case kFat16: return 2 * clusterCount + 4;
        default: return 4 * clusterCount + 8;
    }
}

void ReadExtendedSignature(ByteView bpb, std::uint64_t at, FatBootParams& p) {
    if (bpb.LoadU8(at) != 0x29) return;
    p.hasExtendedSignature = 1;
    p.volumeSerial = bpb.LoadU32Le(at + 1);
    // Reads the raw pointer, so at + 16 must stay within the 512 bytes, as it does for both
    // callers (38 and 66).
    std::copy_n(bpb.data + at + 5, p.volumeLabel.size(), p.volumeLabel.begin());
}

}  // namespace

std::uint64_t FatBootParams::FatEntryBytes() const { return EntryBytes(fatType, clusterCount); }

bool ParseFatBoot(const std::uint8_t* sector, std::uint64_t length, FatBootParams& params) {
    if (sector == nullptr || length < 512) return false;
    const ByteView bpb(sector, 512);
    if (bpb.LoadU8(510) != 0x55 || bpb.LoadU8(511) != 0xAA) return false;
    if (bpb.LoadU8(0) != 0xEB && bpb.LoadU8(0) != 0xE9) return false;

    FatBootParams p;
    p.bytesPerSector = bpb.LoadU16Le(11);
    if (p.bytesPerSector != 512 && p.bytesPerSector != 1024 && p.bytesPerSector != 2048 && p.bytesPerSector != 4096) {
        return false;
    }
    p.sectorsPerCluster = bpb.LoadU8(13);
    if (!IsPowerOfTwo(p.sectorsPerCluster) || p.sectorsPerCluster > 128) return false;
    p.clusterSize = p.bytesPerSector * p.sectorsPerCluster;
    p.reservedSectors = bpb.LoadU16Le(14);
    if (p.reservedSectors == 0) return false;
    p.fatCount = bpb.LoadU8(16);
    if (p.fatCount != 1 && p.fatCount != 2) return false;
    p.rootEntryCount = bpb.LoadU16Le(17);
    const std::uint32_t totalSectors16 = bpb.LoadU16Le(19);
    p.mediaDescriptor = bpb.LoadU8(21);
    if (p.mediaDescriptor != 0xF0 && p.mediaDescriptor < 0xF8) return false;
    const std::uint32_t sectorsPerFat16 = bpb.LoadU16Le(22);
    // A zero 16-bit field means the 32-bit one holds the value.
    p.sectorsPerFat = sectorsPerFat16 != 0 ? sectorsPerFat16 : bpb.LoadU32Le(36);
    p.totalSectors = totalSectors16 != 0 ? totalSectors16 : bpb.LoadU32Le(32);
    if (p.sectorsPerFat == 0 || p.totalSectors == 0) return false;

    p.rootDirSectors = (p.rootEntryCount * 32 + p.bytesPerSector - 1) / p.bytesPerSector;
    const std::uint64_t firstDataSector = p.FirstDataSector();
    // Must precede the unsigned subtraction below, which would wrap.
    if (p.totalSectors <= firstDataSector) return false;
    // A partial cluster at the end is dropped. With 2880 sectors, 1 reserved, two 9-sector FATs
    // and 224 root entries (14 sectors), data starts at 33, leaving 2847 one-sector clusters:
    // FAT12.
    const std::uint64_t clusters = (p.totalSectors - firstDataSector) / p.sectorsPerCluster;
    if (clusters == 0) return false;

    // FAT32 is recognised by its layout, not its cluster count, so a small volume is accepted and
    // only flagged.
    if (sectorsPerFat16 == 0 && p.rootEntryCount == 0) {
        p.fatType = kFat32;
        if (clusters > kFat32MaxClusters) return false;
        p.clusterCount = static_cast<std::uint32_t>(clusters);
        p.fat32FewClusters = p.clusterCount < kFat16MaxClusters ? 1 : 0;
        const std::uint8_t extFlags = bpb.LoadU8(40);
        if ((extFlags & 0x80) != 0) {
            p.fatsMirrored = 0;
            // A copy number outside fatCount falls back to copy 0.
            p.activeFat = (extFlags & 0x0F) < p.fatCount ? (extFlags & 0x0F) : 0;
        }
        p.rootCluster = bpb.LoadU32Le(44);
        // IsCluster reads clusterCount, so that must be set first.
        if (!p.IsCluster(p.rootCluster)) return false;
        p.fsInfoSector = bpb.LoadU16Le(48);
        p.backupBootSector = bpb.LoadU16Le(50);
        ReadExtendedSignature(bpb, 66, p);
    } else {
        if (clusters < kFat12MaxClusters) {
            p.fatType = kFat12;
        } else if (clusters < kFat16MaxClusters) {
            p.fatType = kFat16;
        } else {
            return false;
        }
        p.clusterCount = static_cast<std::uint32_t>(clusters);
        if (p.rootEntryCount == 0) return false;
        ReadExtendedSignature(bpb, 38, p);
    }

    // Each FAT copy must have room for an entry for every cluster.
    if (static_cast<std::uint64_t>(p.sectorsPerFat) * p.bytesPerSector < p.FatEntryBytes()) return false;
    params = p;
    return true;
}

}  // namespace velmora::engine::fs::fat
