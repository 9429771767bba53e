#pragma once
// The NTFS boot sector: the checks that tell an NTFS volume from anything else and the geometry
// the reader works with. Boot-sector repair judges primary and backup copies with the same check.
#include <cstdint>

namespace velmora::engine::fs::ntfs {

struct NtfsBootParams {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t clusterSize = 0;
    std::uint64_t totalSectors = 0;
    std::uint64_t clusterCount = 0;
    std::uint64_t mftCluster = 0;
    std::uint64_t mftMirrCluster = 0;
    std::uint32_t fileRecordSize = 0;
    std::uint32_t indexRecordSize = 0;  // 0 when the field is out of range (not checked)
    std::uint64_t serial = 0;
};

// True for a valid NTFS boot sector; `params` is zeroed first and complete only on success.
[[nodiscard]] bool ParseNtfsBoot(const std::uint8_t* sector, std::uint64_t length, NtfsBootParams& params);

}  // namespace velmora::engine::fs::ntfs
