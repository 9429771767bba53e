#pragma once
// Judging and shaping a partition list that is to be written as a new table. Issue indexes are
// positions in the list as given; entries marked not written take no part anywhere.
#include <cstdint>
#include <vector>

#include "engine/part/partition_table.h"

namespace velmora::engine::part {

// How an MBR holds a list: primaries in sector 0, logicals behind one extended partition.
struct MbrLayout {
    std::vector<std::int32_t> primaries;      // every status but logical, extended, not written
    std::vector<std::int32_t> logicals;       // sorted by start (stable)
    std::vector<std::int32_t> extraExtended;  // extended entries after the first
    std::int32_t firstExtended = -1;
    bool hasContainer = false;
    std::uint64_t containerStart = 0;
    std::uint64_t containerEnd = 0;  // the byte after it
};

[[nodiscard]] MbrLayout SplitMbrLayout(const std::vector<PartitionEntry>& entries, std::uint32_t sectorSize);

// The issues writing `entries` as a table of `scheme` (MBR or GPT) would meet; any other scheme
// gives none. An invalid sector size counts as 512.
[[nodiscard]] std::vector<PartitionIssue> CheckTableLayout(TableScheme scheme,
                                                           const std::vector<PartitionEntry>& entries,
                                                           std::uint64_t diskSize, std::uint32_t sectorSize);
// The same, under the name the pages use.
[[nodiscard]] std::vector<PartitionIssue> ValidateLayout(TableScheme scheme, const std::vector<PartitionEntry>& entries,
                                                         std::uint64_t diskSize, std::uint32_t sectorSize);

void CheckMbrLayout(const std::vector<PartitionEntry>& entries, std::uint64_t diskSize, std::uint32_t sectorSize,
                    std::vector<PartitionIssue>& issues);
void CheckGptLayout(const std::vector<PartitionEntry>& entries, std::uint64_t diskSize, std::uint32_t sectorSize,
                    std::vector<PartitionIssue>& issues);

// Drops extended entries and sorts by start; GPT: every written entry becomes a GPT entry; MBR:
// with more than four written entries the fourth and later become logical partitions inside one
// new extended partition.
[[nodiscard]] std::vector<PartitionEntry> ArrangeEntries(TableScheme scheme, std::vector<PartitionEntry> entries,
                                                         std::uint32_t sectorSize);

}  // namespace velmora::engine::part
