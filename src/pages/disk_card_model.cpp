/*
 * Turns one loaded disk or image into the texts, tags, rows and bar blocks of its card, and opens
 * the byte range of a chosen row. MakeDiskCardModel takes its rows from the partition table, from
 * the whole disk or from the listed volumes, depending on the table's scheme. All three ways end
 * in AddPartitionRow, which adds a row and its block together. The blocks are then sorted and
 * mixed with gaps, and segmentRows leads from a block back to its row. OpenPartitionSlice takes
 * that row index, so it needs the snapshot the model was made from.
 */
#include "pages/disk_card_model.h"

#include <algorithm>
#include <cwctype>
#include <numeric>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/base/guid_text.h"
#include "engine/io/slice_device.h"
#include "ui/formatters.h"

namespace velmora::pages {
namespace {

using engine::part::PartStatus;
using engine::part::TableScheme;
namespace fs = engine::fs;

constexpr wchar_t kJoin[] = L" \u00B7 ";
// Handed to FillGaps in sectors: 16384 for 512-byte sectors, 2048 for 4096-byte ones.
constexpr std::uint64_t kMinGapBytes = 8ull * 1024 * 1024;

// Compares one wchar_t at a time through towupper, so "ntfs" equals "NTFS"; strings of different
// length differ without a look at their characters.
bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    }
    return true;
}

std::wstring DiskText(std::uint32_t number) { return app::TrFormat("home.disk.number", {std::to_wstring(number)}); }

// The case numbers must stay in step with the values of BusKind. A null answer makes
// MakeDiskCardModel leave the bus out of the subtitle.
const wchar_t* BusName(engine::io::BusKind bus) {
    switch (static_cast<std::uint8_t>(bus)) {
        case 1: return L"ATA";
        case 2: return L"SATA";
        case 3: return L"SCSI";
        case 4: return L"SAS";
        case 5: return L"NVMe";
        case 6: return L"USB";
        case 7: return L"SD";
        case 8: return L"MMC";
        case 9: return L"Virtual";
        case 10: return L"RAID";
        case 11: return L"Other";
        default: return nullptr;
    }
}

// Takes a plain number because the caller passes either the scheme of a table that was read or the
// layout byte of the disk listing; both must use the same codes. An empty text drops the part from
// the subtitle.
std::wstring TableText(std::uint8_t scheme) {
    switch (scheme) {
        case 1: return app::Tr("home.table.none");
        case 2: return L"MBR";
        case 3: return L"GPT";
        default: return {};
    }
}

// The EFI test comes first because such a partition normally holds FAT32 and would otherwise get
// the common FAT colour. FAT versions share one colour, as do the ext versions and the two
// encrypted kinds; an unknown kind gets the default.
ui::ColorId SegmentColour(fs::FsKind kind, PartitionKind partition) {
    if (partition == PartitionKind::EfiSystem) return ui::ColorId::Chart5;
    switch (kind) {
        case fs::kFsNtfs: return ui::ColorId::Chart1;
        case fs::kFsFat12:
        case fs::kFsFat16:
        case fs::kFsFat32: return ui::ColorId::Chart2;
        case fs::kFsExFat: return ui::ColorId::Chart3;
        case fs::kFsExt2:
        case fs::kFsExt3:
        case fs::kFsExt4: return ui::ColorId::Chart4;
        case fs::kFsRefs: return ui::ColorId::Chart6;
        case fs::kFsBitLocker:
        case fs::kFsLuks: return ui::ColorId::Chart8;
        default: return ui::ColorId::Chart7;
    }
}

// Adds exactly one row and one block per call, so index i means the same partition in both vectors
// until FillGaps runs. sectorSize must not be 0. The row keeps its bytes while the block counts in
// sectors.
void AddPartitionRow(DiskCardModel& model, PartitionRow row, PartitionKind kind, std::uint64_t sectorSize) {
    ui::PartitionSegment segment;
    segment.start = row.start / sectorSize;
    // A partition shorter than a sector still gets a block: 300 bytes / 512 gives 0, raised to 1.
    segment.length = std::max<std::uint64_t>(row.length / sectorSize, 1);
    segment.color = SegmentColour(row.fsKind, kind);
    segment.label = row.name;
    segment.detail = app::FormatSize(row.length);
    std::wstring tooltip = row.name;
    if (!row.label.empty() && row.label != row.name) tooltip += kJoin + row.label;
    tooltip += L"\n" + ui::FormatSizeAndBytes(row.length);
    const std::uint64_t first = row.start / sectorSize;
    // The end in bytes saturates: a table entry may claim a range past 2^64.
    const std::uint64_t end = row.length > ~std::uint64_t{0} - row.start ? ~std::uint64_t{0} : row.start + row.length;
    std::uint64_t last = end / sectorSize;
    // The tooltip shows the last sector inclusively. Start 1048576 and length 1048576 at 512 bytes
    // give first 2048, end 4096 and so last 4095. A row shorter than a sector is not lowered:
    // start 512 and length 100 give first 1 and last 1, where lowering would put last before
    // first.
    if (row.length >= sectorSize && last > 0) --last;
    tooltip += L"\n" + app::TrFormat("home.part.sectors", {app::FormatCount(first), app::FormatCount(last)});
    segment.tooltip = std::move(tooltip);
    // MakeDiskCardModel tells partitions from gaps by this flag, so a partition's block must never
    // be hatched.
    segment.hatched = false;
    segment.selectable = true;
    // The row is moved last, since the block's label, detail and tooltip are built from it above.
    model.rows.push_back(std::move(row));
    model.segments.push_back(std::move(segment));
}

// Matches the exact start only; a volume that begins inside a partition is not found. The pointer
// leads into the snapshot's own list and is valid as long as that list is unchanged.
const engine::io::VolumeInfo* VolumeAt(const engine::io::DiskInfo& info, std::uint64_t offset) {
    for (const engine::io::VolumeInfo& volume : info.volumes) {
        if (volume.offset == offset) return &volume;
    }
    return nullptr;
}

void AddTableRows(DiskCardModel& model, const DiskSnapshot& snapshot, std::uint64_t sectorSize) {
    for (const engine::part::PartitionEntry& entry : snapshot.table.entries) {
        // An extended partition is a container around logical ones, so a block for it would lie
        // over theirs.
        if (entry.status == PartStatus::Extended || entry.status == PartStatus::NotWritten || entry.length == 0) continue;
        const PartitionKind kind = PartitionKindFromGuid(entry, snapshot.table.scheme);
        const engine::io::VolumeInfo* volume = VolumeAt(snapshot.info, entry.start);
        PartitionRow row;
        row.start = entry.start;
        row.length = entry.length;
        // The kind found for the table entry goes before the name reported for the volume, which
        // serves only when the entry's kind is unknown. The drive letter comes from the volume in
        // both cases, as the table has none.
        if (entry.fsKind != fs::kFsUnknown) {
            row.fsKind = entry.fsKind;
            row.driveLetter = volume != nullptr ? volume->driveLetter : 0;
        } else if (volume != nullptr) {
            row.fsKind = FsKindFromName(volume->fileSystem);
            row.driveLetter = volume->driveLetter;
        }
        // The label is the first one with text: the entry's label, the volume's label, then the
        // entry's name in the table.
        if (!entry.label.empty()) {
            row.label = entry.label;
        } else if (volume != nullptr && !volume->label.empty()) {
            row.label = volume->label;
        } else {
            row.label = entry.name;
        }
        row.name = PartitionKindLabel(row.driveLetter, row.fsKind, kind);
        // Without a label the partition's role fills in where the name may not show it: a recovery
        // partition with NTFS is named "NTFS", and an EFI partition with a letter "S: FAT32".
        // Where name and label come out equal, the tooltip shows the text once.
        if (row.label.empty()) {
            if (kind == PartitionKind::WindowsRecovery) {
                row.label = app::Tr("home.part.recovery");
            } else if (kind == PartitionKind::EfiSystem && row.name != app::Tr("home.part.efi")) {
                row.label = app::Tr("home.part.efi");
            }
        }
        AddPartitionRow(model, std::move(row), kind, sectorSize);
    }
}

// Serves when no usable table scheme is known. Volumes carry no partition type here, so the kind
// is Other and the name rests on letter and file system.
void AddVolumeRows(DiskCardModel& model, const DiskSnapshot& snapshot, std::uint64_t sectorSize) {
    for (const engine::io::VolumeInfo& volume : snapshot.info.volumes) {
        if (volume.length == 0) continue;
        PartitionRow row;
        row.start = volume.offset;
        row.length = volume.length;
        row.fsKind = FsKindFromName(volume.fileSystem);
        row.driveLetter = volume.driveLetter;
        row.label = volume.label;
        row.name = PartitionKindLabel(row.driveLetter, row.fsKind, PartitionKind::Other);
        AddPartitionRow(model, std::move(row), PartitionKind::Other, sectorSize);
    }
}

// One row over the full size, for a disk without partitions. The kind comes from the first table
// entry, or from a volume at offset 0 if the table is empty; the letter comes from that volume in
// either case.
void AddWholeDiskRow(DiskCardModel& model, const DiskSnapshot& snapshot, std::uint64_t sectorSize) {
    const engine::io::VolumeInfo* volume = VolumeAt(snapshot.info, 0);
    PartitionRow row;
    row.start = 0;
    row.length = snapshot.info.size;
    if (!snapshot.table.entries.empty()) {
        row.fsKind = snapshot.table.entries.front().fsKind;
    } else if (volume != nullptr) {
        row.fsKind = FsKindFromName(volume->fileSystem);
    }
    if (volume != nullptr) {
        row.driveLetter = volume->driveLetter;
        row.label = volume->label;
    }
    // The loader's own probe is the last resort. Its label is taken only along with its kind, and
    // does not replace a label the volume gave.
    if (row.fsKind == fs::kFsUnknown && snapshot.wholeFsKind != fs::kFsUnknown) {
        row.fsKind = snapshot.wholeFsKind;
        if (row.label.empty()) row.label = snapshot.wholeLabel;
    }
    row.name = PartitionKindLabel(row.driveLetter, row.fsKind, PartitionKind::Other);
    AddPartitionRow(model, std::move(row), PartitionKind::Other, sectorSize);
}

}  // namespace

fs::FsKind FsKindFromName(const std::wstring& name) {
    if (EqualsIgnoringCase(name, L"NTFS")) return fs::kFsNtfs;
    if (EqualsIgnoringCase(name, L"FAT32")) return fs::kFsFat32;
    // Windows reports FAT12 and FAT16 volumes alike as "FAT"; the FAT16 code stands for both.
    if (EqualsIgnoringCase(name, L"FAT")) return fs::kFsFat16;
    if (EqualsIgnoringCase(name, L"exFAT")) return fs::kFsExFat;
    if (EqualsIgnoringCase(name, L"ReFS")) return fs::kFsRefs;
    return fs::kFsUnknown;
}

// Outside GPT the type byte 0xEF is the one recognised role, and the other kinds need a GPT type
// GUID. The GUID is compared as text, so the constants must keep the form GuidToText writes;
// letter case does not matter.
PartitionKind PartitionKindFromGuid(const engine::part::PartitionEntry& entry, TableScheme scheme) {
    if (scheme != TableScheme::Gpt) return entry.mbrType == 0xEF ? PartitionKind::EfiSystem : PartitionKind::Other;
    const std::wstring text = engine::GuidToText(entry.typeGuid);
    if (EqualsIgnoringCase(text, L"C12A7328-F81F-11D2-BA4B-00A0C93EC93B")) return PartitionKind::EfiSystem;
    if (EqualsIgnoringCase(text, L"E3C9E316-0B5C-4DB8-817D-F92DF00215AE")) return PartitionKind::MicrosoftReserved;
    if (EqualsIgnoringCase(text, L"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC")) return PartitionKind::WindowsRecovery;
    return PartitionKind::Other;
}

// The order of the tests sets the name. An EFI partition without a letter and a reserved one get
// fixed texts whatever their file system. Otherwise letter and file system are joined: C and NTFS
// give "C: NTFS", D with an unknown kind gives "D:". With neither, the recovery or the unknown
// text is used, so the name does not depend on a known file system.
std::wstring PartitionKindLabel(wchar_t driveLetter, fs::FsKind fsKind, PartitionKind kind) {
    std::wstring text;
    if (driveLetter != 0) {
        text.push_back(driveLetter);
        text.push_back(L':');
    }
    if (kind == PartitionKind::EfiSystem && driveLetter == 0) return app::Tr("home.part.efi");
    if (kind == PartitionKind::MicrosoftReserved) return app::Tr("home.part.msr");
    if (fsKind != fs::kFsUnknown) {
        if (!text.empty()) text.push_back(L' ');
        const char* name = engine::io::FsKindName(fsKind);
        // Widens the name char by char, which is right for ASCII names only.
        text.append(name, name + std::char_traits<char>::length(name));
    }
    if (text.empty()) return app::Tr(kind == PartitionKind::WindowsRecovery ? "home.part.recovery" : "home.part.unknown");
    return text;
}

const char* TagText(DiskTag tag) {
    switch (tag) {
        case DiskTag::System: return "home.tag.system";
        case DiskTag::ReadOnly: return "home.tag.read_only";
        case DiskTag::Image: return "home.tag.image";
        case DiskTag::NoAccess: return "home.tag.no_access";
        case DiskTag::UnfinishedScan: return "home.tag.unfinished_scan";
        default: return "home.tag.virtual";
    }
}

DiskCardModel MakeDiskCardModel(const DiskSnapshot& snapshot) {
    const engine::io::DiskInfo& info = snapshot.info;
    DiskCardModel model;
    const std::wstring diskText = DiskText(info.number);
    std::vector<std::wstring> parts;
    if (snapshot.isImage) {
        if (!info.model.empty()) {
            model.title = info.model;
        } else {
            // The file name titles an image without a model text; a path that yields no file name
            // is shown whole.
            const std::wstring_view file = core::FileNamePart(info.devicePath);
            model.title = file.empty() ? info.devicePath : std::wstring(file);
        }
        model.icon = ui::IconId::Disc;
        parts.push_back(app::Tr("home.disk.image"));
    } else {
        model.title = info.model.empty() ? diskText : info.model;
        switch (info.busKind) {
            case engine::io::BusKind::Usb: model.icon = ui::IconId::Usb; break;
            case engine::io::BusKind::Sd:
            case engine::io::BusKind::Mmc: model.icon = ui::IconId::SdCard; break;
            default: model.icon = ui::IconId::Drive; break;
        }
        // The disk number moves to the subtitle only when the model holds the title, so it is not
        // shown twice.
        if (!info.model.empty()) parts.push_back(diskText);
        if (const wchar_t* bus = BusName(info.busKind)) parts.emplace_back(bus);
    }
    // The scheme read from the disk goes before the layout in the listing, which serves when no
    // table was read, as for a disk that could not be opened.
    const std::wstring table = TableText(snapshot.hasTable ? static_cast<std::uint8_t>(snapshot.table.scheme) : info.layout);
    if (!table.empty()) parts.push_back(table);
    parts.push_back(app::FormatSize(info.size));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) model.subtitle += kJoin;
        model.subtitle += parts[i];
    }

    if (info.isSystemDisk != 0) model.tags.push_back(DiskTag::System);
    // An image gets the Image tag and not the Virtual one, whatever isVirtual says.
    if (snapshot.isImage) {
        model.tags.push_back(DiskTag::Image);
    } else if (info.isVirtual != 0) {
        model.tags.push_back(DiskTag::Virtual);
    }
    if (info.isReadOnly != 0) model.tags.push_back(DiskTag::ReadOnly);
    if (!snapshot.device) model.tags.push_back(DiskTag::NoAccess);
    if (snapshot.hasSession) model.tags.push_back(DiskTag::UnfinishedScan);

    // The fallback keeps the divisions by sector size below, here and in AddPartitionRow, from
    // dividing by 0.
    const std::uint64_t sectorSize = info.sectorSize != 0 ? info.sectorSize : 512;
    const TableScheme scheme = snapshot.hasTable ? snapshot.table.scheme : TableScheme::None;
    // A disk whose table was not read counts as None and shows its listed volumes, as does a
    // whole-disk scheme with size 0.
    if (scheme == TableScheme::Mbr || scheme == TableScheme::Gpt) {
        AddTableRows(model, snapshot, sectorSize);
    } else if (scheme == TableScheme::WholeDisk && info.size > 0) {
        AddWholeDiskRow(model, snapshot, sectorSize);
    } else {
        AddVolumeRows(model, snapshot, sectorSize);
    }

    // Rows and blocks are made in step; FillGaps sorts the blocks stably by start, so the rows
    // sorted the same way meet their blocks in order among the gaps. A block's start cannot find
    // its row: a start past the disk's end is clipped to it, and two entries may share one.
    std::vector<std::int32_t> rowOrder(model.segments.size());
    std::iota(rowOrder.begin(), rowOrder.end(), 0);
    // Must run before the blocks are moved away. Starts 2048, 500 and 2048 give the order 1, 0, 2;
    // the stable sort keeps the two equal starts in row order.
    std::stable_sort(rowOrder.begin(), rowOrder.end(), [&model](std::int32_t a, std::int32_t b) {
        return model.segments[static_cast<std::size_t>(a)].start < model.segments[static_cast<std::size_t>(b)].start;
    });
    model.segments = ui::PartitionBar::FillGaps(info.size / sectorSize, std::move(model.segments),
                                                kMinGapBytes / sectorSize, sectorSize);
    std::size_t next = 0;
    // Each block that is not a gap takes the next row index. With the order 1, 0, 2 and the blocks
    // gap, 500, gap, 2048, 2048 the result is -1, 1, -1, 0, 2. The rows themselves keep the order
    // they were added in.
    for (const ui::PartitionSegment& segment : model.segments) {
        const bool partition = !segment.hatched && next < rowOrder.size();
        model.segmentRows.push_back(partition ? rowOrder[next++] : -1);
    }
    return model;
}

std::shared_ptr<engine::io::BlockDevice> OpenPartitionSlice(const DiskSnapshot& snapshot, const DiskCardModel& model,
                                                           int row) {
    if (!snapshot.device) return nullptr;
    // The -1 that segmentRows holds for a gap lands here too and yields the whole device.
    if (row < 0 || static_cast<std::size_t>(row) >= model.rows.size()) return snapshot.device;
    const PartitionRow& chosen = model.rows[static_cast<std::size_t>(row)];
    // The row's range goes to MakeSlice in bytes as the table or volume list gave it, not as the
    // clipped block shows it.
    return engine::io::MakeSlice(snapshot.device, chosen.start, chosen.length, chosen.name + kJoin + model.title);
}

}  // namespace velmora::pages
