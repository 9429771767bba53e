/*
 * Turns one 1024-byte superblock copy into a range-checked ExtSuperblock and answers which block
 * groups carry copies. Parsing reads the feature words first, since they decide which later fields
 * count, then the block size, which sets the limits for the group geometry. A checksum mismatch
 * does not fail the parse; it is recorded for the caller to judge. The CRC helpers continue a raw
 * CRC-32C register, and the parse leaves a seed from which other metadata checksums can start.
 */
#include "engine/fs/ext/ext_superblock.h"

#include <algorithm>
#include <string_view>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::fs::ext {

namespace {

bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// 1, then every power of `base` below `limit`; stops before the series would overflow.
bool IsPowerOf(std::uint64_t value, std::uint64_t base) {
    // Zero divides evenly without ever shrinking, so the loop below would not end.
    if (value == 0) return false;
    while (value % base == 0) value /= base;
    return value == 1;
}

void AddPowers(std::vector<std::uint64_t>& out, std::uint64_t base, std::uint64_t limit) {
    for (std::uint64_t p = base; p < limit; p *= base) {
        out.push_back(p);
        // Stops when another multiplication would wrap; a wrapped, small p could pass the limit
        // test again.
        if (p > ~std::uint64_t{0} / base) break;
    }
}

std::wstring DecodeLabel(ByteView view) {
    std::string raw;
    for (std::uint64_t i = 0; i < 16; ++i) {
        const std::uint8_t c = view.LoadU8(0x78 + i);
        // A label that uses all 16 bytes has no terminator, so the loop bound ends it instead.
        if (c == 0) break;
        raw.push_back(static_cast<char>(c));
    }
    return platform::Utf8ToWide(raw);
}

}  // namespace

std::uint64_t ExtSuperblock::GroupCount() const {
    if (blocksPerGroup == 0 || blocksCount <= firstDataBlock) return 0;
    const std::uint64_t span = blocksCount - firstDataBlock;
    // A partial last group counts: 20481 blocks with first block 1 and 8192 per group span 20480,
    // giving 3 groups.
    return span / blocksPerGroup + (span % blocksPerGroup != 0 ? 1 : 0);
}

std::uint64_t ExtSuperblock::InodeTableBlocks() const {
    const std::uint64_t bytes = std::uint64_t{inodesPerGroup} * inodeSize;
    const std::uint64_t block = BlockSize();
    return (bytes + block - 1) / block;
}

std::uint8_t ParseSuperblock(const std::uint8_t* buffer, std::uint64_t length, ExtSuperblock& out) {
    const ByteView view(buffer, length);
    if (view.length < kSuperblockBytes || view.LoadU16Le(0x38) != kExtMagic) return kNoSuperblock;
    ExtSuperblock sb;
    sb.compatFeatures = view.LoadU32Le(0x5C);
    sb.incompatFeatures = view.LoadU32Le(0x60);
    sb.roCompatFeatures = view.LoadU32Le(0x64);
    const bool is64 = sb.Incompat(feature::kIncompat64Bit);
    const bool bigalloc = sb.RoCompat(feature::kRoCompatBigAlloc);

    sb.logBlockSize = view.LoadU32Le(0x18);
    // Bounds the shift in BlockSize, so sizes run from 1 KiB to 64 KiB.
    if (sb.logBlockSize > 6) return kSuperblockInvalid;
    const std::uint64_t blockSize = sb.BlockSize();
    sb.logClusterSize = bigalloc ? view.LoadU32Le(0x1C) : sb.logBlockSize;
    if (bigalloc && (sb.logClusterSize < sb.logBlockSize || sb.logClusterSize > 21 ||
                     sb.logClusterSize - sb.logBlockSize > 16)) {
        return kSuperblockInvalid;
    }
    sb.firstDataBlock = view.LoadU32Le(0x14);
    // With 1 KiB blocks the superblock fills block 1 and groups count from there; bigalloc counts
    // from 0 regardless.
    const std::uint32_t wantFirst = (blockSize == 1024 && !bigalloc) ? 1 : 0;
    if (sb.firstDataBlock != wantFirst) return kSuperblockInvalid;

    sb.blocksCount = view.LoadU32Le(0x04);
    sb.freeBlocks = view.LoadU32Le(0x0C);
    if (is64) {
        sb.blocksCount |= std::uint64_t{view.LoadU32Le(0x150)} << 32;
        sb.freeBlocks |= std::uint64_t{view.LoadU32Le(0x158)} << 32;
    }
    // The ceiling keeps block number times block size within 64 bits even with 64 KiB blocks.
    if (sb.blocksCount <= sb.firstDataBlock || sb.blocksCount > 0x7FFFFFFFFFFFull) return kSuperblockInvalid;

    if (bigalloc) {
        sb.clustersPerGroup = view.LoadU32Le(0x24);
        // Shifted in 64 bits so that the test below sees an oversized result before it is
        // narrowed: 32768 clusters at shift 4 make 524288 blocks. One bitmap block has 8 *
        // blockSize bits, which caps the clusters of a group.
        const std::uint64_t blocks = std::uint64_t{sb.clustersPerGroup} << sb.ClusterShift();
        if (sb.clustersPerGroup == 0 || sb.clustersPerGroup > 8 * blockSize || blocks > 0xFFFFFFFFull) {
            return kSuperblockInvalid;
        }
        sb.blocksPerGroup = static_cast<std::uint32_t>(blocks);
    } else {
        sb.blocksPerGroup = view.LoadU32Le(0x20);
        if (sb.blocksPerGroup < 8 || sb.blocksPerGroup > 8 * blockSize) return kSuperblockInvalid;
        sb.clustersPerGroup = sb.blocksPerGroup;
    }
    sb.inodesPerGroup = view.LoadU32Le(0x28);
    if (sb.inodesPerGroup == 0 || sb.inodesPerGroup > 8 * blockSize) return kSuperblockInvalid;

    sb.revision = view.LoadU32Le(0x4C);
    if (sb.revision > 1) return kSuperblockInvalid;
    // Revision 0 keeps the defaults of 128-byte inodes and first ordinary inode 11.
    if (sb.revision == 1) {
        sb.firstInode = view.LoadU32Le(0x54);
        sb.inodeSize = view.LoadU16Le(0x58);
        if (sb.inodeSize < 128 || !IsPowerOfTwo(sb.inodeSize) || sb.inodeSize > blockSize || sb.firstInode < 3) {
            return kSuperblockInvalid;
        }
    }
    if (is64) {
        sb.descSize = view.LoadU16Le(0xFE);
        if (sb.descSize < 64 || sb.descSize > 1024 || !IsPowerOfTwo(sb.descSize)) return kSuperblockInvalid;
    }
    const std::uint64_t groups = sb.GroupCount();
    sb.inodesCount = view.LoadU32Le(0x00);
    if (groups < 1 || groups > 0xFFFFFFFFull || sb.inodesCount == 0) return kSuperblockInvalid;

    // An inode count too large for the groups is clamped rather than refused, with the product
    // taken in 64 bits.
    const std::uint64_t inodeCapacity = std::min<std::uint64_t>(std::uint64_t{sb.inodesPerGroup} * groups, 0xFFFFFFFFull);
    if (sb.inodesCount > inodeCapacity) sb.inodesCount = static_cast<std::uint32_t>(inodeCapacity);
    if (sb.firstInode >= sb.inodesCount) sb.firstInode = std::min<std::uint32_t>(sb.inodesCount, 11);

    sb.freeInodes = view.LoadU32Le(0x10);
    sb.blockGroupNumber = view.LoadU16Le(0x5A);
    sb.reservedGdtBlocks = view.LoadU16Le(0xCE);
    sb.minExtraInodeSize = view.LoadU16Le(0x15C);
    for (std::size_t i = 0; i < sb.uuid.size(); ++i) sb.uuid[i] = view.LoadU8(0x68 + i);
    sb.label = DecodeLabel(view);
    sb.journalInode = view.LoadU32Le(0xE0);
    sb.lastOrphan = view.LoadU32Le(0xE8);
    sb.firstMetaBg = view.LoadU32Le(0x104);
    sb.logGroupsPerFlex = view.LoadU8(0x174);
    sb.backupGroups = {view.LoadU32Le(0x24C), view.LoadU32Le(0x250)};

    sb.metadataChecksums = sb.RoCompat(feature::kRoCompatMetadataCsum) ? 1 : 0;
    if (sb.metadataChecksums) {
        // The checksum field is the last four bytes, so the sum covers the 0x3FC before it.
        // Without METADATA_CSUM the flag keeps its default of 1, and callers see no mismatch.
        sb.superblockChecksumOk = view.LoadU32Le(0x3FC) == Crc32cRaw(0xFFFFFFFFu, buffer, 0x3FC) ? 1 : 0;
        sb.checksumSeed = sb.Incompat(feature::kIncompatCsumSeed) ? view.LoadU32Le(0x270)
                                                                  : Crc32cRaw(0xFFFFFFFFu, sb.uuid.data(), 16);
    }
    // Reached only on success, so a failed parse leaves the caller's object untouched.
    out = std::move(sb);
    return kSuperblockValid;
}

std::vector<std::uint64_t> BackupGroups(const ExtSuperblock& sb, std::size_t max) {
    const std::uint64_t groups = sb.GroupCount();
    std::vector<std::uint64_t> out;
    if (sb.Compat(feature::kCompatSparseSuper2)) {
        for (std::uint32_t g : sb.backupGroups) {
            if (g != 0 && g < groups) out.push_back(g);
        }
    } else if (sb.RoCompat(feature::kRoCompatSparseSuper)) {
        // For 30 groups this yields 1, 3, 9, 27, 5, 25, 7, which is why the list is sorted
        // afterwards.
        if (groups >= 2) out.push_back(1);
        AddPowers(out, 3, groups);
        AddPowers(out, 5, groups);
        AddPowers(out, 7, groups);
    } else {
        for (std::uint64_t g = 1; g < groups && out.size() < max; ++g) out.push_back(g);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() > max) out.resize(max);
    return out;
}

bool HasSuperblock(const ExtSuperblock& sb, std::uint64_t group) {
    // Settled first, so a zero entry in backupGroups makes no difference to the comparison below.
    if (group == 0) return true;
    if (sb.Compat(feature::kCompatSparseSuper2)) {
        return group == sb.backupGroups[0] || group == sb.backupGroups[1];
    }
    if (sb.RoCompat(feature::kRoCompatSparseSuper)) {
        return group == 1 || IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
    }
    return true;
}

std::uint32_t Crc32cRaw(std::uint32_t r, const void* data, std::uint64_t length) {
    // Inverting on both sides converts between the raw register and the finished CRC value; a
    // start of 0xFFFFFFFF is passed on as 0.
    return ~core::Crc32c(data, length, ~r);
}

std::uint32_t Crc32cLe32(std::uint32_t r, std::uint32_t value) {
    // Spelled out low byte first so that the sum does not depend on the host's byte order.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return Crc32cRaw(r, bytes, 4);
}

}  // namespace velmora::engine::fs::ext
