#pragma once
// The records the exFAT reader passes between its parts: where clusters lie, what an entry's
// Stream Extension says about its data, and the runs of clusters its data occupies.
#include <cstdint>
#include <vector>

#include "engine/fs/file_system.h"

namespace velmora::engine::fs::exfat {

// Where the cluster heap lies. Cluster numbers start at 2; every cluster number the reader keeps
// has passed IsCluster, so ClusterOffset cannot wrap (the boot checks bound the heap).
struct ExfatGeometry {
    std::uint64_t heapOffset = 0;  // ClusterHeapOffset in bytes
    std::uint32_t clusterBytes = 0;
    std::uint32_t clusterCount = 0;
    // The device's size: a volume larger than the disk or image holding it has no bytes past it.
    std::uint64_t deviceBytes = ~std::uint64_t{0};

    [[nodiscard]] bool IsCluster(std::uint64_t n) const { return n >= 2 && n <= std::uint64_t{clusterCount} + 1; }
    [[nodiscard]] std::uint64_t ClusterOffset(std::uint32_t n) const {
        return heapOffset + std::uint64_t{n - 2} * clusterBytes;
    }
    [[nodiscard]] std::uint64_t HeapBytes() const { return std::uint64_t{clusterCount} * clusterBytes; }
};

// What the reader keeps of every entry it reported, so that Open, Extents and Assess can serve it.
struct ExfatEntryInfo {
    FileId parent = kNoFileId;
    std::uint64_t dataLength = 0;
    std::uint64_t validLength = 0;  // ValidDataLength for files, DataLength for directories
    std::uint32_t firstCluster = 0;
    std::uint8_t flags = 0;  // GeneralSecondaryFlags
    std::uint8_t isDirectory = 0;
    std::uint8_t deleted = 0;
};

struct ClusterRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

struct ClusterChain {
    bool ok = false;
    std::vector<ClusterRun> runs;  // in file order
    std::uint64_t coveredClusters = 0;
    std::uint64_t neededClusters = 0;
    bool endOfChain = false;  // the FAT walk met the end-of-chain mark
    // The entry has a FAT chain that could not be used: the run from its first cluster is a guess
    // (for a live file, one that may hold someone else's data).
    bool guessed = false;
};

}  // namespace velmora::engine::fs::exfat
