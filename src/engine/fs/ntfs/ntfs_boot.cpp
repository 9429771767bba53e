/*
 * Accepts or rejects a sector as an NTFS boot sector and turns its fields into volume geometry.
 * The checks run in dependency order: the length guards the loads, the sector and cluster sizes
 * give the cluster count, and that count bounds the two MFT positions. Two helpers decode the
 * compact size bytes and return 0 for values they cannot use. The output is filled only after the
 * last check that can fail.
 */
#include "engine/fs/ntfs/ntfs_boot.h"

#include <bit>

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint32_t kMaxClusterSize = 0x200000;
// With the largest accepted sector, 4096 bytes, (2^52 - 1) * 2^12 is still below 2^64, so byte
// offsets on the volume fit in 64 bits.
constexpr std::uint64_t kMaxTotalSectors = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t kMaxClusterRecordBytes = 65536;

// Sectors per cluster, byte 13: a power of two up to 128, or 240-253 for 2^(256 - value).
std::uint32_t DecodeSectorsPerCluster(std::uint8_t value) {
    if (value >= 1 && value <= 128 && std::has_single_bit(value)) return value;
    // 244 gives 2^12 = 4096 sectors, exactly 2 MiB with 512-byte sectors; 243 gives twice that and
    // fails the caller's cluster size limit.
    if (value >= 240 && value <= 253) return std::uint32_t{1} << (256 - value);
    return 0;
}

// Clusters per file or index record (signed byte): positive counts clusters, -16..-8 gives
// 2^-v bytes; 0 when out of range.
std::uint64_t DecodeRecordSize(std::int8_t value, std::uint32_t clusterSize) {
    if (value > 0) {
        const std::uint64_t bytes = std::uint64_t(value) * clusterSize;
        return bytes <= kMaxClusterRecordBytes ? bytes : 0;
    }
    // For example, -10 gives 1024 bytes, whatever the cluster size.
    if (value >= -16 && value <= -8) return std::uint64_t{1} << (-value);
    return 0;
}

bool IsValidRecordSizeField(std::int8_t value) { return value > 0 || (value >= -16 && value <= -8); }

}  // namespace

bool ParseNtfsBoot(const std::uint8_t* sector, std::uint64_t length, NtfsBootParams& params) {
    params = {};
    const ByteView view(sector, length);
    if (view.length < 512) return false;
    if (view.LoadU8(510) != 0x55 || view.LoadU8(511) != 0xAA) return false;
    static constexpr std::uint8_t kOem[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    for (int i = 0; i < 8; ++i)
        if (view.LoadU8(3 + i) != kOem[i]) return false;
    // Fields only FAT uses are zero on NTFS.
    if (view.LoadU16Le(14) != 0 || view.LoadU8(16) != 0 || view.LoadU16Le(17) != 0 || view.LoadU16Le(19) != 0 ||
        view.LoadU16Le(22) != 0 || view.LoadU32Le(32) != 0)
        return false;

    const std::uint32_t bytesPerSector = view.LoadU16Le(11);
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096)
        return false;
    const std::uint32_t sectorsPerCluster = DecodeSectorsPerCluster(view.LoadU8(13));
    if (sectorsPerCluster == 0) return false;
    const std::uint64_t clusterSize = std::uint64_t(bytesPerSector) * sectorsPerCluster;
    if (clusterSize > kMaxClusterSize) return false;

    const std::uint64_t totalSectors = view.LoadU64Le(40);
    if (totalSectors == 0 || totalSectors > kMaxTotalSectors) return false;
    // Division drops a partial cluster at the end: 1003 sectors at 8 per cluster give 125. A
    // volume smaller than one cluster gives 0 and is refused.
    const std::uint64_t clusterCount = totalSectors / sectorsPerCluster;
    if (clusterCount == 0) return false;

    const std::uint64_t mftCluster = view.LoadU64Le(48);
    const std::uint64_t mftMirrCluster = view.LoadU64Le(56);
    if (mftCluster >= clusterCount || mftMirrCluster >= clusterCount) return false;

    const auto recordField = static_cast<std::int8_t>(view.LoadU8(64));
    if (!IsValidRecordSizeField(recordField)) return false;
    const std::uint64_t recordSize = DecodeRecordSize(recordField, static_cast<std::uint32_t>(clusterSize));
    // Catches what the field check lets through: -8 decodes to 256, an oversized cluster multiple
    // to 0, and three 4096-byte clusters to 12288, not a power of two.
    if (recordSize < 512 || !std::has_single_bit(recordSize)) return false;

    params.bytesPerSector = bytesPerSector;
    params.sectorsPerCluster = sectorsPerCluster;
    params.clusterSize = static_cast<std::uint32_t>(clusterSize);
    params.totalSectors = totalSectors;
    params.clusterCount = clusterCount;
    params.mftCluster = mftCluster;
    params.mftMirrCluster = mftMirrCluster;
    params.fileRecordSize = static_cast<std::uint32_t>(recordSize);
    params.indexRecordSize = static_cast<std::uint32_t>(
        DecodeRecordSize(static_cast<std::int8_t>(view.LoadU8(68)), static_cast<std::uint32_t>(clusterSize)));
    params.serial = view.LoadU64Le(72);
    return true;
}

}  // namespace velmora::engine::fs::ntfs
