#pragma once
// The fake disks and writes with which the demo states stage the home page and the shared
// dialogs: three disks with volumes, tables and health data, each served by an in-memory device
// that reads zeros, and a partition-table write with its undo built by hand for the confirmation
// dialog. Nothing here opens, reads or writes a real disk, and the writes never reach the gate.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/io/disk/disk_info.h"
#include "engine/part/partition_table.h"
#include "engine/safety/write_plan.h"
#include "pages/disk_loader.h"

namespace velmora::pages {

// A device of the given size whose every read gives zeros (also past its end) and succeeds.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> MakeDemoDevice(engine::io::SourceInfo info, std::uint64_t size);

[[nodiscard]] DiskLoadResult MakeDemoDisks();
[[nodiscard]] DiskSnapshot MakeDemoSnapshot(engine::io::DiskInfo disk, std::vector<engine::part::PartitionEntry> entries,
                                            std::uint8_t scheme);
[[nodiscard]] engine::io::VolumeInfo MakeDemoVolume(wchar_t letter, std::uint64_t offset, std::uint64_t length,
                                                    const wchar_t* fileSystem, std::wstring label);
// A null type text leaves the type GUID zero.
[[nodiscard]] engine::part::PartitionEntry MakeDemoPartition(std::uint64_t start, std::uint64_t length,
                                                             std::uint8_t fsKind, std::wstring label,
                                                             std::uint8_t status, const wchar_t* typeGuid,
                                                             std::uint8_t mbrType);
// Sector 0 of the demo MBR write, with or without its two entries (type 0x07 and an extended one).
[[nodiscard]] std::vector<std::uint8_t> MakeDemoMbrSector(bool withEntries);
// The first boot record of the extended partition, with or without its one logical entry.
[[nodiscard]] std::vector<std::uint8_t> MakeDemoPlainMbrSector(bool withEntry);
[[nodiscard]] engine::safety::PreparedWrite MakeDemoMbrWrite();
[[nodiscard]] engine::safety::PreparedWrite MakeDemoUndoWrite();

}  // namespace velmora::pages
