#pragma once
// Reads and judges a disk's partition table in one pass: no table, a volume over the whole disk,
// an MBR with its chain of extended boot records, or a GPT with its backup. Never fails as a
// whole: what could be read is returned, what was wrong with it comes back as issues.
#include "engine/io/block_device.h"
#include "engine/part/partition_table.h"

namespace velmora::engine::part {

// Entries sorted by start, each probed for its file system and label. Keeps no state; any
// thread. Reads at most one sector at 0, 128 extended boot records per extended partition, four
// GPT headers, two entry arrays of at most 4 MiB and 256 probe windows.
[[nodiscard]] PartitionTable ReadPartitionTable(io::BlockDevice& device);

}  // namespace velmora::engine::part
