/*
 * Gives the repair page its access to disks, partitions and backups, and the texts for them.
 * Partitions are listed from a disk's table, a volume is reopened as a slice of the disk beneath
 * it, and a slice's parent is opened again from what the slice remembers of it. Backups are
 * matched to a volume by comparing source ids, after the parts that may vary are removed. Failures
 * come back as error results or empty lists, so callers have to test for those.
 */
#include "pages/repair/repair_helpers.h"

#include <algorithm>
#include <cwctype>
#include <exception>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/text.h"
#include "engine/fs/fs_kind.h"
#include "engine/io/open_source.h"
#include "engine/io/slice_device.h"
#include "engine/repair/field_table.h"
#include "engine/part/table_reader.h"
#include "engine/safety/safety_config.h"
#include "pages/partitions/table_write.h"
#include "platform/unicode/utf.h"

namespace velmora::pages::repair {

using engine::ErrorCode;
using engine::io::OpenResult;
using engine::io::SourceInfo;
using engine::io::SourceKind;

namespace {

bool IsImageParent(std::uint32_t parentKind) {
    return parentKind == static_cast<std::uint32_t>(SourceKind::RawImage) ||
           parentKind == static_cast<std::uint32_t>(SourceKind::Vhd) ||
           parentKind == static_cast<std::uint32_t>(SourceKind::Vhdx);
}

}  // namespace

std::uint8_t PartitionChoice::FsKind() const {
    // What was detected on the partition wins; the type byte of the MBR is only a fallback. The
    // range test relies on the kinds from kFsNtfs to kFsExt4 being consecutive.
    if (fsKind >= engine::fs::kFsNtfs && fsKind <= engine::fs::kFsExt4) return fsKind;
    switch (mbrType) {
        case 0x01: case 0x04: case 0x06: case 0x0E: case 0x11: case 0x14: case 0x16: case 0x1E:
            return engine::fs::kFsFat16;
        case 0x0B: case 0x0C: case 0x1B: case 0x1C:
            return engine::fs::kFsFat32;
        // Type 0x07 also lands here, since NTFS and exFAT share it and the byte alone cannot tell
        // them apart.
        default:
            return 0;
    }
}

std::vector<PartitionChoice> ListPartitionChoices(engine::io::BlockDevice& disk) {
    std::vector<PartitionChoice> choices;
    try {
        const auto table = engine::part::ReadPartitionTable(disk);
        std::uint32_t number = 0;
        for (const auto& entry : table.entries) {
            // Counted before the filter, so skipped entries leave gaps and a number keeps naming
            // the same table entry. A data partition, an extended one and a further data partition
            // give the choices 1 and 3.
            ++number;
            if (entry.status == engine::part::PartStatus::Extended ||
                entry.status == engine::part::PartStatus::NotWritten || entry.length == 0) {
                continue;
            }
            choices.push_back({number, entry.start, entry.length, static_cast<std::uint8_t>(entry.fsKind),
                               entry.mbrType, entry.label});
        }
    } catch (const std::exception&) {
        // A table that fails halfway yields no choices rather than a partial list.
        choices.clear();
    }
    return choices;
}

OpenResult OpenVolumeOnDisk(const SourceInfo& source) {
    try {
        const bool parentVolume = source.parentKind == static_cast<std::uint32_t>(SourceKind::Volume);
        const std::wstring& path = parentVolume ? source.parentPath : source.path;
        wchar_t letter = 0;
        // Takes the first letter followed by a colon, so a path such as \\.\E: gives E. Writing
        // the bound as i + 1 keeps an empty path from wrapping around.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            if (std::iswalpha(path[i]) != 0 && path[i + 1] == L':') {
                letter = static_cast<wchar_t>(std::towupper(path[i]));
                break;
            }
        }
        if (letter == 0) return {nullptr, {ErrorCode::unsupported, 0}};
        // The parent's disk number goes first; the source's own number serves only when the parent
        // has none.
        const std::uint32_t number =
            source.parentDiskNumber != engine::io::kNoDiskNumber ? source.parentDiskNumber : source.diskNumber;
        if (number == engine::io::kNoDiskNumber) return {nullptr, {ErrorCode::unsupported, 0}};
        // The disk is the one its number names in the listing that shows the volume on it, opened as
        // that listing's disk: by the time of another listing the number may name another disk.
        const auto hasLetter = [letter](const engine::io::VolumeInfo& volume) {
            return static_cast<wchar_t>(std::towupper(volume.driveLetter)) == letter;
        };
        const partitions::VolumeOnDisk found =
            partitions::OpenDiskOfVolume(number, hasLetter, partitions::SystemDiskReopenCalls());
        if (!found.disk.device) return found.disk;
        // For a slice of a volume, its offset inside that volume is added to the volume's place on
        // the disk.
        const std::uint64_t offset = found.volume.offset + (parentVolume ? source.absoluteOffset : 0);
        std::wstring name = source.displayName.empty() ? std::wstring{letter, L':'} : source.displayName;
        return {engine::io::MakeSlice(found.disk.device, offset, found.volume.length, std::move(name)),
                engine::Result::Ok()};
    } catch (const std::exception&) {
        return {nullptr, {ErrorCode::internal, 0}};
    }
}

OpenResult ReopenParent(const SourceInfo& slice) {
    // The partitions page's reopen finds a disk again by its device path when numbers moved.
    SourceInfo parent;
    parent.kind = static_cast<SourceKind>(slice.parentKind <= 6 ? slice.parentKind : 6);
    parent.path = slice.parentPath;
    parent.diskNumber = slice.parentDiskNumber;
    // A disk needs its number and an image needs its path; any other parent, a volume included, is
    // reported as unsupported.
    if (parent.kind == SourceKind::Disk && parent.diskNumber != engine::io::kNoDiskNumber) {
        return partitions::ReopenSource(parent);
    }
    if (IsImageParent(slice.parentKind) && !slice.parentPath.empty()) return partitions::ReopenSource(parent);
    return {nullptr, {ErrorCode::unsupported, 0}};
}

// Cuts out what stands between the first bar and the @, and keeps the rest: "a|b@1+2" becomes
// "a|@1+2". An id with no bar before the @ is returned unchanged.
std::string StableImageId(std::string_view id) {
    const std::size_t at = id.find('@');
    // Without an @ the position is npos, and the head is the whole id.
    const std::string_view head = id.substr(0, at);
    const std::size_t bar = head.find('|');
    if (bar == std::string_view::npos) return std::string(id);
    std::string stable(head.substr(0, bar + 1));
    if (at != std::string_view::npos) stable += id.substr(at);
    return stable;
}

// True means the backup is to be dropped. For an image currentId must already be in the form
// StableImageId gives, as it is compared with an id reduced the same way; BackupsOfVolume sees to
// that.
bool IsOtherDeviceBackup::operator()(const engine::safety::BackupInfo& backup) const {
    std::string theirs = engine::safety::StripSectorSizeTag(backup.sourceId);
    if (onImage) theirs = StableImageId(theirs);
    return theirs != currentId;
}

std::vector<engine::safety::BackupInfo> BackupsOfVolume(const SourceInfo& info) {
    // An empty id identifies nothing, and would otherwise match any backup stored without a source
    // id.
    if (info.id.empty()) return {};
    const bool onImage = IsImageParent(info.parentKind) || IsImageParent(static_cast<std::uint32_t>(info.kind));
    const IsOtherDeviceBackup other{onImage, onImage ? StableImageId(info.id) : info.id};
    auto backups = engine::safety::ListBackups(engine::safety::GetSafetyConfig().backupsFolder, {});
    std::erase_if(backups, other);
    return backups;
}

std::string ReinterpretedViewError(const SourceInfo& info) {
    const std::string& id = info.id;
    // Only a digit right after the mark counts, so "#ss4096" is reported while "#ssd" is passed
    // over and the search goes on behind it. The result is a text key, or empty when the view is
    // not reinterpreted.
    for (std::size_t at = id.find("#ss"); at != std::string::npos; at = id.find("#ss", at + 1)) {
        if (at + 3 < id.size() && id[at + 3] >= '0' && id[at + 3] <= '9') return "engine.safety.reinterpreted";
    }
    return {};
}

std::wstring FsKindText(std::uint8_t kind) {
    if (kind == 0) return app::Tr("repair.fs.unknown");
    return platform::Utf8ToWide(engine::io::FsKindName(kind));
}

std::wstring FieldLabel(const engine::repair::FieldRow& row) {
    if (row.labelArg.empty()) return app::Tr(row.key);
    return core::FormatText(app::Tr(row.key), {row.labelArg});
}

std::wstring PartitionItemText(const PartitionChoice& choice, std::uint32_t sectorSize) {
    // Avoids a division by zero when the sector size is unknown. A start of 1048576 bytes is then
    // shown as sector 2048.
    const std::uint64_t s = sectorSize == 0 ? 512 : sectorSize;
    std::wstring name = FsKindText(choice.fsKind);
    if (!choice.label.empty()) name += L" \u201C" + choice.label + L"\u201D";
    return app::TrFormat("repair.part.item", {std::to_wstring(choice.number), name, app::FormatSize(choice.length),
                                              app::FormatCount(choice.start / s)});
}

bool FieldBytesDiffer(const std::vector<std::uint8_t>& primary, const std::vector<std::uint8_t>& backup,
                      const engine::repair::FieldRow& row) {
    using engine::repair::FieldTable;
    // Tested first because the comparison below reads row.length bytes from both buffers without
    // checking their ends.
    const bool inPrimary = FieldTable::Covers(primary, row.offset, row.length);
    const bool inBackup = FieldTable::Covers(backup, row.offset, row.length);
    if (inPrimary && inBackup)
        return !std::equal(primary.begin() + row.offset, primary.begin() + row.offset + row.length,
                           backup.begin() + row.offset);
    // A field that only one sector is long enough to hold counts as different. If either buffer is
    // empty there is nothing to compare with, and if neither holds the field there is no
    // difference to show.
    return (inPrimary || inBackup) && !primary.empty() && !backup.empty();
}

}  // namespace velmora::pages::repair
