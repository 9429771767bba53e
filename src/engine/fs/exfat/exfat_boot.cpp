/*
 * Turns the raw bytes of an exFAT boot sector into checked parameters and, separately, verifies
 * the checksum sector of a whole boot region. ParseExfatBoot tests the name before anything else,
 * so a foreign volume is told apart from a damaged exFAT one; the fields are decoded and their
 * geometry judged last. ExfatBootChecksumOk shares no state with it and takes the sector size from
 * its caller.
 */
#include "engine/fs/exfat/exfat_boot.h"

#include <cstring>

#include "core/checksums.h"
#include "engine/base/byte_view.h"

namespace velmora::engine::fs::exfat {
namespace {

constexpr std::uint64_t kMaxU64 = ~std::uint64_t{0};

ExfatBootParams Decode(const ByteView& v) {
    ExfatBootParams p;
    p.PartitionOffset = v.LoadU64Le(64);
    p.VolumeLength = v.LoadU64Le(72);
    p.FatOffset = v.LoadU32Le(80);
    p.FatLength = v.LoadU32Le(84);
    p.ClusterHeapOffset = v.LoadU32Le(88);
    p.ClusterCount = v.LoadU32Le(92);
    p.FirstClusterOfRootDirectory = v.LoadU32Le(96);
    p.VolumeSerialNumber = v.LoadU32Le(100);
    p.FileSystemRevision = v.LoadU16Le(104);
    p.VolumeFlags = v.LoadU16Le(106);
    p.BytesPerSectorShift = v.LoadU8(108);
    p.SectorsPerClusterShift = v.LoadU8(109);
    p.NumberOfFats = v.LoadU8(110);
    return p;
}

bool MustBeZeroIsZero(const ByteView& v) {
    for (std::uint64_t i = 11; i < 64; ++i) {
        if (v.LoadU8(i) != 0) return false;
    }
    return true;
}

// The geometry checks, in the order that decides which failure counts.
bool GeometryValid(const ExfatBootParams& p) {
    const unsigned sectorShift = p.BytesPerSectorShift;
    // Must come first: the lines below shift by this value and subtract it from 25, which would
    // wrap for a larger shift. The next check caps a cluster at 2^25 bytes, so 512-byte sectors
    // (shift 9) allow a cluster shift up to 16.
    if (sectorShift < 9 || sectorShift > 12) return false;
    if (p.SectorsPerClusterShift > 25 - sectorShift) return false;
    if (p.NumberOfFats != 1 && p.NumberOfFats != 2) return false;
    if ((p.FileSystemRevision >> 8) != 1) return false;
    if (p.VolumeLength < ((std::uint64_t{1} << 20) >> sectorShift)) return false;
    // Keeps the volume's size in bytes within 64 bits.
    if (p.VolumeLength > (kMaxU64 >> sectorShift)) return false;
    if (p.FatOffset < 24) return false;
    if (p.FatLength == 0) return false;
    const std::uint64_t fatsEnd = std::uint64_t{p.FatOffset} + std::uint64_t{p.NumberOfFats} * p.FatLength;
    if (p.ClusterHeapOffset < fatsEnd) return false;
    if (p.ClusterHeapOffset >= p.VolumeLength) return false;
    if (p.ClusterCount == 0 || p.ClusterCount > 0xFFFFFFF5u) return false;
    // The subtraction cannot wrap, since the heap was shown above to start before the volume's
    // end.
    if (p.ClusterCount > ((p.VolumeLength - p.ClusterHeapOffset) >> p.SectorsPerClusterShift)) return false;
    // A FAT entry takes 4 bytes, and two reserved entries precede the first cluster's: 1000
    // clusters need 4008 bytes, so 8 sectors of 512 pass and 7 do not.
    if ((std::uint64_t{p.FatLength} << sectorShift) < std::uint64_t{p.ClusterCount} * 4 + 8) return false;
    // Clusters are numbered from 2, so the last one is ClusterCount + 1.
    if (p.FirstClusterOfRootDirectory < 2 ||
        p.FirstClusterOfRootDirectory > std::uint64_t{p.ClusterCount} + 1) {
        return false;
    }
    return true;
}

}  // namespace

ExfatBootStatus ParseExfatBoot(const std::uint8_t* sector, std::uint64_t length, ExfatBootParams& out) {
    out = ExfatBootParams{};
    if (sector == nullptr || length < 512) return ExfatBootStatus::NotExfat;
    const ByteView v(sector, length);
    if (std::memcmp(sector + 3, "EXFAT   ", 8) != 0) return ExfatBootStatus::NotExfat;
    if (v.LoadU8(0) != 0xEB || v.LoadU8(1) != 0x76 || v.LoadU8(2) != 0x90) return ExfatBootStatus::Invalid;
    if (!MustBeZeroIsZero(v)) return ExfatBootStatus::Invalid;
    if (v.LoadU8(510) != 0x55 || v.LoadU8(511) != 0xAA) return ExfatBootStatus::Invalid;
    const ExfatBootParams params = Decode(v);
    if (!GeometryValid(params)) return ExfatBootStatus::Invalid;
    out = params;
    return ExfatBootStatus::Ok;
}

bool ExfatBootChecksumOk(const std::uint8_t* region, std::uint64_t length, std::uint32_t bytesPerSector) {
    if (region == nullptr || bytesPerSector < 512) return false;
    // Dividing the length, instead of multiplying the sector size by 12, leaves nothing to
    // overflow.
    if (length / 12 < bytesPerSector) return false;
    const std::uint32_t sum = core::ExfatBootChecksum(region, bytesPerSector);
    const ByteView checksumSector(region + 11ull * bytesPerSector, bytesPerSector);
    for (std::uint64_t i = 0; i + 4 <= bytesPerSector; i += 4) {
        if (checksumSector.LoadU32Le(i) != sum) return false;
    }
    return true;
}

}  // namespace velmora::engine::fs::exfat
