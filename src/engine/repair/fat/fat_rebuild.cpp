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
// The most of the first FAT read to count the free clusters, as for the root's chain walk.
constexpr std::uint64_t kMaxCountedFatBytes = 64ull << 20;
constexpr std::uint32_t kUnknownCount = 0xFFFFFFFF;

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

// The first sector of the data area: after the reserved area, the FATs and (FAT12/16) the root
// directory.
std::uint64_t DataStartOf(const FatGeometry& g, std::uint32_t s) {
    return g.reserved + std::uint64_t{g.fatCount} * g.fatSize + (std::uint64_t{g.rootEntries} * 32 + s - 1) / s;
}

std::uint64_t MostClusters(const FatGeometry& g, std::uint32_t s) {
    const std::uint64_t fatBytes = std::uint64_t{s} * g.fatSize;
    const std::uint64_t entries = g.type == kGeometryFat12 ? fatBytes * 2 / 3
                                  : g.type == kGeometryFat16 ? fatBytes / 2
                                                             : fatBytes / 4;
    return entries > 2 ? entries - 2 : 0;
}

bool CountSuitsType(std::uint8_t type, std::uint64_t clusters, bool smallFat32) {
    switch (type) {
        case kGeometryFat12: return clusters >= 1 && clusters <= 4084;
        case kGeometryFat16: return clusters >= 4085 && clusters <= 65524;
        default: return clusters <= 268435445 && (clusters >= 65525 || (smallFat32 && clusters >= 1));
    }
}

// The total sectors a copy that was read still tells, when its parameter block describes this
// very geometry; 0 otherwise.
std::uint64_t TotalTold(const FatBootCopy& copy, const FatGeometry& g, std::uint32_t s) {
    if (!copy.readOk || copy.bytes.size() < 512) return 0;
    const ByteView v(copy.bytes.data(), copy.bytes.size());
    if (v.LoadU16Le(11) != s || v.LoadU8(13) != g.sectorsPerCluster || v.LoadU16Le(14) != g.reserved ||
        v.LoadU8(16) != g.fatCount) {
        return 0;
    }
    if (g.type == kGeometryFat32) return v.LoadU16Le(22) == 0 && v.LoadU32Le(36) == g.fatSize ? v.LoadU32Le(32) : 0;
    if (v.LoadU16Le(22) != g.fatSize || v.LoadU16Le(17) != g.rootEntries) return 0;
    const std::uint16_t small = v.LoadU16Le(19);
    return small != 0 ? small : v.LoadU32Le(32);
}

// The size found from the device and the FATs holds clusters the volume may never have had (a
// formatter leaves a tail of the device out). A copy whose parameter block agrees with the
// geometry found still tells the volume's own size: that one is taken when it fits. True when
// the size now rests on such a copy.
bool TakeTotalOfASurvivingCopy(const Analyser& a, FatGeometry& g, const FatBootCopy& primary, const FatBootCopy& backup) {
    const std::uint32_t s = a.sectorSize;
    const std::uint64_t deviceSectors = a.DeviceSize() / s;
    const std::uint64_t dataStart = DataStartOf(g, s);
    const bool smallFat32 = g.totalSectors > dataStart && (g.totalSectors - dataStart) / g.sectorsPerCluster < 65525;
    for (const FatBootCopy* copy : {&primary, &backup}) {
        const std::uint64_t total = TotalTold(*copy, g, s);
        if (total <= dataStart || total > deviceSectors) continue;
        const std::uint64_t clusters = (total - dataStart) / g.sectorsPerCluster;
        if (clusters > MostClusters(g, s) || !CountSuitsType(g.type, clusters, smallFat32)) continue;
        g.totalSectors = total;
        return true;
    }
    return false;
}

// FSInfo's counts describe the volume now written: the free clusters as the first FAT tells them
// over exactly its clusters, unknown when that FAT cannot be read whole; the hint of the next
// free cluster kept while it names one of those clusters, else unknown (search from the start).
void SetFsInfoCounts(Analyser& a, const FatGeometry& g, std::uint8_t* info) {
    const std::uint32_t s = a.sectorSize;
    std::uint32_t free = kUnknownCount;
    const std::uint64_t dataStart = DataStartOf(g, s);
    const std::uint64_t clusters = g.totalSectors > dataStart ? (g.totalSectors - dataStart) / g.sectorsPerCluster : 0;
    const std::uint64_t bytes = (clusters + 2) * 4;
    if (clusters != 0 && bytes <= kMaxCountedFatBytes && bytes <= std::uint64_t{g.fatSize} * s) {
        bool read = false;
        const std::vector<std::uint8_t> fat = a.ReadBytes(std::uint64_t{g.reserved} * s, bytes, &read);
        if (read) {
            const ByteView view(fat.data(), fat.size());
            std::uint64_t count = 0;
            for (std::uint64_t cluster = 2; cluster < clusters + 2; ++cluster) {
                if ((view.LoadU32Le(cluster * 4) & 0x0FFFFFFF) == 0) ++count;
            }
            free = static_cast<std::uint32_t>(count);
        }
    }
    StoreU32Le(info + 488, free);
    const std::uint32_t next = ByteView(info, 512).LoadU32Le(492);
    if (next < 2 || next >= clusters + 2) StoreU32Le(info + 492, kUnknownCount);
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
    const bool sizeTold = TakeTotalOfASurvivingCopy(analyser, g, primary, backup);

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
        SetFsInfoCounts(analyser, g, region.data() + s);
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
    if (!sizeTold && g.totalSectors < analyser.DeviceSize() / s) analyser.AddNote(keys::kNoteRebuildSizeUncertain);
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
