#pragma once
// Run lists (mapping pairs) of non-resident attributes: where each range of virtual clusters
// lies on the volume, or that it is sparse.
#include <cstdint>
#include <vector>

namespace velmora::engine::fs::ntfs {

struct DataRun {
    std::uint64_t vcn = 0;
    std::uint64_t length = 0;  // clusters
    std::uint64_t lcn = 0;     // 0 for a sparse run
    bool sparse = false;

    bool operator==(const DataRun&) const = default;
};

// Limits the callers pass as `maxRuns`.
inline constexpr std::uint64_t kMaxAttributeListRuns = 4096;
inline constexpr std::uint64_t kMaxDataPieceRuns = 0x100000;
// Runs one stream keeps over all its pieces, neighbours that continue each other joined.
inline constexpr std::uint64_t kMaxStreamRuns = 0x400000;

// Appends the decoded runs to `runs`; true when the whole list was valid. Runs decoded before an
// error stay appended.
[[nodiscard]] bool DecodeMappingPairs(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t startVcn,
                                      std::vector<DataRun>& runs, std::uint64_t maxRuns);

}  // namespace velmora::engine::fs::ntfs
