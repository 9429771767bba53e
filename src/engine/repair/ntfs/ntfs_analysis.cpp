// NTFS: the boot sector at the start beside its backup (after the volume, or where one was found
// that can serve as a restore source), the repairs a trial mount proves, the rebuild when both
// are lost, and the comparison of the first MFT records with MFTMirr.
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/repair/analyser.h"
#include "engine/repair/ntfs/mft_mirror.h"
#include "engine/repair/ntfs/ntfs_rebuild.h"
#include "engine/repair/ntfs/ntfs_records.h"
#include "engine/repair/patch_plan.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "engine/repair/trial_mount.h"

namespace velmora::engine::repair {
namespace {

constexpr std::uint64_t kReaderBackupProbeBytes = 4096;

bool Plausible(const NtfsBootCopy& copy) { return copy.parsed || HasNtfsOemId(copy.bytes); }

// Where the primary says its backup belongs: the sector after the volume.
bool BackupPlaceOf(const NtfsBootCopy& primary, std::uint32_t s, std::uint64_t deviceSize, std::uint64_t& place) {
    if (!primary.parsed || primary.params.bytesPerSector != s || primary.params.totalSectors >= deviceSize / s)
        return false;
    place = primary.params.totalSectors * s;
    return true;
}

NtfsBootCopy FindBackup(Analyser& a, const NtfsBootCopy& primary) {
    const std::uint32_t s = a.sectorSize;
    const std::uint64_t size = a.DeviceSize();
    const std::uint64_t lastSector = (size / s - 1) * s;
    std::uint64_t place = 0;
    const bool hasPlace = BackupPlaceOf(primary, s, size, place);

    // A sound primary is copied only to the place after the volume: the verdict on the backup
    // is the verdict on that place. A copy elsewhere (the middle of the volume, the last sector of
    // a larger device) is only a source for restoring a damaged primary.
    if (primary.mftFound) {
        NtfsBootCopy copy = ReadNtfsBootCopy(a, place);
        if (!copy.mftFound && !Plausible(copy)) copy.reason = keys::kReasonNoBackup;
        return copy;
    }

    std::vector<std::uint64_t> candidates;
    if (hasPlace) {
        candidates.push_back(place);
        candidates.push_back(primary.params.totalSectors / 2 * s);
    }
    candidates.push_back(lastSector);
    std::optional<NtfsBootCopy> kept;
    for (const std::uint64_t offset : candidates) {
        if (offset == 0) continue;
        NtfsBootCopy copy = ReadNtfsBootCopy(a, offset);
        if (copy.mftFound) return copy;
        if (!kept && Plausible(copy)) kept = std::move(copy);
    }
    if (kept) return *kept;
    NtfsBootCopy none = ReadNtfsBootCopy(a, candidates.front() != 0 ? candidates.front() : lastSector);
    none.reason = keys::kReasonNoBackup;
    return none;
}

void OfferCopyToBackup(Analyser& a, const NtfsBootCopy& primary, std::uint64_t place) {
    safety::WritePlan plan = MakeWritePlan(a, keys::kPurposeNtfsCopyToBackup, {{place, &primary.bytes}});
    OfferIfMounts(a, RepairAction::copy_primary_to_backup, kTrialNtfs, std::move(plan), {}, {});
}

void OfferRestore(Analyser& a, const NtfsBootCopy& backup) {
    const std::uint32_t s = a.sectorSize;
    const std::uint64_t size = a.DeviceSize();
    const std::vector<std::uint8_t> hinted = ApplyHiddenSectorsHint(backup.bytes, a);
    // A backup that tells another partition start gets the hinted sector too: the two copies
    // must stay alike, or the next check finds the backup wrong.
    std::vector<Patch> patches = {{0, &hinted}};
    if (hinted != backup.bytes) patches.push_back({backup.offset, &hinted});
    safety::WritePlan plan = MakeWritePlan(a, keys::kPurposeNtfsRestore, patches);
    safety::WritePlan planAsIs = MakeWritePlan(a, keys::kPurposeNtfsRestore, {{0, &backup.bytes}});
    // The reader must not fall back to a backup boot sector: the restored primary alone must
    // carry the mount.
    const std::uint64_t tail = std::min(size, kReaderBackupProbeBytes);
    const std::vector<ByteRange> zeroed = {{backup.offset, s}, {size - tail, tail}};
    OfferIfMounts(a, RepairAction::restore_from_backup, kTrialNtfs, std::move(plan), std::move(planAsIs), zeroed);
}

bool DifferOutsideGeometry(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && (i < 24 || i > 31)) return true;
    return false;
}

}  // namespace

bool Analyser::AnalyseNtfs(bool forced) {
    const std::uint32_t s = sectorSize;
    const std::uint64_t size = DeviceSize();
    if (size / s < 2) return false;

    const NtfsBootCopy primary = ReadNtfsBootCopy(*this, 0);
    NtfsBootCopy backup = FindBackup(*this, primary);
    if (!forced && !HasNtfsOemId(primary.bytes) && !HasNtfsOemId(backup.bytes)) return false;

    out->kind = 1;
    out->hasBackup = 1;
    out->primaryOk = primary.mftFound;
    out->backupOk = backup.mftFound;
    out->primaryReason = primary.reason;
    out->backupReason = backup.reason;
    out->primaryOffset = 0;
    out->backupOffset = backup.offset;
    out->primaryBytes = primary.bytes;
    out->backupBytes = backup.bytes;
    static const std::vector<std::uint8_t> kNone;
    out->rows = NtfsBootFields(primary.readOk ? primary.bytes : kNone, backup.readOk ? backup.bytes : kNone);
    if (primary.readOk) RecordSnapshot(primary.offset, primary.bytes);
    if (backup.readOk) RecordSnapshot(backup.offset, backup.bytes);

    if (primary.reason == keys::kReasonSectorSize || backup.reason == keys::kReasonSectorSize) {
        out->advice = keys::kAdviceSectorSize;
        AddNote(keys::kNoteSectorSizeMismatch);
        return true;
    }

    if (primary.mftFound && backup.mftFound) {
        if (primary.bytes == backup.bytes) {
            out->advice = keys::kAdviceOk;
        } else {
            OfferCopyToBackup(*this, primary, backup.offset);
            if (DifferOutsideGeometry(primary.bytes, backup.bytes)) {
                OfferRestore(*this, backup);
                out->advice = keys::kAdviceBothDiffer;
            } else {
                out->advice = keys::kAdviceHiddenOnly;
            }
        }
    } else if (backup.mftFound) {
        OfferRestore(*this, backup);
        out->advice = out->actions.empty() ? keys::kAdviceRestoreFailed : keys::kAdviceRestore;
    } else if (primary.mftFound) {
        const std::uint64_t place = primary.params.totalSectors * s;
        if (place != backup.offset) {
            out->backupOffset = place;
            out->backupBytes = ReadBytes(place, s);
            out->rows = NtfsBootFields(primary.bytes, out->backupBytes);
        }
        OfferCopyToBackup(*this, primary, place);
        out->advice = out->actions.empty() ? keys::kAdviceCheckFailed : keys::kAdviceBackupDamaged;
    } else {
        RebuildNtfsBoot(*this, primary, backup, std::min(scanLimit, size));
        out->advice = out->actions.empty() ? keys::kAdviceNoSource : keys::kAdviceRebuild;
    }

    if (!Cancelled() && primary.mftFound) {
        const std::size_t before = out->actions.size();
        CheckMftMirror(*this, primary.params);
        if (out->actions.size() > before && out->advice == keys::kAdviceOk) {
            const bool fromMirror = std::find(out->actions.begin(), out->actions.end(),
                                              RepairAction::repair_mft_from_mirror) != out->actions.end();
            out->advice = fromMirror ? keys::kAdviceMftFromMirror : keys::kAdviceMirrorFromMft;
        }
    }
    return true;
}

}  // namespace velmora::engine::repair
