#pragma once
// The repair page's free helpers: the partitions a disk source offers and the file system each
// suggests, finding a mounted volume's partition on its disk, reopening the disk or image a slice
// was cut from, deciding whose backup a listed backup is, refusing writes through a view read with
// another sector size, and the words for a file-system kind and a compared field. None keeps state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/repair/repair_analysis.h"
#include "engine/safety/backups_list.h"

namespace velmora::pages::repair {

struct PartitionChoice {
    std::uint32_t number = 0;  // 1-based place in the table, left-out entries counted
    std::uint64_t start = 0;   // bytes
    std::uint64_t length = 0;  // bytes
    std::uint8_t fsKind = 0;   // what the table reader's probe found; 0 none
    std::uint8_t mbrType = 0;
    std::wstring label;

    // The kind the analysis is asked for when the user leaves detection on: the probe's kind, else
    // what a FAT partition type promises; 0 (detect) otherwise. Type 0x07 is NTFS or exFAT alike,
    // so it is detected, never assumed.
    [[nodiscard]] std::uint8_t FsKind() const;
};

// The table's partitions worth repairing (extended containers, unwritten and empty entries left
// out). Never throws: an unreadable table gives an empty list.
[[nodiscard]] std::vector<PartitionChoice> ListPartitionChoices(engine::io::BlockDevice& disk);

// The partition of a volume opened by its volume path, as a slice of its physical disk: found by
// drive letter on the disk its number names in one listing, opened as listed. unsupported without a
// letter or disk number, not_found when that disk holds no such volume (the number may name another
// disk by now), the open's refusal when another disk has taken the listed one's place.
[[nodiscard]] engine::io::OpenResult OpenVolumeOnDisk(const engine::io::SourceInfo& source);

// Opens the disk or image file a slice was cut from; unsupported for any other parent.
[[nodiscard]] engine::io::OpenResult ReopenParent(const engine::io::SourceInfo& slice);

// An image id with the fields after its path left out ("image:<path>|"), its slice suffix kept:
// the size and time of an image file change with every write to it.
[[nodiscard]] std::string StableImageId(std::string_view id);

// True for a backup made of another device than `currentId` (sector-size view tags ignored; on
// an image file the changing fields of the ids ignored).
struct IsOtherDeviceBackup {
    bool onImage = false;
    std::string currentId;
    [[nodiscard]] bool operator()(const engine::safety::BackupInfo& backup) const;
};

// The backups of the volume, newest first; none for a volume without an id.
[[nodiscard]] std::vector<engine::safety::BackupInfo> BackupsOfVolume(const engine::io::SourceInfo& info);

// "engine.safety.reinterpreted" for a source read through a sector-size view ("#ss" and a digit
// in its id), whose writes would land elsewhere than shown; empty otherwise.
[[nodiscard]] std::string ReinterpretedViewError(const engine::io::SourceInfo& info);

// The display name of a file-system kind; "Not recognised" for 0.
[[nodiscard]] std::wstring FsKindText(std::uint8_t kind);

// The translated name of a compared field, its parameter filled in.
[[nodiscard]] std::wstring FieldLabel(const engine::repair::FieldRow& row);

// Whether the field's raw bytes differ between the two copies, which is what the hex view marks.
// The table row's `differs` may also be set where equal bytes mean different values (a record
// size counted in clusters of two different cluster sizes). A copy too short for the field
// differs; a missing copy does not.
[[nodiscard]] bool FieldBytesDiffer(const std::vector<std::uint8_t>& primary, const std::vector<std::uint8_t>& backup,
                                    const engine::repair::FieldRow& row);

// The text of one partition-box item.
[[nodiscard]] std::wstring PartitionItemText(const PartitionChoice& choice, std::uint32_t sectorSize);

}  // namespace velmora::pages::repair
