// FAT12/16/32: the boot region at the start beside, for FAT32, its backup in the reserved area;
// restore, copy to backup and, when no copy is usable, the rebuild. No FAT plan reaches beyond
// the reserved sectors, so the first FAT is never written.
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/repair/analyser.h"
#include "engine/repair/fat/fat_boot_copy.h"
#include "engine/repair/fat/fat_fields.h"
#include "engine/repair/fat/fat_rebuild.h"
#include "engine/repair/patch_plan.h"
#include "engine/repair/repair_keys.h"
#include "engine/repair/trial_mount.h"
#include "engine/repair/volatile_fields.h"

namespace velmora::engine::repair {
namespace {

constexpr std::uint32_t kUsualBackupSector = 6;

bool IsFat32(const FatBootCopy& copy) { return copy.valid && copy.params.fatType == fs::fat::kFat32; }

// The primary's backup-boot-sector field, when three sectors fit there inside the reserved area.
bool NamedBackupPlace(const FatBootCopy& primary, std::uint32_t& sector) {
    if (!primary.valid) return false;
    const std::uint32_t b = primary.params.backupBootSector;
    if (b < 3 || std::uint64_t{b} + kFatRegionSectors > primary.params.reservedSectors) return false;
    sector = b;
    return true;
}

FatBootCopy FindBackup(Analyser& a, const FatBootCopy& primary) {
    std::vector<std::uint32_t> candidates;
    std::uint32_t named = 0;
    if (NamedBackupPlace(primary, named)) {
        candidates.push_back(named);
    } else if (!primary.valid && primary.bytes.size() >= 52) {
        const std::uint32_t field = ByteView(primary.bytes.data(), primary.bytes.size()).LoadU16Le(50);
        if (field >= 3 && field <= 63) candidates.push_back(field);
    }
    if (std::find(candidates.begin(), candidates.end(), kUsualBackupSector) == candidates.end())
        candidates.push_back(kUsualBackupSector);

    std::optional<FatBootCopy> fallback;
    for (const std::uint32_t n : candidates) {
        FatBootCopy copy = ReadFatBootCopy(a, std::uint64_t{n} * a.sectorSize);
        if (IsFat32(copy) && copy.fatFound) return copy;
        if (!fallback && (IsFat32(copy) || LooksLikeBootSector(copy.bytes))) fallback = std::move(copy);
    }
    if (fallback) {
        if (fallback->valid && !IsFat32(*fallback)) {
            fallback->fatFound = false;
            fallback->reason = keys::kReasonFields;
        }
        return *fallback;
    }
    FatBootCopy none = ReadFatBootCopy(a, std::uint64_t{candidates.front()} * a.sectorSize);
    none.reason = keys::kReasonNoBackup;
    return none;
}

// Compares two FAT32 regions, the FSInfo counts (which FAT32 drivers update at will) and the boot
// sector's state byte (a mount sets the dirty bit in the first copy only) aside.
struct RegionComparison {
    bool identical = true;
    bool geometryOnly = true;  // every difference lies in sectors per track, heads or hidden sectors
};

RegionComparison CompareRegions(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                std::uint32_t s, std::uint32_t fsInfoSector) {
    RegionComparison result;
    const std::size_t common = std::min(a.size(), b.size());
    const std::uint64_t infoStart = std::uint64_t{fsInfoSector} * s + kFsInfoCounts;
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        if (fsInfoSector < 3 && i >= infoStart && i < infoStart + kFsInfoCountsLength) continue;
        if (i == kFat32StateByte) continue;
        result.identical = false;
        if (i < 24 || i > 31) result.geometryOnly = false;
    }
    if (a.size() != b.size()) result.identical = false;
    return result;
}

// The FSInfo sector of a restore: the primary's own when it is still an FSInfo sector, else the
// backup's with both counts marked unknown (the backup's counts are as old as the backup).
void ChooseFsInfo(std::vector<std::uint8_t>& region, const FatBootCopy& primary, const FatBootCopy& backup,
                  std::uint32_t s) {
    const std::uint32_t f = backup.params.fsInfoSector;
    if (f == 0 || std::uint64_t{f + 1} * s > region.size()) return;
    std::uint8_t* target = region.data() + std::uint64_t{f} * s;
    if (primary.readOk && primary.bytes.size() >= std::uint64_t{f + 1} * s &&
        IsFsInfoSector(primary.bytes.data() + std::uint64_t{f} * s)) {
        std::copy_n(primary.bytes.begin() + std::uint64_t{f} * s, s, target);
    } else if (IsFsInfoSector(target)) {
        StoreU32Le(target + 488, 0xFFFFFFFF);
        StoreU32Le(target + 492, 0xFFFFFFFF);
    } else {
        const std::vector<std::uint8_t> fresh = NewFsInfoSector(s);
        std::copy_n(fresh.begin(), s, target);
    }
}

void OfferRestore(Analyser& a, const FatBootCopy& primary, const FatBootCopy& backup) {
    const std::uint32_t s = a.sectorSize;
    const std::uint32_t reserved = backup.params.reservedSectors;
    // Only the part of the backup region inside the reserved area is backup; the rest of the
    // three sectors read there may already be the first FAT.
    const std::uint64_t backupSector = backup.offset / s;
    const std::uint32_t sectors = std::min(SectorsInsideReserved(0, kFatRegionSectors, reserved),
                                           SectorsInsideReserved(backupSector, kFatRegionSectors, reserved));
    if (sectors == 0) return;
    std::vector<std::uint8_t> region(backup.bytes.begin(), backup.bytes.begin() + std::uint64_t{sectors} * s);
    ChooseFsInfo(region, primary, backup, s);
    const std::vector<std::uint8_t> hinted = ApplyHiddenSectorsHint(region, a);
    // A backup boot sector that tells another partition start gets the hinted one too: the two
    // copies must stay alike, or the next check finds them different.
    const std::vector<std::uint8_t> hintedBoot(hinted.begin(), hinted.begin() + s);
    std::vector<Patch> patches = {{0, &hinted}};
    if (!std::equal(hintedBoot.begin(), hintedBoot.end(), backup.bytes.begin())) {
        patches.push_back({backup.offset, &hintedBoot});
    }
    safety::WritePlan plan = MakeWritePlan(a, keys::kPurposeFatRestore, patches);
    safety::WritePlan planAsIs = MakeWritePlan(a, keys::kPurposeFatRestore, {{0, &region}});
    // The volume must open from the restored primary alone.
    const std::uint64_t blank = std::uint64_t{SectorsInsideReserved(backupSector, kFatRegionSectors, reserved)} * s;
    std::vector<ByteRange> zeroed;
    if (blank != 0) zeroed.push_back({backup.offset, blank});
    OfferIfMounts(a, RepairAction::restore_from_backup, kTrialFat, std::move(plan), std::move(planAsIs), zeroed);
}

void OfferCopyToBackup(Analyser& a, const FatBootCopy& primary, std::uint64_t place) {
    const std::uint32_t s = a.sectorSize;
    const std::uint32_t sectors = SectorsInsideReserved(place / s, kFatRegionSectors, primary.params.reservedSectors);
    if (sectors == 0) return;
    const std::vector<std::uint8_t> region(primary.bytes.begin(), primary.bytes.begin() + std::uint64_t{sectors} * s);
    safety::WritePlan plan = MakeWritePlan(a, keys::kPurposeFatCopyToBackup, {{place, &region}});
    OfferIfMounts(a, RepairAction::copy_primary_to_backup, kTrialFat, std::move(plan), {}, {});
}

std::vector<std::uint8_t> FirstSector(const FatBootCopy& copy, std::uint32_t s) {
    return std::vector<std::uint8_t>(copy.bytes.begin(), copy.bytes.begin() + std::min<std::size_t>(s, copy.bytes.size()));
}

// Without a copy that parses, a sector with a jump and 55 AA (a boot loader on an ext volume
// looks the same) is claimed as FAT only when a FAT starts where its reserved-sectors field
// points, with its media byte. A volume whose parameter block is wiped altogether is still
// found by the last-resort rebuild.
bool FatHeadWherePrimaryPoints(Analyser& a, const FatBootCopy& primary) {
    const ByteView view(primary.bytes.data(), primary.bytes.size());
    const std::uint64_t reserved = view.LoadU16Le(14);
    return reserved != 0 && CheckFatHead(a, reserved * a.sectorSize, view.LoadU8(21));
}

}  // namespace

bool Analyser::AnalyseFat(bool forced, std::uint8_t kind) {
    const std::uint32_t s = sectorSize;
    if (DeviceSize() < 16ull * s) return false;

    const FatBootCopy primary = ReadFatBootCopy(*this, 0);
    bool fat32 = primary.valid ? IsFat32(primary) : (kind != 2 && kind != 3);
    FatBootCopy backup;
    if (fat32) {
        backup = FindBackup(*this, primary);
        if (!primary.valid && backup.valid) fat32 = IsFat32(backup);
    }

    std::uint8_t outKind = 0;
    if (primary.valid) {
        outKind = static_cast<std::uint8_t>(2 + primary.params.fatType);
    } else {
        const bool backupParses = fat32 && backup.valid;
        if (!forced && !backupParses && !(LooksLikeBootSector(primary.bytes) && FatHeadWherePrimaryPoints(*this, primary))) return false;
        outKind = backupParses ? 4 : (kind != 0 ? kind : 4);
    }

    out->kind = outKind;
    out->hasBackup = fat32;
    out->primaryOk = primary.fatFound;
    out->primaryReason = primary.reason;
    out->primaryOffset = 0;
    out->primaryBytes = FirstSector(primary, s);
    if (primary.readOk) RecordSnapshot(0, primary.bytes);
    if (fat32) {
        out->backupOk = backup.fatFound;
        out->backupReason = backup.reason;
        out->backupOffset = backup.offset;
        out->backupBytes = FirstSector(backup, s);
        if (backup.readOk) RecordSnapshot(backup.offset, backup.bytes);
    } else {
        out->backupReason = keys::kReasonNoBackupFat;
    }

    static const std::vector<std::uint8_t> kNone;
    out->rows = FatFieldRows(fat32, primary.readOk ? out->primaryBytes : kNone, fat32 ? out->backupBytes : kNone);
    const std::uint32_t fsInfo = primary.fatFound ? primary.params.fsInfoSector
                                 : backup.fatFound ? backup.params.fsInfoSector
                                                   : 1;
    if (fat32) AddFsInfoRows(*out, primary, backup, s, fsInfo);

    if (primary.reason == keys::kReasonSectorSize || backup.reason == keys::kReasonSectorSize) {
        out->advice = keys::kAdviceSectorSize;
        AddNote(keys::kNoteSectorSizeMismatch);
        return true;
    }

    if (!fat32) {
        if (primary.fatFound) {
            out->advice = keys::kAdviceOk;
        } else {
            RebuildFat(*this, kind != 0 ? kind : 3, primary, backup);
            out->advice = out->actions.empty() ? keys::kAdviceNoSource : keys::kAdviceRebuild;
        }
        return true;
    }

    if (!primary.fatFound && backup.fatFound) {
        OfferRestore(*this, primary, backup);
        out->advice = out->actions.empty() ? keys::kAdviceRestoreFailed : keys::kAdviceRestore;
    } else if (!primary.fatFound) {
        RebuildFat(*this, kind, primary, backup);
        out->advice = out->actions.empty() ? keys::kAdviceNoSource : keys::kAdviceRebuild;
    } else if (backup.fatFound) {
        const RegionComparison same = CompareRegions(primary.bytes, backup.bytes, s, fsInfo);
        if (same.identical) {
            out->advice = keys::kAdviceOk;
        } else if (same.geometryOnly) {
            OfferCopyToBackup(*this, primary, backup.offset);
            out->advice = keys::kAdviceHiddenOnly;
        } else {
            OfferCopyToBackup(*this, primary, backup.offset);
            OfferRestore(*this, primary, backup);
            out->advice = keys::kAdviceBothDiffer;
        }
    } else {
        std::uint32_t named = 0;
        if (!NamedBackupPlace(primary, named)) {
            out->advice = keys::kAdviceNoBackupPlace;
            return true;
        }
        const std::uint64_t place = std::uint64_t{named} * s;
        OfferCopyToBackup(*this, primary, place);
        if (place != backup.offset) {
            out->backupOffset = place;
            out->backupBytes = ReadBytes(place, s);
            out->rows = FatFieldRows(true, out->primaryBytes, out->backupBytes);
            AddFsInfoRows(*out, primary, backup, s, fsInfo);
        }
        out->advice = out->actions.empty() ? keys::kAdviceCheckFailed : keys::kAdviceBackupDamaged;
    }
    return true;
}

}  // namespace velmora::engine::repair
