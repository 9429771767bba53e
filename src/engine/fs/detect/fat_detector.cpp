// FAT12/16/32: the BIOS parameter block at the volume start, the FAT32 backup boot sector, and a
// second look at the first FAT's reserved entries and the root directory's volume-label entry.
#include <algorithm>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

// Recognises FAT12, FAT16 and FAT32 from a boot sector, finds FAT32 volumes through their backup
// boot sector, and verifies a hit by reading further into the volume. CheckFatBootSector does the
// decoding for all three routes and fills FatBoot only when its hard tests hold. The two probes
// add their own position tests, score the tally and report through Fill. Refine parses the boot
// sector again through the callback, then uses that geometry to reach the first FAT and the root
// directory.
struct FatBoot {
    FsKind type = kFsUnknown;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reserved = 0;
    std::uint32_t fats = 0;
    std::uint32_t rootEntries = 0;
    std::uint64_t totalSectors = 0;
    std::uint64_t sectorsPerFat = 0;
    std::uint64_t rootDirSectors = 0;
    std::uint32_t rootCluster = 0;
    std::uint32_t backupSector = 0;
    std::uint8_t media = 0;
    std::uint32_t hiddenSectors = 0;
    std::uint32_t serial = 0;
    std::wstring label;
};

// A failed test either rejects the sector or, where its result is ignored, only lowers the score.
// `hint` is the expected sector size and belongs to the second kind. `out` changes only once
// rejection is no longer possible.
bool CheckFatBootSector(ByteView b, std::uint32_t hint, ProbeTally& t, FatBoot& out) {
    if (!t.Check(b.length >= 512)) return false;
    if (!t.Check(b.LoadU8(510) == 0x55 && b.LoadU8(511) == 0xAA)) return false;
    if (!t.Check((b.LoadU8(0) == 0xEB && b.LoadU8(2) == 0x90) || b.LoadU8(0) == 0xE9)) return false;
    const std::uint32_t bps = b.LoadU16Le(11);
    if (!t.Check(bps == 512 || bps == 1024 || bps == 2048 || bps == 4096)) return false;
    const std::uint32_t spc = b.LoadU8(13);
    if (!t.Check(spc >= 1 && spc <= 128 && IsPowerOfTwo(spc))) return false;
    const std::uint32_t bpc = bps * spc;
    if (!t.Check(bpc <= 0x10000)) return false;
    t.Check(bpc <= 0x8000);
    const std::uint32_t reserved = b.LoadU16Le(14);
    if (!t.Check(reserved != 0)) return false;
    const std::uint32_t fats = b.LoadU8(16);
    if (!t.Check(fats == 1 || fats == 2)) return false;
    const std::uint8_t media = b.LoadU8(21);
    if (!t.Check(media == 0xF0 || media >= 0xF8)) return false;
    const std::uint32_t total16 = b.LoadU16Le(19);
    const std::uint32_t total32 = b.LoadU32Le(32);
    // The 16-bit count wins when it is set; otherwise the 32-bit one applies. Having both set
    // costs a point but does not reject.
    const std::uint64_t total = total16 != 0 ? total16 : total32;
    if (!t.Check(total != 0)) return false;
    t.Check(total16 == 0 || total32 == 0);
    const std::uint32_t spf16 = b.LoadU16Le(22);
    const std::uint64_t spf = spf16 != 0 ? spf16 : b.LoadU32Le(36);
    if (!t.Check(spf != 0)) return false;
    const std::uint32_t rootEntries = b.LoadU16Le(17);
    // Rounds the fixed root directory up to whole sectors: 512 entries of 32 bytes are 16384
    // bytes, or 32 sectors of 512. On FAT32 there are no such entries and the result is 0.
    const std::uint64_t rootDirSectors = (std::uint64_t{rootEntries} * 32 + bps - 1) / bps;
    const std::uint64_t firstData = reserved + fats * spf + rootDirSectors;
    // Must come before the cluster count, whose unsigned subtraction would otherwise wrap.
    if (!t.Check(firstData < total)) return false;
    const std::uint64_t clusters = (total - firstData) / spc;
    if (!t.Check(clusters != 0)) return false;
    // The type follows from the cluster count alone: 4084 clusters are FAT12, 4085 to 65524 are
    // FAT16, and 65525 or more are FAT32. The type text in the boot sector is not consulted.
    const FsKind type = clusters < 4085 ? kFsFat12 : clusters < 65525 ? kFsFat16 : kFsFat32;
    std::uint32_t signatureOffset = 38;
    std::uint32_t rootCluster = 0;
    std::uint32_t backup = 0;
    if (type == kFsFat32) {
        if (!t.Check(total16 == 0 && spf16 == 0 && rootEntries == 0)) return false;
        rootCluster = b.LoadU32Le(44);
        // Cluster numbers start at 2, so the last valid one is clusters + 1. Refine depends on the
        // lower limit when it subtracts 2.
        if (!t.Check(rootCluster >= 2 && rootCluster <= clusters + 1)) return false;
        t.Check(b.LoadU16Le(42) == 0);
        backup = b.LoadU16Le(50);
        // The backup must lie in the reserved area ahead of the first FAT. Zero means that there
        // is none.
        if (!t.Check(backup < reserved)) return false;
        t.Check(backup == 0 || backup == 6);
        t.Check(b.LoadU16Le(48) < reserved);
        signatureOffset = 66;
    } else {
        if (!t.Check(rootEntries != 0 && rootEntries % 16 == 0 && spf16 != 0)) return false;
        t.Check(rootEntries * 32 % bps == 0);
    }
    // Bytes the FAT needs for every cluster plus its two reserved entries, at 12, 16 or 32 bits
    // each. For 1000 clusters FAT12 needs 1002 * 1.5 = 1503 bytes, and (3000 + 7) / 2 gives the
    // same.
    const std::uint64_t needed = type == kFsFat12   ? (3 * clusters + 7) / 2
                                 : type == kFsFat16 ? 2 * clusters + 4
                                                    : 4 * clusters + 8;
    if (!t.Check(bps * spf >= needed)) return false;
    t.Check(bps == hint);
    out = FatBoot{};
    // Serial and label are present only behind the 0x29 signature. Without it they keep the
    // defaults from the reset above, and the volume is still accepted.
    if (t.Check(b.Fits(signatureOffset, 1) && b.LoadU8(signatureOffset) == 0x29)) {
        out.serial = b.LoadU32Le(signatureOffset + 1);
        if (b.Fits(signatureOffset + 5, 11)) out.label = FatLabelText(b.data + signatureOffset + 5);
    }
    out.type = type;
    out.bytesPerSector = bps;
    out.sectorsPerCluster = spc;
    out.reserved = reserved;
    out.fats = fats;
    out.rootEntries = rootEntries;
    out.totalSectors = total;
    out.sectorsPerFat = spf;
    out.rootDirSectors = rootDirSectors;
    out.rootCluster = rootCluster;
    out.backupSector = backup;
    out.media = media;
    out.hiddenSectors = b.LoadU32Le(28);
    return true;
}

class Fat final : public Detector {
public:
    FsKind Kind() const override { return kFsFat32; }
    std::uint32_t BytesNeeded() const override { return 0x200; }
    // Relies on the three FAT kinds being consecutive values of FsKind.
    bool Handles(FsKind kind) const override { return kind >= kFsFat12 && kind <= kFsFat32; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                          std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        FatBoot boot;
        if (!CheckFatBootSector(ByteView(data, length), sectorSize, t, boot)) return false;
        const std::uint64_t claimed = std::uint64_t{boot.bytesPerSector} * boot.hiddenSectors;
        // A FAT32 backup boot sector passes the same tests as the primary. Accepting it here would
        // report a volume that starts several sectors too late.
        if (boot.type == kFsFat32 && boot.backupSector != 0 &&
            IsCopyOfClaimedStart(position, claimed, std::uint64_t{boot.bytesPerSector} * boot.backupSector)) {
            return false;
        }
        // The hidden sector count should equal the volume's position, but a mismatch only lowers
        // the score.
        t.Check(position == claimed);
        Fill(out, options, boot, position, position, false, ScoreOf(t.passes, 95, t.checks));
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        FatBoot boot;
        if (!CheckFatBootSector(ByteView(data, length), sectorSize, t, boot)) return false;
        if (boot.type != kFsFat32 || boot.backupSector == 0) return false;
        const std::uint64_t claimed = std::uint64_t{boot.bytesPerSector} * boot.hiddenSectors;
        // Distance from the volume start to this copy: backup sector 6 with 512-byte sectors gives
        // 3072 bytes, which is then taken off `position`.
        const std::uint64_t back = std::uint64_t{boot.backupSector} * boot.bytesPerSector;
        // A sector lying where its own hidden sector count puts the volume start is the primary,
        // not a backup. The first half keeps the subtraction from wrapping.
        if (position < back || position == claimed) return false;
        t.Check(claimed == position - back);
        Fill(out, options, boot, position - back, position, true, ScoreOf(t.passes, 95, t.checks));
        return true;
    }

    void Refine(FsProbe& probe, ProbeOptions& options, const ProbeReadFn& read) const override {
        // Set first, so that each early return leaves the volume doubtful unless the FAT test
        // below has already confirmed it.
        options.verdict = ProbeVerdict::Doubtful;
        const std::uint64_t sector = probe.sectorSize != 0 ? probe.sectorSize : 512;
        FatBoot boot;
        // Falls back to sector 6, the usual place of the FAT32 backup, when the first sector
        // cannot be read or parsed. With both gone the label stays as the probe left it.
        if (!ReadBoot(read, probe.offset, boot) && !ReadBoot(read, probe.offset + 6 * sector, boot)) return;
        const std::uint64_t bps = boot.bytesPerSector;
        std::uint8_t fat[8] = {};
        if (read(probe.offset + boot.reserved * bps, fat, sizeof fat)) {
            // The first entry repeats the media byte and the bits after it are set. With media
            // 0xF8, FAT12 starts F8 FF FF and FAT16 starts F8 FF FF FF. FAT32 entries use 28 bits,
            // so the upper half of bytes 3 and 7 is masked out.
            bool good = fat[0] == boot.media && fat[1] == 0xFF && fat[2] == 0xFF;
            if (boot.type == kFsFat16) good = good && fat[3] == 0xFF;
            if (boot.type == kFsFat32) good = good && (fat[3] & 0x0F) == 0x0F && (fat[7] & 0x0F) == 0x0F;
            if (good) options.verdict = ProbeVerdict::Confirmed;
        }
        // The root directory's volume-label entry is what the system shows; the boot sector's copy
        // is often stale.
        const std::uint64_t fatsEnd = boot.reserved + boot.fats * boot.sectorsPerFat;
        std::uint64_t rootSector = fatsEnd;
        std::uint64_t rootBytes = boot.rootDirSectors * bps;
        if (boot.type == kFsFat32) {
            // Cluster 2 is the first one after the FATs, hence the subtraction. Only the root
            // directory's first cluster is searched, as the chain is not followed.
            rootSector = fatsEnd + std::uint64_t{boot.rootCluster - 2} * boot.sectorsPerCluster;
            rootBytes = bps * boot.sectorsPerCluster;
        }
        // A FAT32 cluster is already at most 65536 bytes, so this limits only a large fixed root
        // directory.
        rootBytes = std::min<std::uint64_t>(rootBytes, 65536);
        std::vector<std::uint8_t> root(rootBytes);
        // The verdict is already decided here, so a failed read costs only the label.
        if (rootBytes == 0 || !read(probe.offset + rootSector * bps, root.data(), rootBytes)) return;
        for (std::uint64_t at = 0; at + 32 <= rootBytes; at += 32) {
            const std::uint8_t first = root[at];
            // A zero first byte marks the end of the directory, whereas 0xE5 marks a single
            // deleted entry to step over.
            if (first == 0) break;
            if (first == 0xE5) continue;
            const std::uint8_t attributes = root[at + 11];
            // Long-name entries have attribute 0x0F, which includes the volume-label bit 0x08, so
            // they must be ruled out separately.
            if (attributes != 0x0F && (attributes & 0x08) != 0 && (attributes & 0x10) == 0) {
                std::wstring label = FatLabelText(root.data() + at);
                // An empty name keeps the boot sector's label, and the search ends at this entry
                // either way.
                if (!label.empty()) probe.label = std::move(label);
                break;
            }
        }
    }

private:
    static bool ReadBoot(const ProbeReadFn& read, std::uint64_t offset, FatBoot& boot) {
        std::uint8_t sector[512];
        ProbeTally t;
        // The hint of 0 matches no sector size, but that test affects only the tally, which is
        // discarded here.
        return read(offset, sector, sizeof sector) && CheckFatBootSector(ByteView(sector, sizeof sector), 0, t, boot);
    }

    static void Fill(FsProbe& out, ProbeOptions& options, FatBoot& boot, std::uint64_t offset, std::uint64_t evidence,
                     bool viaBackup, std::uint8_t score) {
        const FsKind kind = viaBackup ? kFsFat32 : boot.type;
        FillProbe(out, kind, offset, std::uint64_t{boot.bytesPerSector} * boot.totalSectors,
                  boot.bytesPerSector * boot.sectorsPerCluster, boot.serial, viaBackup, score, boot.bytesPerSector);
        // Moves the label out of `boot`, so the caller must not rely on it afterwards.
        out.label = std::move(boot.label);
        options.evidenceOffset = evidence;
        // Passes on where the boot sector says the volume starts, which can differ from the offset
        // reported.
        options.claimedStart = std::uint64_t{boot.bytesPerSector} * boot.hiddenSectors;
        options.confidence = 95;
        options.sizeKnown = 1;
    }
};

}  // namespace

IFsDetector& FatDetector() {
    // Built on the first call and shared from then on; Fat has no data members, so calls leave
    // nothing behind in it.
    static Fat detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
