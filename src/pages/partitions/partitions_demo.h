#pragma once
// The partitions page's demo states: a fake USB stick (or a 1 TB disk whose partitions were
// formatted with 4,096-byte sectors) with a damaged table and the partitions a finished search
// would have found on it. The devices live in memory and read zeros; a write started from a demo
// state fails at the gate's commit, since no memory device can be opened for writing.
#include <memory>
#include <string_view>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/part/partition_search.h"
#include "engine/part/partition_table.h"

namespace velmora::pages::partitions {

class PartitionsPage;

struct PartitionsDemoData {
    std::shared_ptr<engine::io::BlockDevice> device;
    engine::part::PartitionTable table;
    std::vector<engine::part::FoundPartition> found;
};

// The stick: no readable table, an older FAT32 partition and the exFAT one that fills the disk.
[[nodiscard]] PartitionsDemoData MakePartitionsDemo();
// The 1 TB disk with two partitions formatted with 4,096-byte sectors; `mismatch` marks them as
// differing from the sectors the disk is read with.
[[nodiscard]] PartitionsDemoData MakeSectorSizeDemo(bool mismatch);
// The same device, reporting itself as the disk Windows runs from.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> AsSystemDisk(std::shared_ptr<engine::io::BlockDevice> device);

// Stages the named state on the page; false, with nothing changed, for any other name.
bool LoadPartitionsDemo(PartitionsPage& page, std::string_view scenario);

}  // namespace velmora::pages::partitions
