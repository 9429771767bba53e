// exFAT: the main boot region at the volume start and its backup twelve sectors later; a second
// look at the FAT's two reserved entries and the root directory's volume-label entry.
#include <algorithm>
#include <vector>

#include "core/checksums.h"
#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

// The partition offset, volume length, FAT offset and cluster heap offset are in sectors; users
// multiply them by bytesPerSector, in 64 bits.
struct ExfatBoot {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t bytesPerCluster = 0;
    std::uint64_t partitionOffset = 0;
    std::uint64_t volumeLength = 0;
    std::uint32_t fatOffset = 0;
    std::uint32_t clusterHeapOffset = 0;
    std::uint32_t clusterCount = 0;
    std::uint32_t rootCluster = 0;
    std::uint32_t serial = 0;
};

// Fills `out` only on success. Checks that return false reject the sector, the others only lower
// the score, and the order matters because later arithmetic relies on ranges tested earlier.
bool CheckExfatBootSector(ByteView b, std::uint32_t hint, ProbeTally& t, ExfatBoot& out) {
    if (!t.Check(b.length >= 512)) return false;
    if (!t.Check(b.Matches(3, "EXFAT   "))) return false;
    if (!t.Check(b.LoadU8(0) == 0xEB && b.LoadU8(1) == 0x76 && b.LoadU8(2) == 0x90)) return false;
    bool zero = true;
    // These bytes hold the parameter block on FAT and NTFS volumes; exFAT requires them to be
    // zero, which keeps the formats apart.
    for (std::uint64_t i = 11; i < 64; ++i) zero = zero && b.data[i] == 0;
    if (!t.Check(zero)) return false;
    if (!t.Check(b.LoadU8(510) == 0x55 && b.LoadU8(511) == 0xAA)) return false;
    const std::uint32_t bpsShift = b.LoadU8(108);
    const std::uint32_t spcShift = b.LoadU8(109);
    // The sector shift is tested first so that 25 - bpsShift cannot wrap. Clusters reach at most
    // 2^25 bytes: with 512-byte sectors, shift 9, the cluster shift may go up to 16.
    if (!t.Check(bpsShift >= 9 && bpsShift <= 12 && spcShift <= 25 - bpsShift)) return false;
    const std::uint32_t fats = b.LoadU8(110);
    if (!t.Check(fats == 1 || fats == 2)) return false;
    const std::uint32_t bps = 1u << bpsShift;
    const std::uint64_t volumeLength = b.LoadU64Le(72);
    // The lower bound is 1 MiB, which is 2048 sectors of 512 bytes or 256 of 4096. The upper bound
    // keeps the volume's size in bytes within 64 bits.
    if (!t.Check(volumeLength >= (1u << 20) / bps && volumeLength <= (std::uint64_t{1} << 52) - 1)) return false;
    const std::uint32_t fatOffset = b.LoadU32Le(80);
    const std::uint32_t fatLength = b.LoadU32Le(84);
    if (!t.Check(fatOffset >= 24 && fatLength != 0)) return false;
    const std::uint32_t heap = b.LoadU32Le(88);
    if (!t.Check(heap >= std::uint64_t{fatOffset} + std::uint64_t{fats} * fatLength)) return false;
    // Must come before the subtraction for `fitting`, which would wrap otherwise.
    if (!t.Check(heap < volumeLength)) return false;
    const std::uint32_t clusterCount = b.LoadU32Le(92);
    const std::uint64_t fitting = (volumeLength - heap) >> spcShift;
    if (!t.Check(clusterCount != 0 && clusterCount <= fitting)) return false;
    // Fewer clusters than would fit is allowed but costs a point; 0xFFFFFFF5 is the format's own
    // limit.
    t.Check(clusterCount == std::min<std::uint64_t>(fitting, 0xFFFFFFF5u));
    // Each cluster takes a 4-byte FAT entry, and two reserved entries add 8 bytes: 1000 clusters
    // need 4008 bytes, so 8 sectors of 512.
    if (!t.Check(std::uint64_t{fatLength} * bps >= std::uint64_t{clusterCount} * 4 + 8)) return false;
    const std::uint32_t root = b.LoadU32Le(96);
    // Clusters are numbered from 2, so 100 clusters run from 2 to 101.
    if (!t.Check(root >= 2 && root <= std::uint64_t{clusterCount} + 1)) return false;
    if (!t.Check(b.LoadU8(105) == 1)) return false;
    const std::uint8_t percent = b.LoadU8(112);
    // Percentage of the heap in use, where 0xFF means not known.
    t.Check(percent <= 100 || percent == 0xFF);
    t.Check(bps == hint);
    // Sector 11 of the region repeats the checksum of the eleven sectors before it. With the whole
    // region at hand a mismatch rejects it; a shorter buffer instead fails two checks, so it
    // scores lower.
    if (b.length >= std::uint64_t{12} * bps) {
        const std::uint32_t checksum = core::ExfatBootChecksum(b.data, bps);
        bool all = true;
        for (std::uint64_t at = std::uint64_t{11} * bps; at < std::uint64_t{12} * bps; at += 4) {
            all = all && b.LoadU32Le(at) == checksum;
        }
        if (!t.Check(all)) return false;
        bool signatures = true;
        // Each of the eight extended boot sectors ends in this signature; with 512-byte sectors
        // the first one is at byte 1020.
        for (std::uint64_t s = 1; s <= 8; ++s) signatures = signatures && b.LoadU32Le((s + 1) * bps - 4) == 0xAA550000u;
        t.Check(signatures);
    } else {
        t.Check(false);
        t.Check(false);
    }
    // An offset out of range is treated like 0, meaning no start is recorded. The limit also keeps
    // its product with the sector size within 64 bits.
    std::uint64_t partitionOffset = b.LoadU64Le(64);
    if (partitionOffset > (std::uint64_t{1} << 51) - 1) partitionOffset = 0;
    out = {bps, bps << spcShift, partitionOffset, volumeLength, fatOffset, heap, clusterCount, root, b.LoadU32Le(100)};
    return true;
}

class ExFat final : public Detector {
public:
    FsKind Kind() const override { return kFsExFat; }
    std::uint32_t BytesNeeded() const override { return 0xC000; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                          std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        ExfatBoot boot;
        if (!CheckExfatBootSector(ByteView(data, length), sectorSize, t, boot)) return false;
        if (boot.partitionOffset != 0) {
            const std::uint64_t claimed = std::uint64_t{boot.bytesPerSector} * boot.partitionOffset;
            // A record 12 sectors past the start it names is the backup, which
            // ProbeBackupWithOptions handles. With a claimed start of 1048576 and 512-byte
            // sectors, one found at 1054720 is refused here.
            if (IsCopyOfClaimedStart(position, claimed, 12 * std::uint64_t{boot.bytesPerSector})) return false;
            // Any other mismatch only costs a point, so a volume copied to a different place is
            // still found.
            t.Check(position == claimed);
        }
        Fill(out, options, boot, position, position, false, ScoreOf(t.passes, 100, t.checks));
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        ExfatBoot boot;
        if (!CheckExfatBootSector(ByteView(data, length), sectorSize, t, boot)) return false;
        const std::uint64_t region = 12 * std::uint64_t{boot.bytesPerSector};
        // The backup lies one region after the volume start, so a smaller position has no room for
        // the main region and would wrap below.
        if (position < region) return false;
        if (boot.partitionOffset != 0) {
            const std::uint64_t claimed = std::uint64_t{boot.bytesPerSector} * boot.partitionOffset;
            // Found exactly where the record says the volume starts, this is the main region and
            // not a backup.
            if (position == claimed) return false;
            t.Check(claimed == position - region);
        }
        Fill(out, options, boot, position - region, position, true, ScoreOf(t.passes, 100, t.checks));
        return true;
    }

    void Refine(FsProbe& probe, ProbeOptions& options, const ProbeReadFn& read) const override {
        // Stands unless the FAT's reserved entries match below.
        options.verdict = ProbeVerdict::Doubtful;
        const std::uint64_t sector =
            probe.sectorSize >= 512 && probe.sectorSize <= 4096 ? probe.sectorSize : 512;
        std::vector<std::uint8_t> region(12 * sector);
        ExfatBoot boot;
        // Falls back to the backup region when the main one cannot be read or fails its checks.
        // Both reads use the probe's sector size, or 512 when that is out of range.
        if (!ReadRegion(read, probe.offset, region, boot) && !ReadRegion(read, probe.offset + 12 * sector, region, boot)) {
            return;
        }
        std::uint8_t fat[8] = {};
        static constexpr std::uint8_t kReserved[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // A mismatch or failed read leaves the verdict doubtful, yet the label is still looked
        // for.
        if (read(probe.offset + std::uint64_t{boot.bytesPerSector} * boot.fatOffset, fat, sizeof fat) &&
            std::equal(fat, fat + 8, kReserved)) {
            options.verdict = ProbeVerdict::Confirmed;
        }
        // Reads at most 64 KiB of the root's first cluster, so a label entry further on is not
        // found.
        const std::uint64_t bytes = std::min<std::uint64_t>(boot.bytesPerCluster, 65536);
        // The heap begins with cluster 2, hence the subtraction; the boot check has already
        // ensured that rootCluster is at least 2.
        const std::uint64_t at = probe.offset + std::uint64_t{boot.bytesPerSector} * boot.clusterHeapOffset +
                                 std::uint64_t{boot.bytesPerCluster} * (boot.rootCluster - 2);
        std::vector<std::uint8_t> root(bytes);
        if (!read(at, root.data(), bytes)) return;
        for (std::uint64_t entry = 0; entry + 32 <= bytes; entry += 32) {
            const std::uint8_t type = root[entry];
            // Type 0 marks the end of the directory.
            if (type == 0) break;
            if (type == 0x83) {
                // The length byte comes from disk, so it is clipped to 11 characters; these 22
                // bytes after the 2-byte head stay inside the 32-byte entry.
                const std::size_t count = std::min<std::uint8_t>(root[entry + 1], 11);
                probe.label = CleanLabel(core::Utf16LeToWide(root.data() + entry + 2, count, false));
                break;
            }
        }
    }

private:
    static bool ReadRegion(const ProbeReadFn& read, std::uint64_t offset, std::vector<std::uint8_t>& region,
                           ExfatBoot& boot) {
        ProbeTally t;
        // The sector size hint of 0 matches no valid size; that costs one check in a tally nobody
        // reads here.
        return read(offset, region.data(), region.size()) &&
               CheckExfatBootSector(ByteView(region.data(), region.size()), 0, t, boot);
    }

    static void Fill(FsProbe& out, ProbeOptions& options, const ExfatBoot& boot, std::uint64_t offset,
                     std::uint64_t evidence, bool viaBackup, std::uint8_t score) {
        FillProbe(out, kFsExFat, offset, std::uint64_t{boot.bytesPerSector} * boot.volumeLength, boot.bytesPerCluster,
                  boot.serial, viaBackup, score, boot.bytesPerSector);
        options.evidenceOffset = evidence;
        // Keeps a missing partition offset distinct from a volume that names a real start.
        options.claimedStart = boot.partitionOffset != 0
                                   ? std::uint64_t{boot.bytesPerSector} * boot.partitionOffset
                                   : kNoClaimedStart;
        options.confidence = 100;
        options.sizeKnown = 1;
    }
};

}  // namespace

IFsDetector& ExFatDetector() {
    static ExFat detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
