// Listing backups, the purpose rules of an undo, and the preparation of an undo.
#include "engine/safety/backups_list.h"

#include <algorithm>
#include <new>

#include "core/path.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/safety/backup_file.h"
#include "engine/safety/gate_io.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/target_disks.h"
#include "engine/safety/write_gate.h"
#include "platform/folders.h"
#include "platform/local_path.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety {
namespace {

namespace err = platform::win32err;
using io::SourceKind;

// The purpose given to the plan of an undo. The purpose of the original write travels separately,
// in UndoSource.
constexpr std::string_view kUndoPurpose = "engine.safety.undo";
// Must stay in lower case, because HasBackupExtension lowers the name before it compares.
constexpr std::wstring_view kBackupExtension = L".vxbak";
constexpr std::uint64_t kGptEntryArrayBytes = 16384;

bool HasBackupExtension(std::wstring_view name) {
    if (name.size() < kBackupExtension.size()) return false;
    return core::ToLowerInvariant(name.substr(name.size() - kBackupExtension.size())) == kBackupExtension;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused, so a suffix such as "@+5" is not taken for a slice by WholeDiskId.
bool IsDigits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit); }

// The disk-test operations write what the program's own operations would, and are judged so.
std::string_view EffectivePurpose(const BackupRecord& record) {
    // Files of version 1 carry no base purpose, so their purpose is judged directly.
    const std::string_view purpose = record.basePurpose.empty() ? record.purpose : record.basePurpose;
    if (purpose == "disktest.table.wipe_mbr") return "engine.part.write.mbr";
    if (purpose == "disktest.table.wipe_gpt") return "engine.part.write.gpt";
    if (purpose == "disktest.boot.zero_primary" || purpose == "disktest.boot.zero_both") {
        // Zeroed boot sectors thus fall under the rule of at most two items of exactly one sector.
        return "engine.repair.purpose.ntfs_restore";
    }
    return purpose;
}

bool IsOneOf(std::string_view purpose, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), purpose) != names.end();
}

// Whole-backup and per-item rules of one purpose; s, n, d: sector size, device size, offset.
struct PurposeRule {
    std::uint64_t s;
    std::uint64_t n;
    std::uint64_t d;
    // A reference, so a rule must not outlive the record it was made from.
    const std::vector<BackupItem>& items;

    // Compares by subtraction because offset plus length could wrap: an offset of 2^64 - 512 with
    // a length of 1024 would add up to 512 and seem to lie inside.
    [[nodiscard]] bool Inside(const BackupItem& item) const {
        const std::uint64_t length = item.oldBytes.size();
        return length != 0 && item.offset <= n && length <= n - item.offset;
    }
    template <typename Test>
    [[nodiscard]] bool Every(Test&& test) const {
        // Inside runs before `test`, so a test may call End without risking a wrapped sum. An
        // empty list would pass, which is why PurposeMatches refuses one beforehand.
        return std::all_of(items.begin(), items.end(), [&](const BackupItem& item) { return Inside(item) && test(item); });
    }
    [[nodiscard]] std::uint64_t End(const BackupItem& item) const { return item.offset + item.oldBytes.size(); }
};

// A plain (not a long-path) absolute form of an image path for comparing two of them.
std::wstring ComparablePath(const std::wstring& path) {
    const std::wstring plain = core::StripLongPathPrefix(path);
    std::wstring full = platform::FullPathName(plain);
    // When no full path can be formed, the text without its prefix is compared instead.
    return full.empty() ? plain : full;
}

bool IsImageKind(SourceKind kind) {
    return kind == SourceKind::RawImage || kind == SourceKind::Vhd || kind == SourceKind::Vhdx;
}

// "disk:model|serial|size", possibly with slice suffixes "@offset+length": the serial is empty.
bool IsDiskIdWithoutSerial(std::string_view id) {
    // Slice suffixes are removed from the right, then the last two bars are compared.
    // "disk:M||100@0+50" becomes "disk:M||100", whose bars touch, so the serial is empty;
    // "disk:M|S|100" has one.
    if (!id.starts_with("disk:")) return false;
    for (;;) {
        const std::size_t at = id.rfind('@');
        if (at == std::string_view::npos) break;
        const std::string_view suffix = id.substr(at + 1);
        const std::size_t plus = suffix.find('+');
        const bool slice = plus != std::string_view::npos && plus > 0 && plus + 1 < suffix.size() &&
                           std::all_of(suffix.begin(), suffix.begin() + static_cast<std::ptrdiff_t>(plus), IsDigit) &&
                           std::all_of(suffix.begin() + static_cast<std::ptrdiff_t>(plus) + 1, suffix.end(), IsDigit);
        // An "@" without digits on both sides of a "+" is part of the id itself, so stripping
        // stops there.
        if (!slice) break;
        id = id.substr(0, at);
    }
    const std::size_t sizeBar = id.rfind('|');
    if (sizeBar == std::string_view::npos || sizeBar == 0) return false;
    // Searching from the right keeps a bar inside the model text from being taken for the one
    // before the serial.
    const std::size_t serialBar = id.rfind('|', sizeBar - 1);
    return serialBar != std::string_view::npos && serialBar + 1 == sizeBar;
}

// A range a write left half done (it stopped, and putting the old bytes back failed too): every
// sector holds the write's bytes or the old ones, and some sector holds the write's bytes where
// they differ from the old: the write reached this device.
bool HoldsPartOfTheWrite(const BackupItem& item, const std::vector<std::uint8_t>& now, std::uint32_t sectorSize) {
    // The zero test has to come before the division. The size tests guarantee that each digest has
    // a full sector in both buffers, which the pointer arithmetic below depends on.
    if (sectorSize == 0 || item.sectorDigests.empty() || now.size() != item.oldBytes.size() ||
        now.size() / sectorSize != item.sectorDigests.size() || now.size() % sectorSize != 0) {
        return false;
    }
    bool landed = false;
    for (std::size_t k = 0; k < item.sectorDigests.size(); ++k) {
        const std::uint8_t* sector = now.data() + k * sectorSize;
        const bool old = std::equal(sector, sector + sectorSize, item.oldBytes.begin() + static_cast<std::ptrdiff_t>(k * sectorSize));
        Sha256Bytes digest{};
        // A digest that cannot be computed counts as no match, so a sector that is not the old one
        // either makes the whole range fail.
        const bool fresh = Sha256(sector, sectorSize, digest.data()) && digest == item.sectorDigests[k];
        if (!old && !fresh) return false;
        // A sector where new and old bytes are equal proves nothing and does not count. Sectors
        // new, old, old give true; old, old, old give false; one foreign sector gives false at
        // once.
        if (fresh && !old) landed = true;
    }
    return landed;
}

// Whether the device still shows some of what the write put there.
bool ShowsTheWrite(const PreparedWrite& prepared, const BackupRecord& record) {
    if (std::any_of(prepared.undoStates.begin(), prepared.undoStates.end(),
                    [](std::uint8_t s) { return s == kUndoUnchangedSinceWrite; })) {
        return true;
    }
    // Item and current contents are paired by index, which relies on DoPrepareUndo adding the
    // plan's items in the order of the record.
    for (std::size_t i = 0; i < record.items.size() && i < prepared.oldContents.size(); ++i) {
        if (HoldsPartOfTheWrite(record.items[i], prepared.oldContents[i], record.sectorSize)) return true;
    }
    return false;
}

// The checks run from the file to the device: folder, contents, purpose, identity, position and
// geometry. The plan is built after they have passed. An early return leaves the reason in
// `result`.
std::optional<PreparedWrite> DoPrepareUndo(GateIo& gateIo, io::BlockDevice& device, const std::wstring& path,
                                           Result& result) {
    const SafetyConfig config = GetSafetyConfig();
    // Tested before the file is opened, so a path outside the configured folder is not read at
    // all.
    if (!IsInBackupsFolder(path, config.backupsFolder)) {
        result = Result{ErrorCode::access_denied, kDetailUntrustedBackup};
        return std::nullopt;
    }
    BackupRecord record;
    result = ReadBackupFile(path, record);
    if (!result.ok()) return std::nullopt;
    if (!record.PurposeMatches()) {
        result = Result{ErrorCode::unsupported, kDetailUndoOutsidePurpose};
        return std::nullopt;
    }
    const io::SourceInfo& info = device.Info();
    // The tag is removed so that the id can match a device whose own id does not carry it.
    const std::string base = StripSectorSizeTag(record.sourceId);
    const Result otherDevice{ErrorCode::unsupported, 0};
    // Identities that cannot tell two devices apart: an image known only by its path, a disk
    // that reports no serial number.
    bool weakIdentity = IsDiskIdWithoutSerial(base);
    if (base != info.id) {
        const SourceRoot root = RootOf(info);
        // A differing id is accepted for image files alone, and then both sides must name the same
        // path. An empty recorded path is refused instead of being compared.
        const bool sameFile = IsImageKind(static_cast<SourceKind>(record.rootKind)) && IsImageKind(root.kind) &&
                              !record.rootPath.empty() &&
                              core::SamePathText(ComparablePath(record.rootPath), ComparablePath(root.path));
        if (!sameFile) {
            result = otherDevice;
            return std::nullopt;
        }
        // The same path may by now hold another image, so the contents have to confirm the match.
        weakIdentity = true;
    }
    // Another slice of the same disk starts elsewhere, and the stored item offsets would point at
    // the wrong sectors there.
    if (info.absoluteOffset != record.deviceOffset) {
        result = otherDevice;
        return std::nullopt;
    }
    // Equality with the recorded id means that no tag was stripped; size and sector size must then
    // match exactly. An id that carried a tag skips this comparison.
    if (base == record.sourceId && (device.Size() != record.deviceSize || device.SectorSize() != record.sectorSize)) {
        result = otherDevice;
        return std::nullopt;
    }
    WritePlan plan;
    plan.purpose = std::string(kUndoPurpose);
    for (const BackupItem& item : record.items) plan.items.push_back(WriteItem{item.offset, item.oldBytes});
    UndoSource undo{record.basePurpose.empty() ? record.purpose : record.basePurpose, record.created, record.items, {}};
    // Unless one range holds what the write put there, nothing shows this is its device.
    if (weakIdentity) {
        // The lambda refers to the local `record`, so it may be called only while DoPrepare below
        // is running.
        undo.showsTheWrite = [&record](const PreparedWrite& prepared) { return ShowsTheWrite(prepared, record); };
    }
    return WriteGate::DoPrepare(gateIo, device, plan, result, &undo);
}

}  // namespace

// Decides by purpose how many ranges a backup may restore, how long they are and where they lie.
// The answer rests on the record alone; that the device is the right one is settled separately in
// DoPrepareUndo.
bool BackupRecord::PurposeMatches() const {
    const std::string_view purpose = EffectivePurpose(*this);
    // A zero sector size has to be refused here, because the rules below divide by it.
    if (items.empty() || sectorSize == 0 || deviceSize == 0) return false;
    const PurposeRule rule{sectorSize, deviceSize, deviceOffset, items};
    const std::uint64_t s = rule.s;
    const std::uint64_t n = rule.n;
    if (purpose == "engine.part.write.mbr") {
        // Requires a backup of a device that starts at offset 0. With 512-byte sectors an item may
        // hold up to 2048 bytes; its position is free within the device.
        return rule.d == 0 && rule.Every([&](const BackupItem& i) { return i.oldBytes.size() <= 4 * s; });
    }
    if (purpose == "engine.part.write.gpt") {
        // The entry array as the table writer lays it out: 16,384 bytes in whole sectors. The
        // backup copy ends at the last whole sector: an image may end in a part of one.
        const std::uint64_t array = (kGptEntryArrayBytes + s - 1) / s * s;
        const std::uint64_t whole = n / s * s;
        return rule.d == 0 && rule.Every([&](const BackupItem& i) {
                   // With 512-byte sectors the front area ends at 17,408. For a device of
                   // 1,000,100 bytes `whole` is 999,936 and the rear area starts at 983,040. The
                   // first comparison with `whole` keeps the subtraction from wrapping on a tiny
                   // device.
                   return rule.End(i) <= 2 * s + array || (whole >= s + array && i.offset >= whole - (s + array));
               });
    }
    if (IsOneOf(purpose, {"engine.repair.purpose.ntfs_restore", "engine.repair.purpose.ntfs_copy_to_backup",
                          "engine.repair.purpose.ntfs_rebuild"})) {
        // Exact equality with the sector size, so neither part of a sector nor a longer range
        // passes.
        return items.size() <= 2 && rule.Every([&](const BackupItem& i) { return i.oldBytes.size() == s; });
    }
    if (IsOneOf(purpose, {"engine.repair.purpose.ntfs_mft_from_mirror", "engine.repair.purpose.ntfs_mirror_from_mft"})) {
        std::uint64_t total = 0;
        for (const BackupItem& item : items) total += item.oldBytes.size();
        // The byte limit is shared by the items together: eight of 8 KiB just reach it.
        return items.size() <= 8 && total <= 65536;
    }
    if (IsOneOf(purpose, {"engine.repair.purpose.exfat_restore", "engine.repair.purpose.exfat_copy_to_backup",
                          "engine.repair.purpose.exfat_checksum"})) {
        // Limits the end of an item, not its length, so everything restored lies in the first 24
        // sectors, 12,288 bytes with 512-byte sectors.
        return rule.Every([&](const BackupItem& i) { return rule.End(i) <= 24 * s; });
    }
    if (IsOneOf(purpose, {"engine.repair.purpose.fat_restore", "engine.repair.purpose.fat_copy_to_backup",
                          "engine.repair.purpose.fat_rebuild"})) {
        return items.size() <= 8 && rule.Every([&](const BackupItem& i) {
                   // With 512-byte sectors an item may hold 8,192 bytes and must end at or before
                   // 33,553,920.
                   return i.oldBytes.size() <= 16 * s && rule.End(i) <= 65535 * s;
               });
    }
    // An unknown purpose is refused, so a new kind of write needs a rule above before its backups
    // can be undone.
    return false;
}

// Removes "#ss" together with the digits after it, wherever it occurs: "disk:M|S|100#ss4096@0+50"
// becomes "disk:M|S|100@0+50". Without a digit behind it the text is kept.
std::string StripSectorSizeTag(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        if (id.substr(i, 3) == "#ss" && i + 3 < id.size() && IsDigit(id[i + 3])) {
            i += 3;
            while (i < id.size() && IsDigit(id[i])) ++i;
            continue;
        }
        out += id[i++];
    }
    return out;
}

// Reduces the id of a slice, even a nested one, to that of its disk:
// "disk:M|S|100#ss512@1048576+4096" gives "disk:M|S|100". An id that does not start with "disk:"
// gives an empty string.
std::string WholeDiskId(std::string_view id) {
    std::string whole = StripSectorSizeTag(id);
    if (!whole.starts_with("disk:")) return {};
    for (;;) {
        const std::size_t at = whole.rfind('@');
        if (at == std::string::npos) break;
        const std::string_view range = std::string_view(whole).substr(at + 1);
        const std::size_t plus = range.find('+');
        const bool slice = plus != std::string_view::npos && IsDigits(range.substr(0, plus)) &&
                           IsDigits(range.substr(plus + 1));
        if (!slice) break;
        whole.resize(at);
    }
    return whole;
}

// Entries that cannot be read or verified are left out without an error. A folder that is not
// secure or cannot be listed gives an empty list, so the result alone does not tell that from a
// folder without backups.
std::vector<BackupInfo> ListBackups(const std::wstring& folder, std::string_view filter) {
    std::vector<BackupInfo> list;
    try {
        if (folder.empty() || !core::IsSecureDirectory(folder)) return list;
        std::vector<platform::DirectoryEntry> entries;
        if (platform::ListDirectory(folder, entries) != err::kSuccess) return list;
        for (const platform::DirectoryEntry& entry : entries) {
            if (entry.directory || entry.reparsePoint || !HasBackupExtension(entry.name)) continue;
            const std::wstring path = core::JoinPath(folder, entry.name);
            BackupRecord header;
            // The header is read first because it is small: files that the filter rejects are not
            // read in full.
            if (!ReadBackupHeader(path, header)) continue;
            if (!filter.empty() && header.sourceId != filter) continue;
            BackupRecord whole;
            // Checks the trailing digest and the items, which the header check does not cover, so
            // a listed backup was intact when it was read.
            if (!ReadBackupFile(path, whole).ok()) continue;
            list.push_back(BackupInfo{path, header.sourceId, header.purpose, header.created, header.itemCount,
                                      header.itemBytes});
        }
        std::sort(list.begin(), list.end(), [](const BackupInfo& a, const BackupInfo& b) {
            // Compared as signed values, newest first; a time of 2^63 or more turns negative and
            // sorts last.
            const auto ta = static_cast<std::int64_t>(a.created);
            const auto tb = static_cast<std::int64_t>(b.created);
            if (ta != tb) return ta > tb;
            // The arguments are swapped, so equal times sort by path in descending order:
            // "b.vxbak" comes before "a.vxbak". This tie-break keeps the order independent of how
            // the folder was enumerated.
            return std::lexicographical_compare(b.path.begin(), b.path.end(), a.path.begin(), a.path.end(),
                                                [](wchar_t x, wchar_t y) {
                                                    return static_cast<std::uint16_t>(x) < static_cast<std::uint16_t>(y);
                                                });
        });
        return list;
    } catch (...) {
        // A list that was partly filled is dropped as a whole.
        return {};
    }
}

std::optional<PreparedWrite> WriteGate::PrepareUndo(io::BlockDevice& device, const std::wstring& backupPath,
                                                    Result& result) {
    return PrepareUndo(SystemGateIo(), device, backupPath, result);
}

std::optional<PreparedWrite> WriteGate::PrepareUndo(GateIo& gateIo, io::BlockDevice& device,
                                                    const std::wstring& backupPath, Result& result) {
    // Reading the backup and building the plan both allocate. Exceptions end here as an error code
    // in `result` together with an empty return value, so callers need to check just those two.
    try {
        return DoPrepareUndo(gateIo, device, backupPath, result);
    } catch (const std::bad_alloc&) {
        result = Result{ErrorCode::too_large, 0};
    } catch (...) {
        result = Result{ErrorCode::internal, 0};
    }
    return std::nullopt;
}

}  // namespace velmora::engine::safety
