#pragma once
// The ext2/3/4 superblock: decoding and validation of one 1024-byte copy, the groups that hold
// backup copies, and the CRC-32C convention of ext metadata checksums.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::fs::ext {

// Feature bits (ext4 numbering).
namespace feature {
inline constexpr std::uint32_t kCompatHasJournal = 0x4;
inline constexpr std::uint32_t kCompatSparseSuper2 = 0x200;

inline constexpr std::uint32_t kIncompatCompression = 0x1;
inline constexpr std::uint32_t kIncompatFiletype = 0x2;
inline constexpr std::uint32_t kIncompatJournalDev = 0x8;
inline constexpr std::uint32_t kIncompatMetaBg = 0x10;
inline constexpr std::uint32_t kIncompatExtents = 0x40;
inline constexpr std::uint32_t kIncompat64Bit = 0x80;
inline constexpr std::uint32_t kIncompatDirData = 0x1000;
inline constexpr std::uint32_t kIncompatCsumSeed = 0x2000;
inline constexpr std::uint32_t kIncompatLargeDir = 0x4000;
inline constexpr std::uint32_t kIncompatInlineData = 0x8000;
// Everything this reader knows how to read past.
inline constexpr std::uint32_t kIncompatKnown = 0x3E7D6;
// Layouts this reader cannot read at all.
inline constexpr std::uint32_t kIncompatRefused = kIncompatCompression | kIncompatJournalDev | kIncompatDirData;

inline constexpr std::uint32_t kRoCompatSparseSuper = 0x1;
inline constexpr std::uint32_t kRoCompatHugeFile = 0x8;
inline constexpr std::uint32_t kRoCompatGdtCsum = 0x10;
inline constexpr std::uint32_t kRoCompatBigAlloc = 0x200;
inline constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;
}  // namespace feature

inline constexpr std::uint16_t kExtMagic = 0xEF53;
inline constexpr std::uint32_t kSuperblockOffset = 1024;
inline constexpr std::uint32_t kSuperblockBytes = 1024;

struct ExtSuperblock {
    std::uint32_t inodesCount = 0;
    std::uint64_t blocksCount = 0;
    std::uint64_t freeBlocks = 0;
    std::uint32_t freeInodes = 0;
    std::uint32_t firstDataBlock = 0;
    std::uint32_t logBlockSize = 0;
    std::uint32_t logClusterSize = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t clustersPerGroup = 0;
    std::uint32_t inodesPerGroup = 0;
    std::uint32_t revision = 0;
    std::uint32_t firstInode = 11;
    std::uint16_t inodeSize = 128;
    std::uint16_t blockGroupNumber = 0;
    std::uint16_t descSize = 32;
    std::uint16_t reservedGdtBlocks = 0;
    std::uint16_t minExtraInodeSize = 0;
    std::uint32_t compatFeatures = 0;
    std::uint32_t incompatFeatures = 0;
    std::uint32_t roCompatFeatures = 0;
    std::array<std::uint8_t, 16> uuid{};
    std::wstring label;
    std::uint32_t journalInode = 0;
    std::uint32_t lastOrphan = 0;
    std::uint32_t firstMetaBg = 0;
    std::uint8_t logGroupsPerFlex = 0;
    std::array<std::uint32_t, 2> backupGroups{};
    std::uint32_t checksumSeed = 0;
    std::uint8_t metadataChecksums = 0;
    std::uint8_t superblockChecksumOk = 1;

    [[nodiscard]] std::uint32_t BlockSize() const { return 1024u << logBlockSize; }
    // Blocks per cluster as a shift (0 without BIGALLOC).
    [[nodiscard]] std::uint32_t ClusterShift() const { return logClusterSize - logBlockSize; }
    [[nodiscard]] std::uint64_t GroupCount() const;
    // The block holding the primary superblock (byte 1024): 1 with 1 KiB blocks, else 0. Not
    // firstDataBlock, which is 0 on a bigalloc volume with 1 KiB blocks.
    [[nodiscard]] std::uint64_t PrimarySuperblockBlock() const { return kSuperblockOffset / BlockSize(); }
    // Blocks of one group's inode table.
    [[nodiscard]] std::uint64_t InodeTableBlocks() const;
    [[nodiscard]] bool Compat(std::uint32_t bits) const { return (compatFeatures & bits) != 0; }
    [[nodiscard]] bool Incompat(std::uint32_t bits) const { return (incompatFeatures & bits) != 0; }
    [[nodiscard]] bool RoCompat(std::uint32_t bits) const { return (roCompatFeatures & bits) != 0; }
    // Group descriptors and inode tables carry checksums (GDT_CSUM or METADATA_CSUM).
    [[nodiscard]] bool GroupChecksums() const {
        return RoCompat(feature::kRoCompatGdtCsum | feature::kRoCompatMetadataCsum);
    }
};

enum : std::uint8_t { kNoSuperblock = 0, kSuperblockInvalid = 1, kSuperblockValid = 2 };

// 0: shorter than 1024 bytes or no magic; 1: magic present, values out of range; 2: valid.
[[nodiscard]] std::uint8_t ParseSuperblock(const std::uint8_t* buffer, std::uint64_t length, ExtSuperblock& out);

// Sorted groups other than 0 that hold a superblock copy, at most `max` of them.
[[nodiscard]] std::vector<std::uint64_t> BackupGroups(const ExtSuperblock& sb, std::size_t max);
[[nodiscard]] bool HasSuperblock(const ExtSuperblock& sb, std::uint64_t group);

// ext checksums keep the CRC-32C register without its final inversion and continue it from a
// seed; these continue register `r`.
[[nodiscard]] std::uint32_t Crc32cRaw(std::uint32_t r, const void* data, std::uint64_t length);
[[nodiscard]] std::uint32_t Crc32cLe32(std::uint32_t r, std::uint32_t value);

}  // namespace velmora::engine::fs::ext
