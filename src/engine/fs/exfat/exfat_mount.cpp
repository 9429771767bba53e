/*
 * Builds the state the exFAT reader works from. It finds a boot region that passes its checks, the
 * main one or else the backup, derives the geometry and the active FAT from it, follows the root
 * directory's chain and scans the root for the label, the up-case table and the allocation bitmap.
 * The order is fixed: the two tables are found through the root and read through the FAT. A
 * missing or damaged table only costs the features that rest on it, while a lost device makes the
 * whole mount fail.
 */
#include "engine/fs/exfat/exfat_mount.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "core/engine_log.h"
#include "core/text.h"
#include "engine/fs/exfat/exfat_chain_reader.h"
#include "engine/fs/exfat/exfat_chain_resolver.h"
#include "engine/fs/exfat/exfat_entry_set.h"

namespace velmora::engine::fs::exfat {
namespace {

constexpr std::uint8_t kTypeAllocationBitmap = 0x81;
constexpr std::uint8_t kTypeUpcaseTable = 0x82;
constexpr std::uint8_t kTypeVolumeLabel = 0x83;
constexpr std::uint64_t kMaxUpcaseBytes = 0x40000;
constexpr std::uint32_t kMaxBitmapClusters = 0x20000000;  // 64 MiB of bitmap
constexpr std::uint64_t kMaxRootBytes = 0x10000000;
constexpr std::uint64_t kLabelUnits = 11;

// Tracks the reads of one mount: failures are damage, a lost device ends the mount.
struct ReadNotes {
    bool failed = false;
    bool lost = false;

    // Sectors filled with zeros count as a failure even when the status is 0, as the data is not
    // what the disk holds. Reading past the end of the data alone does not.
    void Note(const io::ReadResult& read) {
        if (read.zeroFilledSectors != 0 || (read.status != 0 && read.status != io::kStatusEndOfData)) failed = true;
        if (read.status != 0 && io::IsDeviceLostError(read.status)) lost = true;
    }
};

// One try: the boot sector at `offset`, and when it passes, the 12-sector region's checksum.
bool ReadBootRegion(io::BlockDevice& device, std::uint64_t offset, int requiredShift, BootRegionProbe& probe) {
    ReadNotes notes;
    std::vector<std::uint8_t> sector(512);
    notes.Note(device.Read(offset, sector.data(), sector.size()));
    ExfatBootParams params;
    const ExfatBootStatus status = ParseExfatBoot(sector.data(), sector.size(), params);
    bool accepted = false;
    // Recorded even when the region is then refused, because ProbeFailure uses it to tell a
    // damaged exFAT volume from something else.
    if (status != ExfatBootStatus::NotExfat) probe.sawExfat = true;
    // A negative requiredShift accepts any sector size. A backup was looked for at an offset that
    // follows from one sector size, so a boot sector naming another size is refused there.
    if (status == ExfatBootStatus::Ok && (requiredShift < 0 || params.BytesPerSectorShift == requiredShift)) {
        const std::uint32_t bytesPerSector = 1u << params.BytesPerSectorShift;
        // Twelve sectors take 6,144 bytes at 512 bytes per sector and 49,152 at 4,096.
        std::vector<std::uint8_t> region(12ull * bytesPerSector);
        notes.Note(device.Read(offset, region.data(), region.size()));
        if (ExfatBootChecksumOk(region.data(), region.size(), bytesPerSector)) {
            probe.params = params;
            accepted = true;
        }
    }
    // The probe gathers failures over all tries; a later try does not erase an earlier read error.
    probe.readFailed = probe.readFailed || notes.failed;
    probe.deviceLost = probe.deviceLost || notes.lost;
    return accepted;
}

// The fields common to the bitmap and up-case entries, taken at the same offsets for both.
struct RootSystemEntry {
    std::uint8_t flags = 0;
    std::uint32_t checksum = 0;  // TableChecksum of an up-case table entry
    std::uint32_t firstCluster = 0;
    std::uint64_t dataLength = 0;
};

struct RootSystemEntries {
    std::vector<RootSystemEntry> bitmaps;
    std::vector<RootSystemEntry> upcaseTables;
    std::wstring label;
};

// Collects every bitmap and up-case candidate and leaves the choice to the loaders; of several
// labels the first that is not empty wins.
RootSystemEntries ScanRootSystemEntries(ChainReader& root) {
    RootSystemEntries found;
    for (std::uint64_t offset = 0; offset + kDirectoryEntryBytes <= root.Length(); offset += kDirectoryEntryBytes) {
        const ByteView entry = root.View(offset, kDirectoryEntryBytes);
        const std::uint8_t type = entry.LoadU8(0);
        // A type byte of 0 marks the end of the directory, and nothing after it is looked at.
        if (type == 0) break;
        const RootSystemEntry system{entry.LoadU8(1), entry.LoadU32Le(4), entry.LoadU32Le(20), entry.LoadU64Le(24)};
        if (type == kTypeAllocationBitmap) {
            found.bitmaps.push_back(system);
        } else if (type == kTypeUpcaseTable) {
            found.upcaseTables.push_back(system);
        } else if (type == kTypeVolumeLabel && found.label.empty()) {
            // The length byte comes from the disk. Capped at 11 units, the label ends at byte 2 +
            // 22 = 24, inside the 32-byte entry.
            const std::uint64_t units = std::min<std::uint64_t>(entry.LoadU8(1), kLabelUnits);
            found.label = core::Utf16LeToWide(entry.data + 2, static_cast<std::size_t>(units), true);
        }
    }
    return found;
}

// A small system file (bitmap, up-case table) read whole; nothing when any of it is unreadable.
std::optional<std::vector<std::uint8_t>> ReadMetadataFile(ExfatMount& mount, std::uint32_t firstCluster,
                                                          std::uint64_t length, ReadNotes& notes) {
    ExfatEntryInfo info;
    info.dataLength = length;
    info.validLength = length;
    info.firstCluster = firstCluster;
    // The flags stay 0, so the NoFatChain bit is not claimed for the file, and no bitmap is passed
    // because it may be the very file being loaded.
    const ClusterChain chain = ResolveChain(info, mount.geometry, *mount.fat, nullptr);
    // The chain must cover the whole length: 100,000 bytes need four clusters of 32,768, since
    // three hold only 98,304.
    if (!chain.ok || chain.coveredClusters * mount.geometry.clusterBytes < length) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::uint64_t at = 0;
    for (const FileExtent& piece : RunsToExtents(chain, info, mount.geometry)) {
        // A gap would leave zeros in the table that look like real content.
        if (piece.missing != 0) return std::nullopt;
        // Fresh notes for each piece: a read failure merely makes this file unusable, so only the
        // loss of the device is passed on to the caller.
        ReadNotes pieceNotes;
        pieceNotes.Note(mount.device->Read(piece.deviceOffset, bytes.data() + at, piece.length));
        notes.lost = notes.lost || pieceNotes.lost;
        if (pieceNotes.failed) return std::nullopt;
        at += piece.length;
    }
    if (at != length) return std::nullopt;
    return bytes;
}

void LoadUpcaseTable(ExfatMount& mount, const std::vector<RootSystemEntry>& tables, ReadNotes& notes) {
    // Takes the first entry of a plausible length; the upper bound also limits how much memory a
    // damaged length can claim.
    const auto table = std::find_if(tables.begin(), tables.end(), [](const RootSystemEntry& e) {
        return e.dataLength >= 2 && e.dataLength <= kMaxUpcaseBytes;
    });
    const auto bytes = table == tables.end()
                           ? std::nullopt
                           : ReadMetadataFile(mount, table->firstCluster, table->dataLength, notes);
    // The test of `bytes` has to come first: when no entry was found `table` is the end iterator
    // and must not be dereferenced.
    if (!bytes || ExfatTableChecksum(bytes->data(), bytes->size()) != table->checksum) {
        // Entry sets are then taken only where their SetChecksum holds.
        EngineLog(EngineLogLevel::Warn, L"exfat: no usable up-case table (missing, unreadable or TableChecksum wrong)");
        return;
    }
    mount.upcase = ExpandUpcaseTable(bytes->data(), bytes->size());
}

// With two FATs the bitmap that goes with the active FAT (BitmapFlags bit 0 = which one).
const RootSystemEntry* ChooseBitmap(const ExfatBootParams& boot, const std::vector<RootSystemEntry>& bitmaps) {
    const bool second = boot.NumberOfFats == 2 && (boot.VolumeFlags & 1) != 0;
    // With a single FAT `second` is false, so a bitmap with bit 0 clear is preferred.
    for (const RootSystemEntry& entry : bitmaps) {
        if (((entry.flags & 1) != 0) == second) return &entry;
    }
    // With one FAT any bitmap will do as a fallback. With two, a bitmap of the wrong FAT is not
    // used in place of the right one, and null is returned.
    if (boot.NumberOfFats == 1 && !bitmaps.empty()) return &bitmaps.front();
    return nullptr;
}

void LoadAllocationBitmap(ExfatMount& mount, const std::vector<RootSystemEntry>& bitmaps, ReadNotes& notes) {
    const RootSystemEntry* chosen = ChooseBitmap(mount.boot, bitmaps);
    const std::uint32_t clusters = mount.boot.ClusterCount;
    // One bit per cluster, rounded up to bytes: 1,001 clusters need 126. Only this many bytes are
    // read, even if the entry states a longer length.
    const std::uint64_t bytesNeeded = (std::uint64_t{clusters} + 7) / 8;
    const bool usable = chosen != nullptr && chosen->dataLength >= bytesNeeded && clusters <= kMaxBitmapClusters;
    const auto bytes = usable ? ReadMetadataFile(mount, chosen->firstCluster, bytesNeeded, notes) : std::nullopt;
    if (!bytes) {
        // Without it nothing tells which clusters are in use: no verdicts, no free space.
        EngineLog(EngineLogLevel::Warn, L"exfat: no usable allocation bitmap (missing, too short or unreadable)");
        return;
    }
    mount.inUse.Reset(clusters);
    for (std::size_t j = 0; j < bytes->size(); ++j) {
        // Packs the bytes low end first, so bit k of the file is bit k of the bitmap. Byte 9 goes
        // into word 1 shifted by 8, and its lowest bit is bit 72, which stands for cluster 74.
        mount.inUse.words[j / 8] |= std::uint64_t{(*bytes)[j]} << (8 * (j % 8));
    }
    // Clears the padding bits after the last cluster, which would otherwise be counted as used.
    // For 1,001 clusters the low 41 bits of the last word stay. A multiple of 64 is skipped
    // because its mask would be 0 and wipe a full word.
    if (clusters % 64 != 0) mount.inUse.words.back() &= (std::uint64_t{1} << (clusters % 64)) - 1;
    std::uint64_t used = 0;
    for (const std::uint64_t word : mount.inUse.words) used += static_cast<std::uint64_t>(std::popcount(word));
    mount.usedClusters = used;
    // Set last, once both the bits and the count are in place.
    mount.bitmapLoaded = true;
}

std::unique_ptr<ExfatMount> BuildMount(std::shared_ptr<io::BlockDevice> device, const ExfatBootParams& boot) {
    auto mount = std::make_unique<ExfatMount>();
    mount->device = std::move(device);
    mount->boot = boot;
    const unsigned sectorShift = boot.BytesPerSectorShift;
    mount->geometry.heapOffset = std::uint64_t{boot.ClusterHeapOffset} << sectorShift;
    // Both shifts add up: 9 for 512-byte sectors and 6 for 64 sectors per cluster give 1 << 15 =
    // 32,768 bytes.
    mount->geometry.clusterBytes = 1u << (sectorShift + boot.SectorsPerClusterShift);
    mount->geometry.clusterCount = boot.ClusterCount;
    mount->geometry.deviceBytes = mount->device->Size();
    const bool secondFat = boot.NumberOfFats == 2 && (boot.VolumeFlags & 1) != 0;
    // The second FAT starts where the first ends, FatLength sectors further on.
    const std::uint64_t fatSector = std::uint64_t{boot.FatOffset} + (secondFat ? boot.FatLength : 0);
    mount->fat = std::make_unique<FatTable>(mount->device, fatSector << sectorShift,
                                            std::uint64_t{boot.FatLength} << sectorShift, boot.ClusterCount);
    // The root directory is read up to 256 MiB, like every other directory.
    const unsigned clusterShift = static_cast<unsigned>(std::countr_zero(mount->geometry.clusterBytes));
    // With 32,768-byte clusters the limit is 8,192 clusters, or the whole heap if that is smaller.
    // The floor of 1 matters because Follow returns nothing for a limit of 0.
    const std::uint64_t maxRoot =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(kMaxRootBytes >> clusterShift, boot.ClusterCount));
    ClusterChain root = mount->fat->Follow(boot.FirstClusterOfRootDirectory, maxRoot);
    // The root's length is taken from the clusters its chain covers. If the first cluster is out
    // of range this is 0 and the scan finds no entries.
    mount->rootLength = root.coveredClusters * mount->geometry.clusterBytes;
    mount->rootRuns = std::move(root.runs);
    return mount;
}

// The order decides the code: a lost device outranks everything, and a read error is reported only
// once some sector was recognised as exFAT.
Result ProbeFailure(const BootRegionProbe& probe) {
    if (probe.deviceLost) return Result::Error(ErrorCode::device_removed);
    if (!probe.sawExfat) return Result::Error(ErrorCode::unsupported);
    return Result::Error(probe.readFailed ? ErrorCode::read_error : ErrorCode::corrupt);
}

}  // namespace

BootRegionProbe FindExfatBootRegion(io::BlockDevice& device) {
    BootRegionProbe probe;
    if (ReadBootRegion(device, 0, -1, probe)) {
        probe.found = true;
        return probe;
    }
    // An invalid main region cannot tell the sector size, so the backup, which starts at sector
    // 12, is tried for each size from 512 to 4,096: at bytes 6,144, 12,288, 24,576 and 49,152.
    for (int shift = 9; shift <= 12 && !probe.deviceLost; ++shift) {
        if (ReadBootRegion(device, 12ull << shift, shift, probe)) {
            probe.found = true;
            EngineLog(EngineLogLevel::Warn, L"exfat: main boot region invalid, using the backup at byte " +
                                                std::to_wstring(12ull << shift));
            return probe;
        }
    }
    return probe;
}

std::unique_ptr<ExfatMount> MountExfat(std::shared_ptr<io::BlockDevice> device, Result& result) {
    result = Result::Ok();
    if (!device) {
        result = Result::Error(ErrorCode::internal);
        return nullptr;
    }
    const BootRegionProbe probe = FindExfatBootRegion(*device);
    if (!probe.found) {
        result = ProbeFailure(probe);
        return nullptr;
    }
    auto mount = BuildMount(std::move(device), probe.params);
    ChainReader root(mount->device, mount->geometry, mount->rootRuns, mount->rootLength);
    const RootSystemEntries system = ScanRootSystemEntries(root);
    mount->label = system.label;
    ReadNotes notes;
    LoadUpcaseTable(*mount, system.upcaseTables, notes);
    LoadAllocationBitmap(*mount, system.bitmaps, notes);
    // Checked after all loading, because the steps above treat failed reads as damage; without
    // this a vanished device would come back as a mounted volume without tables.
    if (notes.lost || root.DeviceLost() || mount->fat->DeviceLost()) {
        result = Result::Error(ErrorCode::device_removed);
        return nullptr;
    }
    return mount;
}

// Expands the compressed up-case table. Units replace the slots in order, and 0xFFFF followed by a
// count skips that many, which keep mapping to themselves. The units 0xFFFF, 0x0061, 0x0041 skip
// 97 slots and set slot 0x61 to 0x41, so "a" maps to "A".
std::vector<std::uint16_t> ExpandUpcaseTable(const std::uint8_t* bytes, std::uint64_t length) {
    std::vector<std::uint16_t> table(65536);
    for (std::size_t u = 0; u < table.size(); ++u) table[u] = static_cast<std::uint16_t>(u);
    const ByteView view(bytes, length);
    const std::uint64_t units = view.length / 2;
    std::uint64_t position = 0;
    // Data beyond the 65,536th slot is ignored. `position` is 64 bits wide, so a skip can pass the
    // end without wrapping back to the start.
    for (std::uint64_t i = 0; i < units && position < table.size(); ++i) {
        const std::uint16_t unit = view.LoadU16Le(2 * i);
        if (unit == 0xFFFF) {
            // A skip mark in the last unit has no count, so the expansion ends there.
            if (i + 1 >= units) break;
            position += view.LoadU16Le(2 * (i + 1));
            ++i;
            continue;
        }
        table[static_cast<std::size_t>(position++)] = unit;
    }
    return table;
}

// Rotates the 32-bit sum right by one before adding each byte, with no byte left out. The bytes
// 0x01, 0x02 give 0x00000001 and then 0x80000000 + 2 = 0x80000002.
std::uint32_t ExfatTableChecksum(const std::uint8_t* bytes, std::uint64_t length) {
    std::uint32_t sum = 0;
    for (std::uint64_t i = 0; i < length; ++i) sum = std::rotr(sum, 1) + bytes[i];
    return sum;
}

}  // namespace velmora::engine::fs::exfat
