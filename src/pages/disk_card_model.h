#pragma once
// What a disk card or a picker row shows of one loaded disk or image: title, subtitle, icon,
// tags, one row per partition and the blocks of its partition bar. Texts are translated here, so
// the model is made on the UI thread and made again after a language change. Table entries come
// from the disk and are not trusted: lengths of 0, containers and entries beyond the disk give
// no row or a clipped block, never a failure.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/fs_kind.h"
#include "pages/disk_loader.h"
#include "ui/icons.h"
#include "ui/widgets/partition_bar.h"

namespace velmora::pages {

enum class DiskTag : std::uint8_t { System = 0, ReadOnly = 1, Virtual = 2, Image = 3, NoAccess = 4, UnfinishedScan = 5 };

enum class PartitionKind : std::uint8_t { Other = 0, EfiSystem = 1, MicrosoftReserved = 2, WindowsRecovery = 3 };

struct PartitionRow {
    std::uint64_t start = 0;   // bytes from the disk start
    std::uint64_t length = 0;  // bytes
    engine::fs::FsKind fsKind = engine::fs::kFsUnknown;
    wchar_t driveLetter = 0;
    std::wstring label;
    std::wstring name;  // "C: NTFS", "EFI system partition", ...
};

struct DiskCardModel {
    std::wstring title;
    std::wstring subtitle;  // parts joined by " · "
    ui::IconId icon = ui::IconId::Drive;
    std::vector<DiskTag> tags;
    std::vector<PartitionRow> rows;
    std::vector<ui::PartitionSegment> segments;  // sorted by start, gaps filled
    std::vector<std::int32_t> segmentRows;       // per segment its row, -1 for gaps
};

[[nodiscard]] DiskCardModel MakeDiskCardModel(const DiskSnapshot& snapshot);
// The language key of a tag; unknown values read as the virtual-disk tag.
[[nodiscard]] const char* TagText(DiskTag tag);
// The device for a chosen row: a slice over the partition, the whole device for any other index,
// null without a device.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> OpenPartitionSlice(const DiskSnapshot& snapshot,
                                                                         const DiskCardModel& model, int row);

[[nodiscard]] PartitionKind PartitionKindFromGuid(const engine::part::PartitionEntry& entry,
                                                  engine::part::TableScheme scheme);
[[nodiscard]] std::wstring PartitionKindLabel(wchar_t driveLetter, engine::fs::FsKind fsKind, PartitionKind kind);
// "NTFS", "FAT32", "FAT", "exFAT", "ReFS" (case ignored) as kind codes; anything else 0.
[[nodiscard]] engine::fs::FsKind FsKindFromName(const std::wstring& name);

}  // namespace velmora::pages
