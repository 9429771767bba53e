// exFAT: the main boot region (12 sectors at the start) beside the backup region right after it;
// restore, copy to backup and, for a region whose only fault is its checksum sector, a new
// checksum. exFAT regions are never rebuilt from scratch.
#include <algorithm>
#include <vector>

#include "core/checksums.h"
#include "core/hex_number.h"
#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_boot.h"
#include "engine/repair/analyser.h"
#include "engine/repair/field_table.h"
#include "engine/repair/patch_plan.h"
#include "engine/repair/repair_keys.h"
#include "engine/repair/trial_mount.h"
#include "engine/repair/volatile_fields.h"

namespace velmora::engine::repair {
namespace {

namespace exfat = fs::exfat;

constexpr std::uint32_t kRegionSectors = 12;
// Zero-based, so the last sector of a region; the eleven sectors before it are the ones compared
// and summed.
constexpr std::uint32_t kChecksumSector = 11;

// One region as read, with the verdict on it. `bytes` is twelve sectors long even after a failed
// read, and `params` counts only when `valid` is set. `valid` says no more than that the boot
// sector parsed; `sound` also needs a matching sector size, a volume that fits and a good
// checksum. `sound` and `checksumOnly` are never both true, and `reason` stays empty only for a
// sound region.
struct ExfatRegionCopy {
    std::uint64_t offset = 0;
    bool readOk = false;
    std::vector<std::uint8_t> bytes;
    bool valid = false;
    exfat::ExfatBootParams params;
    bool sound = false;
    bool checksumOnly = false;
    std::string reason;
};

bool HasExfatName(const std::vector<std::uint8_t>& bytes) {
    return ByteView(bytes.data(), bytes.size()).Matches(3, "EXFAT   ");
}

// The tests run in a fixed order and the first to fail gives the reason. The size tests need the
// parsed parameters, and the checksum comes last because `checksumOnly` may be set only when
// everything before it has passed.
ExfatRegionCopy ReadRegion(Analyser& a, std::uint64_t offset) {
    const std::uint32_t s = a.sectorSize;
    ExfatRegionCopy copy;
    copy.offset = offset;
    copy.bytes = a.ReadBytes(offset, std::uint64_t{kRegionSectors} * s, &copy.readOk);
    if (!copy.readOk) {
        copy.reason = keys::kReasonReadError;
        return copy;
    }
    // Only the first 512 bytes are tested, whatever the sector size, so a region with data further
    // on still counts as empty.
    if (AllZero(copy.bytes.data(), 512)) {
        copy.reason = keys::kReasonEmpty;
        return copy;
    }
    copy.valid = exfat::ParseExfatBoot(copy.bytes.data(), copy.bytes.size(), copy.params) == exfat::ExfatBootStatus::Ok;
    if (!copy.valid) {
        copy.reason = HasExfatName(copy.bytes) ? keys::kReasonFields : keys::kReasonSignature;
        return copy;
    }
    // The shift is a power of two: 9 means 512 bytes, 12 means 4096. With another sector size than
    // the analysis uses, the backup region and the checksum sector would be looked for at the
    // wrong offsets.
    if ((std::uint64_t{1} << copy.params.BytesPerSectorShift) != s) {
        copy.reason = keys::kReasonSectorSize;
        return copy;
    }
    // The division drops a partial sector at the end: 1,000,000 bytes at 512 give 1953 whole
    // sectors, so a volume length of 1954 is too large.
    if (a.DeviceSize() / s < copy.params.VolumeLength) {
        copy.reason = keys::kReasonTooLarge;
        return copy;
    }
    if (exfat::ExfatBootChecksumOk(copy.bytes.data(), copy.bytes.size(), s)) {
        copy.sound = true;
        return copy;
    }
    copy.reason = keys::kReasonChecksum;
    // Every extended boot sector still ends with its signature: the checksum sector may be all
    // that is wrong (narrowed below against the other region).
    copy.checksumOnly = true;
    // The signature is the last four bytes of sectors 1 to 8. For sector 1 at 512 bytes that is
    // offset 2 * 512 - 4 = 1020, where the bytes 00 00 55 AA load as 0xAA550000.
    for (std::uint32_t sector = 1; sector <= 8; ++sector)
        if (ByteView(copy.bytes.data(), copy.bytes.size()).LoadU32Le(std::uint64_t{sector + 1} * s - 4) != 0xAA550000)
            copy.checksumOnly = false;
    return copy;
}

// Compares sectors 0 to 10 and leaves the checksum sector out, since that is the one under
// suspicion. An unread region equals nothing, so its zero filler can't vouch for the other copy.
bool SameBootSectors(const ExfatRegionCopy& a, const ExfatRegionCopy& b, std::uint32_t s) {
    const std::size_t length = std::size_t{kChecksumSector} * s;
    if (!a.readOk || !b.readOk || a.bytes.size() < length || b.bytes.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (a.bytes[i] != b.bytes[i] && !ExfatBootVolatile(i)) return false;
    return true;
}

// A good checksum sector repeats one 32-bit value to its end, 128 times at 512 bytes. A single
// differing word is enough to return false.
bool UniformChecksumSector(const ExfatRegionCopy& copy, std::uint32_t s) {
    const ByteView view(copy.bytes.data(), copy.bytes.size());
    const std::uint64_t start = std::uint64_t{kChecksumSector} * s;
    const std::uint32_t first = view.LoadU32Le(start);
    for (std::uint64_t at = start + 4; at + 4 <= start + s; at += 4)
        if (view.LoadU32Le(at) != first) return false;
    return true;
}

// A checksum sector that holds one value throughout was once a good checksum sector: if the
// sectors it sums no longer match it, they changed (a flipped cluster count or FAT offset), and
// sealing them with a new checksum would make the damage valid. Only when they equal the other
// region, or the checksum sector itself is visibly damaged, is the checksum the only fault.
void NarrowChecksumOnly(ExfatRegionCopy& copy, const ExfatRegionCopy& other, std::uint32_t s) {
    // Example: a main region with a changed cluster count and an intact checksum sector differs
    // from the backup and is uniform, so it loses the flag. If its boot sectors equal the
    // backup's, or one checksum word is off, it keeps it.
    if (copy.checksumOnly && !SameBootSectors(copy, other, s) && UniformChecksumSector(copy, s))
        copy.checksumOnly = false;
}

// Fills the whole checksum sector with the sum of the sectors before it. It has to run after the
// last change to those sectors, or the region fails its own checksum; a buffer shorter than a
// region is left as it is.
void WriteBootChecksum(std::vector<std::uint8_t>& region, std::uint32_t s) {
    if (region.size() < std::uint64_t{kRegionSectors} * s) return;
    const std::uint32_t sum = core::ExfatBootChecksum(region.data(), s);
    const std::uint64_t start = std::uint64_t{kChecksumSector} * s;
    for (std::uint64_t at = start; at + 4 <= start + s; at += 4) StoreU32Le(region.data() + at, sum);
}

bool ApplyPartitionOffsetHint(std::vector<std::uint8_t>& region, const Analyser& a) {
    if (!a.hintKnown || region.size() < 72) return false;
    const std::uint64_t stored = ByteView(region.data(), region.size()).LoadU64Le(64);
    // A stored offset of zero means that the volume does not state where it starts, so it is left
    // alone, as is one that already agrees with the hint.
    if (stored == 0 || stored == a.hiddenSectorsHint) return false;
    StoreU64Le(region.data() + 64, a.hiddenSectorsHint);
    // The partition offset is part of the summed bytes, so changing it makes the old checksum
    // wrong.
    WriteBootChecksum(region, a.sectorSize);
    return true;
}

std::vector<FieldRow> ExfatFieldRows(const std::vector<std::uint8_t>& primary, const std::vector<std::uint8_t>& backup) {
    std::vector<FieldRow> rows;
    FieldTable table(primary, backup, rows);
    table.AddBytesRow("engine.repair.field.jump", 0, 3);
    table.AddTextRow("engine.repair.field.fs_name", 3, 8);
    table.AddNumberRow("engine.repair.field.partition_offset", 64, 8, false);
    table.AddNumberRow("engine.repair.field.volume_length", 72, 8, false);
    table.AddNumberRow("engine.repair.field.fat_offset", 80, 4, false);
    table.AddNumberRow("engine.repair.field.fat_length", 84, 4, false);
    table.AddNumberRow("engine.repair.field.heap_offset", 88, 4, false);
    table.AddNumberRow("engine.repair.field.cluster_count", 92, 4, false);
    table.AddNumberRow("engine.repair.field.root_cluster", 96, 4, false);
    table.AddNumberRow("engine.repair.field.serial", 100, 4, true);
    table.AddNumberRow("engine.repair.field.fs_revision", 104, 2, true);
    // Volume flags and percent in use change in the main region while the volume is in use,
    // without the backup following. A difference here is normal, so it is not marked; the same
    // holds for percent in use below.
    table.AddNumberRow("engine.repair.field.volume_flags", 106, 2, true).differs = 0;
    table.AddNumberRow("engine.repair.field.bytes_per_sector_shift", 108, 1, false);
    table.AddNumberRow("engine.repair.field.sectors_per_cluster_shift", 109, 1, false);
    table.AddNumberRow("engine.repair.field.fat_count", 110, 1, false);
    table.AddNumberRow("engine.repair.field.drive_select", 111, 1, true);
    table.AddNumberRow("engine.repair.field.percent_in_use", 112, 1, false).differs = 0;
    table.AddBytesRow("engine.repair.field.signature", 510, 2);
    return rows;
}

void AddChecksumRows(RepairAnalysis& analysis, const ExfatRegionCopy& main, const ExfatRegionCopy& backup,
                     std::uint32_t s) {
    // Gives the first word of the checksum sector or the sum worked out anew, and empty text for
    // an unread region, so that no checksum of zero filler is shown.
    auto text = [s](const ExfatRegionCopy& copy, bool computed) -> std::wstring {
        if (!copy.readOk || copy.bytes.size() < std::uint64_t{kRegionSectors} * s) return {};
        const std::uint32_t value = computed ? core::ExfatBootChecksum(copy.bytes.data(), s)
                                             : ByteView(copy.bytes.data(), copy.bytes.size())
                                                   .LoadU32Le(std::uint64_t{kChecksumSector} * s);
        return core::HexNumberText(value, 8);
    };
    for (const auto& [key, computed] : {std::pair{"engine.repair.field.checksum_stored", false},
                                        std::pair{"engine.repair.field.checksum_computed", true}}) {
        FieldRow row;
        row.key = key;
        row.primary = text(main, computed);
        row.backup = text(backup, computed);
        // Compares main with backup, not stored with computed. A bad checksum shows as two
        // different values in the same column of the two rows.
        row.differs = row.primary != row.backup;
        analysis.rows.push_back(std::move(row));
    }
}

std::vector<std::uint8_t> FirstSector(const ExfatRegionCopy& copy, std::uint32_t s) {
    return std::vector<std::uint8_t>(copy.bytes.begin(), copy.bytes.begin() + std::min<std::size_t>(s, copy.bytes.size()));
}

// Writes all twelve backup sectors over the main region at offset 0. Prepare returns the plan with
// the corrected partition offset or the one with the backup's exact bytes, depending on
// `setHiddenSectors`.
void PlanExfatRestore(Analyser& a, const ExfatRegionCopy& backup, const std::vector<ByteRange>& zeroed) {
    std::vector<std::uint8_t> hinted = backup.bytes;
    ApplyPartitionOffsetHint(hinted, a);
    safety::WritePlan plan = MakeWritePlan(a, keys::kPurposeExfatRestore, {{0, &hinted}});
    safety::WritePlan planAsIs = MakeWritePlan(a, keys::kPurposeExfatRestore, {{0, &backup.bytes}});
    OfferIfMounts(a, RepairAction::restore_from_backup, kTrialExfat, std::move(plan), std::move(planAsIs), zeroed);
}

void PlanExfatCopyToBackup(Analyser& a, const ExfatRegionCopy& main, const ExfatRegionCopy& backup) {
    // The main region is copied byte for byte and the hint is not applied, so there is no separate
    // as-is plan.
    safety::WritePlan plan = MakeWritePlan(a, keys::kPurposeExfatCopyToBackup, {{backup.offset, &main.bytes}});
    OfferIfMounts(a, RepairAction::copy_primary_to_backup, kTrialExfat, std::move(plan), {}, {});
}

// Repairs whichever regions still have `checksumOnly` set, both in one plan if need be. The flags
// must have been through NarrowChecksumOnly first, or damaged fields would be sealed as valid.
void PlanExfatChecksum(Analyser& a, const ExfatRegionCopy& main, const ExfatRegionCopy& backup,
                       const std::vector<ByteRange>& zeroedWhenMain) {
    const std::uint32_t s = a.sectorSize;
    // The patches point into these buffers, so they are declared at function level and must not
    // change once a patch refers to them.
    std::vector<std::uint8_t> mainFixed;
    std::vector<std::uint8_t> mainHinted;
    std::vector<std::uint8_t> backupFixed;
    std::vector<Patch> patches;
    std::vector<Patch> patchesAsIs;
    if (main.checksumOnly) {
        mainFixed = main.bytes;
        WriteBootChecksum(mainFixed, s);
        // Starts from the resealed copy, so without a usable hint both plans write the same bytes.
        mainHinted = mainFixed;
        ApplyPartitionOffsetHint(mainHinted, a);
        patches.push_back({main.offset, &mainHinted});
        patchesAsIs.push_back({main.offset, &mainFixed});
    }
    if (backup.checksumOnly) {
        backupFixed = backup.bytes;
        WriteBootChecksum(backupFixed, s);
        patches.push_back({backup.offset, &backupFixed});
        patchesAsIs.push_back({backup.offset, &backupFixed});
    }
    if (patches.empty()) return;
    safety::WritePlan plan = MakeWritePlan(a, keys::kPurposeExfatChecksum, patches);
    safety::WritePlan planAsIs = MakeWritePlan(a, keys::kPurposeExfatChecksum, patchesAsIs);
    OfferIfMounts(a, RepairAction::recompute_checksum, kTrialExfat, std::move(plan), std::move(planAsIs),
                  main.checksumOnly ? zeroedWhenMain : std::vector<ByteRange>{});
}

// Unlike SameBootSectors this includes the checksum sector, so at 512 bytes per sector it compares
// 6144 bytes instead of 5632.
bool SameRegions(const ExfatRegionCopy& a, const ExfatRegionCopy& b) {
    if (a.bytes.size() != b.bytes.size()) return false;
    for (std::size_t i = 0; i < a.bytes.size(); ++i)
        if (a.bytes[i] != b.bytes[i] && !ExfatBootVolatile(i)) return false;
    return true;
}

}  // namespace

// Returns false with `out` untouched when the device is too small or, unless forced, shows no
// exFAT name; Run then goes on to the next analyser. True means that the result is filled in, even
// if no repair is offered.
bool Analyser::AnalyseExfat(bool forced) {
    const std::uint32_t s = sectorSize;
    if (DeviceSize() < 2ull * kRegionSectors * s) return false;
    ExfatRegionCopy main = ReadRegion(*this, 0);
    ExfatRegionCopy backup = ReadRegion(*this, std::uint64_t{kRegionSectors} * s);
    // One surviving name is enough, so a volume with a wiped main boot sector is still recognised
    // by its backup.
    if (!forced && !HasExfatName(main.bytes) && !HasExfatName(backup.bytes)) return false;
    // Narrowing reads only the other region's bytes and read result, not its flags, so the order
    // of these two calls does not matter.
    NarrowChecksumOnly(main, backup, s);
    NarrowChecksumOnly(backup, main, s);

    // Takes the place of an unread region in the field table, to keep its zero filler out of the
    // rows.
    static const std::vector<std::uint8_t> kNone;
    out->kind = 5;
    out->hasBackup = 1;
    out->primaryOk = main.sound;
    out->backupOk = backup.sound;
    out->primaryReason = main.reason;
    out->backupReason = backup.reason;
    out->primaryOffset = 0;
    out->backupOffset = backup.offset;
    out->primaryBytes = FirstSector(main, s);
    out->backupBytes = FirstSector(backup, s);
    out->rows = ExfatFieldRows(main.readOk ? out->primaryBytes : kNone, backup.readOk ? out->backupBytes : kNone);
    AddChecksumRows(*out, main, backup, s);
    // Both regions are remembered whichever one gets written, because the verdict rests on
    // comparing them. Unread ones are left out: their filler is not what the device holds.
    if (main.readOk) RecordSnapshot(main.offset, main.bytes);
    if (backup.readOk) RecordSnapshot(backup.offset, backup.bytes);

    // Stops before any plan is made, since the offsets depend on the sector size: the backup
    // starts at 6144 with 512-byte sectors but at 49152 with 4096.
    if (main.reason == keys::kReasonSectorSize || backup.reason == keys::kReasonSectorSize) {
        out->advice = keys::kAdviceSectorSize;
        AddNote(keys::kNoteSectorSizeMismatch);
        return true;
    }
    // The main region's parameters take precedence and the backup's serve only when main is not
    // sound. A differing partition offset adds a note here, not a repair of its own.
    const exfat::ExfatBootParams* sound = main.sound ? &main.params : backup.sound ? &backup.params : nullptr;
    if (sound != nullptr && sound->PartitionOffset != 0 && hintKnown && sound->PartitionOffset != hiddenSectorsHint)
        AddNote(keys::kNoteExfatPartitionOffset);

    const std::vector<ByteRange> zeroBackup = {{backup.offset, std::uint64_t{kRegionSectors} * s}};
    if (!main.sound && backup.sound) {
        PlanExfatRestore(*this, backup, zeroBackup);
        if (main.checksumOnly) PlanExfatChecksum(*this, main, backup, zeroBackup);
        // A plan may be turned down on the way, so the advice follows from what was really offered
        // and must be set after the planning calls.
        out->advice = out->actions.empty() ? keys::kAdviceRestoreFailed : keys::kAdviceRestore;
    } else if (!main.sound && !backup.sound) {
        // With no sound region there is nothing to copy from, so a new checksum is the only repair
        // left, and only for a region whose other sectors passed.
        if (main.checksumOnly || backup.checksumOnly) {
            PlanExfatChecksum(*this, main, backup, zeroBackup);
            out->advice = out->actions.empty() ? keys::kAdviceNoSource : keys::kAdviceExfatChecksum;
        } else {
            out->advice = keys::kAdviceExfatNoSource;
        }
    } else if (main.sound && backup.sound) {
        if (SameRegions(main, backup)) {
            out->advice = keys::kAdviceOk;
        } else {
            // Both regions are sound but disagree, so the main one is taken as the source; the
            // advice names the difference whether or not the copy could be offered.
            PlanExfatCopyToBackup(*this, main, backup);
            out->advice = keys::kAdviceBothDiffer;
        }
    } else {
        // Only the main region is sound here.
        PlanExfatCopyToBackup(*this, main, backup);
        out->advice = out->actions.empty() ? keys::kAdviceCheckFailed : keys::kAdviceBackupDamaged;
    }
    return true;
}

}  // namespace velmora::engine::repair
