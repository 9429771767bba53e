#pragma once
// Runs of consecutive data clusters: how the FAT reader holds a file's data and the free space it
// looks at. Lists stay merged: a cluster that continues the last run extends it.
#include <cstdint>
#include <vector>

namespace velmora::engine::fs::fat {

struct ClusterRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;

    bool operator==(const ClusterRun&) const = default;
};

// Appends `count` clusters from `first`, extending the last run when they continue it.
inline void AppendClusters(std::vector<ClusterRun>& runs, std::uint32_t first, std::uint32_t count) {
    if (count == 0) return;
    if (!runs.empty() && static_cast<std::uint64_t>(runs.back().first) + runs.back().count == first &&
        static_cast<std::uint64_t>(runs.back().count) + count <= 0xFFFFFFFFull) {
        runs.back().count += count;
        return;
    }
    runs.push_back({first, count});
}

[[nodiscard]] inline std::uint64_t TotalClusters(const std::vector<ClusterRun>& runs) {
    std::uint64_t total = 0;
    for (const ClusterRun& run : runs) total += run.count;
    return total;
}

}  // namespace velmora::engine::fs::fat
