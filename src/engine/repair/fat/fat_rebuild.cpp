#include "engine/repair/fat/fat_rebuild.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/repair/fat/fat_fields.h"
#include "engine/repair/fat/fat_geometry.h"
#include "engine/repair/patch_plan.h"
#include "engine/repair/repair_keys.h"
#include "engine/repair/start_guard.h"
#include "engine/repair/trial_mount.h"
#include "platform/sha256.h"

namespace velmora::engine::repair {
namespace {

constexpr std::uint32_t kBackupBootSector = 6;

bool PrintableOem(const std::vector<std::uint8_t>& sector) {
    bool allBlank = true;
    for (int i = 3; i <= 10; ++i) {
        if (sector[i] < 0x20 || sector[i] > 0x7E) return false;
        if (sector[i] != ' ') allBlank = false;
    }
    return !allBlank;
}

// The serial of the first copy that was read and carries the extended boot signature.
bool SerialOf(const FatBootCopy& copy, bool fat32, std::uint32_t& serial) {
    const std::size_t signature = fat32 ? 66 : 38;
    if (!copy.readOk || copy.bytes.size() < 512 || copy.bytes[signature] != 0x29) return false;
    serial = ByteView(copy.bytes.data(), copy.bytes.size()).LoadU32Le(signature + 1);
    return serial != 0;
}

}  // namespace

std::uint32_t SectorsInsideReserved(std::uint64_t firstSector, std::uint32_t wanted, std::uint32_t reservedSectors) {
    if (firstSector >= reservedSectors) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, reservedSectors - firstSector));
}

void RebuildFat(Analyser& analyser, std::uint8_t kind, const FatBootCopy& primary, const FatBootCopy& backup) {
    if (OtherVolumeAtStart(analyser, RebuildFamily::Fat)) return;
    FatGeometry g;
    if (!FindFatGeometry(analyser, kind, g) || analyser.Cancelled()) return;
    const bool fat32 = g.type == kGeometryFat32;
    // FAT32 needs its boot sector and FSInfo in the reserved area.
    if (fat32 && g.reserved < 2) return;

    const std::uint32_t s = analyser.sectorSize;
    const std::uint32_t codeOffset = fat32 ? 90 : 62;
    const FatBootCopy& source = primary.readOk ? primary : backup;
    const bool sourceIsBoot = LooksLikeBootSector(source.bytes);
    std::vector<std::uint8_t> sector(s, 0);
    if (sourceIsBoot && !AllZero(source.bytes.data() + codeOffset, 510 - codeOffset)) {
        std::copy_n(source.bytes.begin(), 512, sector.begin());
        std::fill(sector.begin() + 11, sector.begin() + codeOffset, 0);
    } else {
        WriteBootStub(sector.data(), codeOffset);
        analyser.AddNote(keys::kNoteBootCodeStub);
    }

    std::uint8_t* b = sector.data();
    if (sourceIsBoot && PrintableOem(source.bytes)) {
        std::copy_n(source.bytes.begin() + 3, 8, b + 3);
    } else {
        std::memcpy(b + 3, "MSWIN4.1", 8);
    }
    StoreU16Le(b + 11, static_cast<std::uint16_t>(s));
    b[13] = static_cast<std::uint8_t>(g.sectorsPerCluster);
    StoreU16Le(b + 14, static_cast<std::uint16_t>(g.reserved));
    b[16] = static_cast<std::uint8_t>(g.fatCount);
    StoreU16Le(b + 17, static_cast<std::uint16_t>(g.rootEntries));
    b[21] = g.media;
    StoreU16Le(b + 24, 63);
    StoreU16Le(b + 26, 255);
    StoreU32Le(b + 28, sourceIsBoot ? ByteView(source.bytes.data(), source.bytes.size()).LoadU32Le(28) : 0);
    b[510] = 0x55;
    b[511] = 0xAA;

    std::uint32_t serial = 0;
    if (!SerialOf(primary, fat32, serial) && !SerialOf(backup, fat32, serial)) {
        if (!platform::RandomBytes(&serial, sizeof(serial)) || serial == 0) return;
    }
    const std::uint32_t extended = fat32 ? 64 : 36;  // drive number, then the extended BPB
    if (fat32) {
        StoreU32Le(b + 32, static_cast<std::uint32_t>(g.totalSectors));
        StoreU32Le(b + 36, g.fatSize);
        StoreU32Le(b + 40, 0);
        StoreU32Le(b + 44, g.rootCluster);
        StoreU16Le(b + 48, 1);
        StoreU16Le(b + 50, g.reserved > 8 ? kBackupBootSector : 0);
    } else {
        if (g.totalSectors < 65536) {
            StoreU16Le(b + 19, static_cast<std::uint16_t>(g.totalSectors));
        } else {
            StoreU32Le(b + 32, static_cast<std::uint32_t>(g.totalSectors));
        }
        StoreU16Le(b + 22, static_cast<std::uint16_t>(g.fatSize));
    }
    b[extended] = 0x80;
    b[extended + 2] = 0x29;
    StoreU32Le(b + extended + 3, serial);
    std::copy(g.label.begin(), g.label.end(), b + extended + 7);
    std::memcpy(b + extended + 18, fat32 ? "FAT32   " : (g.type == kGeometryFat16 ? "FAT16   " : "FAT12   "), 8);

    std::vector<std::uint8_t> region = sector;
    if (fat32) {
        const bool primaryInfo = primary.readOk && primary.bytes.size() >= 2ull * s && IsFsInfoSector(primary.bytes.data() + s);
        const std::vector<std::uint8_t> info =
            primaryInfo ? std::vector<std::uint8_t>(primary.bytes.begin() + s, primary.bytes.begin() + 2ull * s)
                        : NewFsInfoSector(s);
        std::vector<std::uint8_t> third(s, 0);
        if (primary.readOk && primary.bytes.size() >= 3ull * s)
            std::copy(primary.bytes.begin() + 2ull * s, primary.bytes.begin() + 3ull * s, third.begin());
        third[510] = 0x55;
        third[511] = 0xAA;
        region.insert(region.end(), info.begin(), info.end());
        region.insert(region.end(), third.begin(), third.end());
        // With fewer than three reserved sectors the third would land on the first FAT.
        region.resize(std::uint64_t{SectorsInsideReserved(0, kFatRegionSectors, g.reserved)} * s);
    }
    const std::vector<std::uint8_t> hinted = ApplyHiddenSectorsHint(region, analyser);

    std::vector<Patch> hintedPatches = {{0, &hinted}};
    std::vector<Patch> asFoundPatches = {{0, &region}};
    if (fat32 && g.reserved > 8) {
        hintedPatches.push_back({std::uint64_t{kBackupBootSector} * s, &hinted});
        asFoundPatches.push_back({std::uint64_t{kBackupBootSector} * s, &region});
    }
    safety::WritePlan plan = MakeWritePlan(analyser, keys::kPurposeFatRebuild, hintedPatches);
    safety::WritePlan planAsIs = MakeWritePlan(analyser, keys::kPurposeFatRebuild, asFoundPatches);
    fs::fat::FatBootParams parsed;
    if (plan.items.empty() || !fs::fat::ParseFatBoot(hinted.data(), hinted.size(), parsed) || parsed.fatType != g.type)
        return;
    if (!OfferIfMounts(analyser, RepairAction::rebuild, kTrialFat, std::move(plan), std::move(planAsIs), {})) return;

    bool fatRead = false;
    const std::vector<std::uint8_t> fatHead = analyser.ReadBytes(std::uint64_t{g.reserved} * s, s, &fatRead);
    if (fatRead) analyser.RecordSnapshot(std::uint64_t{g.reserved} * s, fatHead);
    if (g.rootGuessed) analyser.AddNote(keys::kNoteRootGuessed);
    if (g.totalSectors < analyser.DeviceSize() / s) analyser.AddNote(keys::kNoteRebuildSizeUncertain);
    RepairAnalysis& out = *analyser.out;
    out.kind = static_cast<std::uint8_t>(2 + g.type);
    if (!fat32) {
        out.hasBackup = 0;
        out.backupOk = 0;
        out.backupReason = keys::kReasonNoBackupFat;
        out.backupBytes.clear();
        static const std::vector<std::uint8_t> kNone;
        out.rows = FatFieldRows(false, primary.readOk ? out.primaryBytes : kNone, kNone);
    }
}

}  // namespace velmora::engine::repair
