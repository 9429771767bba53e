#pragma once
// The entry checks that reading a table and judging an edited list share.
#include <cstdint>
#include <vector>

#include "engine/part/partition_table.h"

namespace velmora::engine::part {

// Appends the issue unless the same pair is listed already.
void AddIssue(std::vector<PartitionIssue>& issues, IssueCode code, std::int32_t index);

// Bounds, alignment, bootable marks and overlaps of the entries; `entries` runs parallel to the
// list the issue indexes refer to, with null for entries to pass over. Entries marked not
// written take no part. An invalid sector size counts as 512.
void CheckEntries(TableScheme scheme, const std::vector<const PartitionEntry*>& entries, std::uint64_t diskSize,
                  std::uint32_t sectorSize, std::uint64_t firstUsable, std::uint64_t usableEnd,
                  std::vector<PartitionIssue>& issues);

// Both ranges have a length and each starts before the other ends.
[[nodiscard]] bool Intersects(const PartitionEntry& a, const PartitionEntry& b);

}  // namespace velmora::engine::part
