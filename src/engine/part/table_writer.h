#pragma once
// Turns an arranged partition list into the bytes of a new MBR or GPT for one whole disk, as a
// write plan for the write gate. Writes nothing itself; refuses lists that cannot be written
// with an "engine.part.err." key. Only sectors whose content changes are planned, so rewriting
// the table a disk already holds gives a plan without items.
#include <optional>
#include <string>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/part/partition_table.h"
#include "engine/safety/write_plan.h"

namespace velmora::engine::part {

inline constexpr const char* kPurposeWriteMbr = "engine.part.write.mbr";
inline constexpr const char* kPurposeWriteGpt = "engine.part.write.gpt";

// Items sorted by offset; none (with `errorKey` set) when refused. Keeps no state; it only reads
// the device.
[[nodiscard]] std::optional<safety::WritePlan> PrepareTableWrite(io::BlockDevice& device, TableScheme scheme,
                                                                 const std::vector<PartitionEntry>& entries,
                                                                 std::string& errorKey);

bool BuildMbrWrite(io::BlockDevice& device, const std::vector<PartitionEntry>& entries, safety::WritePlan& plan,
                   std::string& errorKey);
bool BuildGptWrite(io::BlockDevice& device, const std::vector<PartitionEntry>& entries, safety::WritePlan& plan,
                   std::string& errorKey);

// Plans the sectors of `bytes` (whole sectors from `firstLba`) that differ from what the device
// holds, one item per run of changed sectors; sectors that cannot be read count as changed.
void AddChangedSectors(io::BlockDevice& device, std::uint32_t sectorSize, std::uint64_t firstLba,
                       const std::vector<std::uint8_t>& bytes, safety::WritePlan& plan);

}  // namespace velmora::engine::part
