#pragma once
// What a FAT volume left on the device when both boot sectors are lost: the two FAT copies (found
// by their first entries) give the reserved area and the FAT size, directory clusters (their "."
// and ".." entries) give the cluster size, the device size and the FAT capacity give the volume
// size, and for FAT32 the root directory cluster is searched. Every scan is bounded.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/repair/analyser.h"

namespace velmora::engine::repair {

inline constexpr std::uint8_t kGeometryFat12 = 0;
inline constexpr std::uint8_t kGeometryFat16 = 1;
inline constexpr std::uint8_t kGeometryFat32 = 2;

struct FatGeometry {
    std::uint8_t type = kGeometryFat32;
    std::uint32_t reserved = 0;  // the first FAT's sector
    std::uint32_t fatSize = 0;   // sectors per FAT
    std::uint32_t fatCount = 2;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t rootEntries = 0;  // FAT12/16
    std::uint32_t rootCluster = 0;  // FAT32
    std::uint64_t totalSectors = 0;
    std::uint8_t media = 0xF8;
    bool rootGuessed = false;  // the FAT32 root was assumed at cluster 2
    std::array<std::uint8_t, 11> label = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
    bool labelFound = false;
};

struct DirectoryHit {
    std::uint64_t sector = 0;
    std::uint32_t dotCluster = 0;     // the directory's own first cluster
    std::uint32_t dotDotCluster = 0;  // its parent's; 0 directly under the root
};

struct FatPair {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint32_t flags = 0;  // ClassifyFatHead of the first
    std::uint8_t media = 0;
};

// Whether a buffer of 32-byte entries reads as a FAT directory.
[[nodiscard]] bool LooksLikeDirectory(const std::uint8_t* bytes, std::uint64_t length);
// Two sectors below `sectorLimit` with the same content, both starting like a FAT.
[[nodiscard]] bool FindFatPair(Analyser& analyser, std::uint64_t sectorLimit, FatPair& pair);
[[nodiscard]] std::vector<DirectoryHit> FindDirectoryClusters(Analyser& analyser, std::uint64_t firstSector,
                                                              std::uint64_t endSector, bool fat32);
// Sectors per cluster most hits agree on (the smaller on a tie); 0 without a vote.
[[nodiscard]] std::uint32_t VoteClusterSize(const std::vector<DirectoryHit>& hits, std::uint64_t dataStart);
[[nodiscard]] bool FitClusterGeometry(Analyser& analyser, FatGeometry& geometry, std::uint64_t dataStart,
                                      const std::vector<DirectoryHit>& hits, bool allowSmallFat32);
// False only when cancelled.
[[nodiscard]] bool FindRootCluster(Analyser& analyser, FatGeometry& geometry, std::uint64_t dataStart,
                                   const std::vector<DirectoryHit>& hits);
[[nodiscard]] bool FindFatGeometry(Analyser& analyser, std::uint8_t kind, FatGeometry& geometry);

}  // namespace velmora::engine::repair
