/*
 * Compares the first four MFT records with their copy in MFTMirr, record by record, and offers to
 * repair one side from the other. ReadArea loads and checks each side; CheckMftMirror adds the
 * compare row, makes sure the records agree with the boot sector about where both files lie, and
 * collects one patch plan per direction. A plan is offered only after a trial mount in which the
 * source area is blanked, so the repaired side has to carry the volume alone.
 */
#include "engine/repair/ntfs/mft_mirror.h"

#include <array>
#include <string>
#include <vector>

#include "engine/repair/ntfs/ntfs_records.h"
#include "engine/repair/patch_plan.h"
#include "engine/repair/repair_keys.h"
#include "engine/repair/trial_mount.h"

namespace velmora::engine::repair {
namespace {

constexpr std::uint32_t kMirroredRecords = 4;
constexpr std::array<const wchar_t*, kMirroredRecords> kNames = {L"$MFT", L"$MFTMirr", L"$LogFile", L"$Volume"};
constexpr std::uint32_t kVolumeInformation = 0x70;

// One side of the comparison. When the read fails, the records are left unchecked and the sound
// count stays 0.
struct Area {
    std::uint64_t offset = 0;
    bool read = false;
    std::vector<std::uint8_t> bytes;
    std::array<MftRecordCheck, kMirroredRecords> records;
    std::uint32_t sound = 0;
};

Area ReadArea(Analyser& analyser, std::uint64_t offset, std::uint32_t recordSize) {
    Area area;
    area.offset = offset;
    area.bytes = analyser.ReadBytes(offset, std::uint64_t{kMirroredRecords} * recordSize, &area.read);
    if (!area.read) return area;
    for (std::uint32_t i = 0; i < kMirroredRecords; ++i) {
        // The cast comes before the multiplication, so the iterator offset is computed in a signed
        // type wide enough for it.
        const auto first = area.bytes.begin() + static_cast<std::ptrdiff_t>(i) * recordSize;
        area.records[i] = CheckMftRecord(std::vector<std::uint8_t>(first, first + recordSize), i, kNames[i], false);
        if (area.records[i].ok) ++area.sound;
    }
    return area;
}

// The 4 in the text is kMirroredRecords written out; change both together.
std::wstring CountText(std::uint32_t sound) { return std::to_wstring(sound) + L"/4"; }

void NoteDirtyVolume(Analyser& analyser, const Area& mft, std::uint32_t recordSize) {
    const MftRecordCheck volume =
        ReadMftRecord(analyser, mft.offset + 3ull * recordSize, recordSize, 3, L"$Volume", false);
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    // Requiring 12 bytes keeps value[10], the low byte of the volume flags, inside the attribute.
    // Bit 0x1 there marks the volume dirty. A record that fails its check gives no note.
    if (volume.ok && FindResidentAttribute(volume.fixed, kVolumeInformation, value, length) && length >= 12 &&
        (value[10] & 0x1) != 0)
        analyser.AddNote(keys::kNoteVolumeDirty);
}

}  // namespace

void CheckMftMirror(Analyser& analyser, const fs::ntfs::NtfsBootParams& boot) {
    const std::uint32_t r = boot.fileRecordSize;
    // Bounds the record size before it is multiplied into spans and offsets.
    if (r < kMinMftRecordSize || r > kMaxMftRecordSize) return;
    const std::uint64_t span = std::uint64_t{kMirroredRecords} * r;
    const std::uint64_t mftOffset = boot.mftCluster * boot.clusterSize;
    const std::uint64_t mirrOffset = boot.mftMirrCluster * boot.clusterSize;
    const std::uint64_t size = analyser.DeviceSize();
    if (!InsideDevice(mftOffset, span, size) || !InsideDevice(mirrOffset, span, size)) return;
    // Two ranges overlap when each starts before the other ends. With 1024-byte records the span
    // is 4096, so an MFT at 8192 and a mirror at 10240 share bytes, and repairing one would
    // overwrite its own source.
    if (mftOffset < mirrOffset + span && mirrOffset < mftOffset + span) return;

    const Area mft = ReadArea(analyser, mftOffset, r);
    const Area mirror = ReadArea(analyser, mirrOffset, r);
    // One unreadable side is still worth going on with, since the other may be able to restore it.
    if (!mft.read && !mirror.read) return;

    FieldRow row;
    row.key = "engine.repair.field.mft_records";
    row.primary = CountText(mft.sound);
    row.backup = CountText(mirror.sound);
    row.differs = mft.bytes != mirror.bytes;
    analyser.out->rows.push_back(row);
    if (mft.bytes == mirror.bytes) return;

    // Only a pair of copies that really describes this boot sector's MFT and MFTMirr is repaired:
    // $MFT's data must start at the MFT cluster and cover the four records, $MFTMirr's at the
    // MFTMirr cluster. Otherwise a flipped field would aim a repair at some other cluster.
    const MftRecordCheck& record0 = mft.records[0].ok ? mft.records[0] : mirror.records[0];
    // The span is rounded up to whole clusters: four 1024-byte records need 1 cluster of 4096
    // bytes, but 8 clusters of 512.
    if (!record0.ok || !record0.hasRun || record0.firstLcn != boot.mftCluster ||
        record0.firstLength < (span + boot.clusterSize - 1) / boot.clusterSize)
        return;
    const MftRecordCheck& record1 = mft.records[1].ok ? mft.records[1] : mirror.records[1];
    if (!record1.ok || !record1.hasRun || record1.firstLcn != boot.mftMirrCluster) return;

    PatchPlan mftPlan(analyser);
    PatchPlan mirrorPlan(analyser);
    bool mftRepair = false;
    bool mirrorRepair = false;
    bool inconsistent = false;
    // Each record is judged by itself. If record 2 is damaged only in the MFT and record 1 only in
    // the mirror, each plan gets one patch. A pair unsound on both sides gets none.
    for (std::uint32_t i = 0; i < kMirroredRecords; ++i) {
        const MftRecordCheck& ours = mft.records[i];
        const MftRecordCheck& theirs = mirror.records[i];
        if (mft.read && mirror.read && ours.raw == theirs.raw) continue;
        if (!ours.ok && theirs.ok) {
            mftPlan.AddPatch(mftOffset + std::uint64_t{i} * r, theirs.raw);
            mftRepair = true;
        } else if (ours.ok) {
            mirrorPlan.AddPatch(mirrOffset + std::uint64_t{i} * r, ours.raw);
            mirrorRepair = true;
            // Both versions pass their checks yet differ: the MFT's version wins, and the note
            // tells the user of the conflict.
            if (theirs.ok) inconsistent = true;
        }
    }
    if (inconsistent) analyser.AddNote(keys::kNoteMftMirrorInconsistent);

    bool offered = false;
    if (mftRepair && mftPlan.Ok()) {
        // The mount must go through the repaired records: the mirror is blanked.
        const bool added = OfferIfMounts(
            analyser, RepairAction::repair_mft_from_mirror, kTrialNtfs,
            mftPlan.Finish(keys::kPurposeNtfsMftFromMirror), {}, {{mirrOffset, span}},
            [](const TrialResult& t) { return t.opened && t.enumerated && !t.usedBackupBoot && !t.usedMftMirror; });
        if (added) analyser.RecordSnapshot(mirrOffset, mirror.bytes);
        offered = offered || added;
    }
    // All four MFT records must be sound, because with the MFT blanked the mirror has to supply
    // every one of them. A mirror repair is therefore not offered while the MFT itself has a
    // damaged record.
    if (mirrorRepair && mft.sound == kMirroredRecords && mirrorPlan.Ok()) {
        // The MFT is blanked, so the volume opens only when the repaired mirror carries it.
        const bool added = OfferIfMounts(
            analyser, RepairAction::repair_mirror_from_mft, kTrialNtfs,
            mirrorPlan.Finish(keys::kPurposeNtfsMirrorFromMft), {}, {{mftOffset, span}},
            [](const TrialResult& t) { return t.opened && t.enumerated && !t.usedBackupBoot && t.usedMftMirror; });
        if (added) analyser.RecordSnapshot(mftOffset, mft.bytes);
        offered = offered || added;
    }
    // The dirty flag matters to the user only when there is a repair to decide on.
    if (offered) NoteDirtyVolume(analyser, mft, r);
}

}  // namespace velmora::engine::repair
