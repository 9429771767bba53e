#pragma once
// A proposed partition list from the found partitions the user keeps: the most confident claim
// their space first; what cannot be written stays in the list, marked not written.
#include <cstdint>
#include <vector>

#include "engine/part/partition_search.h"
#include "engine/part/partition_table.h"

namespace velmora::engine::part {

// Arranged for `scheme` (MBR or GPT) by ArrangeEntries. Not written: a partition beyond the disk
// or of length 0, one that collides with a more confident one, and one outside the area the
// table leaves to partitions (before the first usable byte, or for GPT past the last usable LBA).
[[nodiscard]] std::vector<PartitionEntry> TableFromFound(TableScheme scheme, const std::vector<FoundPartition>& found,
                                                         std::uint64_t diskSize, std::uint32_t sectorSize);

}  // namespace velmora::engine::part
