// ext2/3/4: the primary superblock 1 KiB into the volume, backup superblocks at the start of
// their groups, and the second look through the ext volume check.
#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/ext_features.h"
#include "engine/fs/detect/probe_text.h"
#include "engine/fs/ext/ext_volume_check.h"

namespace velmora::engine::fs::detect {
namespace {

using namespace ext_bits;

// Recognises ext2, ext3 and ext4 volumes from a single 1 KiB superblock, scores the match and
// fills in the probe result. CheckExtSuperblock does the shared work and copies the decoded values
// into ExtSuper once its hard tests hold. The primary and backup probes both start there, then
// part ways on the stored group number, zero for the first and non-zero for the second, and both
// end in Fill. Refine works on an already filled probe through a read callback and can replace its
// verdict and label.
struct ExtSuper {
    FsKind kind = kFsUnknown;
    std::uint32_t blockSize = 0;
    std::uint32_t clusterSize = 0;
    std::uint64_t blocksCount = 0;
    std::uint32_t firstDataBlock = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t groupNumber = 0;
    bool sparseSuper = false;
    bool sparseSuper2 = false;
    std::uint32_t backupGroups[2] = {};
    std::uint64_t serial = 0;
    ByteView sb;  // for the label, decoded only on a hit
};

// Tests whose result leads to a return are hard and reject the candidate. Tests whose result is
// ignored only add to the tally behind the score. `out` is written after the last hard test, so a
// rejected superblock leaves it untouched.
bool CheckExtSuperblock(ByteView sb, ProbeTally& t, ExtSuper& out) {
    if (!t.Check(sb.length >= 1024)) return false;
    if (!t.Check(sb.LoadU16Le(56) == 0xEF53)) return false;
    const std::uint32_t logBlock = sb.LoadU32Le(24);
    if (!t.Check(logBlock <= 6)) return false;
    const std::uint32_t blockSize = 1024u << logBlock;
    const std::uint32_t roCompat = sb.LoadU32Le(100);
    const std::uint32_t incompat = sb.LoadU32Le(96);
    const std::uint32_t compat = sb.LoadU32Le(92);
    const bool bigalloc = (roCompat & kRoCompatBigalloc) != 0;
    std::uint32_t clusterSize = blockSize;
    if (bigalloc) {
        const std::uint32_t logCluster = sb.LoadU32Le(28);
        if (!t.Check(logCluster >= logBlock && logCluster <= 22)) return false;
        // 1024 << 22 is 4 GiB, which does not fit in 32 bits, so that size is reported as 0. The
        // largest size kept is 1024 << 21, or 2 GiB.
        clusterSize = logCluster == 22 ? 0 : 1024u << logCluster;
    }
    const bool is64 = (incompat & kIncompat64Bit) != 0;
    const std::uint64_t blocks = sb.LoadU32Le(4) | (is64 ? std::uint64_t{sb.LoadU32Le(336)} << 32 : 0);
    if (!t.Check(blocks != 0)) return false;
    const std::uint64_t reserved = sb.LoadU32Le(12) | (is64 ? std::uint64_t{sb.LoadU32Le(344)} << 32 : 0);
    const std::uint32_t inodes = sb.LoadU32Le(0);
    // `reserved` is loaded from the offsets of the free block count, so this requires that neither
    // free blocks nor free inodes exceed their totals.
    if (!t.Check(blocks >= reserved && inodes >= sb.LoadU32Le(16))) return false;
    const std::uint32_t firstData = sb.LoadU32Le(20);
    if (!t.Check(bigalloc || firstData == (blockSize == 1024 ? 1u : 0u))) return false;
    if (!t.Check(firstData < blocks)) return false;
    const std::uint32_t blocksPerGroup = sb.LoadU32Le(32);
    const std::uint32_t inodesPerGroup = sb.LoadU32Le(40);
    // A group's inode bitmap fills one block, so a 4096-byte block allows at most 32768 inodes per
    // group. The zero tests also protect the division by blocksPerGroup below.
    if (!t.Check(blocksPerGroup != 0 && inodesPerGroup != 0 && inodesPerGroup <= std::uint64_t{blockSize} * 8)) {
        return false;
    }
    // With bigalloc the bitmap counts clusters, so a group may hold more blocks than one bitmap
    // block has bits.
    if (!t.Check(bigalloc || blocksPerGroup <= std::uint64_t{blockSize} * 8)) return false;
    // This cap keeps the byte size computed in Fill within 64 bits: (2^48 - 1) blocks of 65536
    // bytes is still below 2^64.
    if (!t.Check(blocks <= (std::uint64_t{1} << 48) - 1)) return false;
    if (!t.Check(sb.LoadU16Le(58) <= 7)) return false;
    if (!t.Check(sb.LoadU16Le(60) <= 3)) return false;
    const std::uint32_t revision = sb.LoadU32Le(76);
    if (!t.Check(revision <= 1)) return false;
    if (revision == 1) {
        const std::uint32_t inodeSize = sb.LoadU16Le(88);
        if (!t.Check(inodeSize >= 128 && IsPowerOfTwo(inodeSize) && inodeSize <= blockSize)) return false;
    }
    // Rounds up so that a short last group counts: 100000 blocks from block 0 at 32768 per group
    // give 132767 / 32768 = 4 groups.
    const std::uint64_t groups = (blocks - firstData + blocksPerGroup - 1) / blocksPerGroup;
    t.Check(std::uint64_t{inodes} == std::uint64_t{inodesPerGroup} * groups);
    if (roCompat & kRoCompatMetadataCsum) t.Check(sb.LoadU32Le(1020) == ~core::Crc32c(sb.data, 1020));
    // The order matters: a volume with an ext4 feature usually has a journal too, so the ext4
    // masks must be tested before the journal bit.
    out.kind = (roCompat & 0x678) != 0 || (incompat & 0x3C0) != 0 ? kFsExt4
               : (compat & kCompatHasJournal) != 0                ? kFsExt3
                                                                  : kFsExt2;
    out.blockSize = blockSize;
    out.clusterSize = clusterSize;
    out.blocksCount = blocks;
    out.firstDataBlock = firstData;
    out.blocksPerGroup = blocksPerGroup;
    out.groupNumber = sb.LoadU16Le(90);
    out.sparseSuper = (roCompat & kRoCompatSparseSuper) != 0;
    out.sparseSuper2 = (compat & kCompatSparseSuper2) != 0;
    out.backupGroups[0] = sb.LoadU32Le(588);
    out.backupGroups[1] = sb.LoadU32Le(592);
    out.serial = sb.LoadU64Le(104);
    out.sb = sb;
    return true;
}

// Divides `base` out until it no longer fits: 27 goes 9, 3, 1 and passes for base 3, while 45
// stops at 5 and fails. `base` must be at least 2, or the loop would not end.
bool IsPowerOf(std::uint64_t value, std::uint64_t base) {
    // Also turns away 0, which would divide evenly forever. It makes 1 fail as well, which is why
    // the caller tests group 1 by itself.
    if (value < base) return false;
    while (value % base == 0) value /= base;
    return value == 1;
}

class Ext final : public Detector {
public:
    FsKind Kind() const override { return kFsExt4; }
    std::uint32_t BytesNeeded() const override { return 0x800; }
    // Relies on the three ext kinds being consecutive values of FsKind.
    bool Handles(FsKind kind) const override { return kind >= kFsExt2 && kind <= kFsExt4; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        ExtSuper sb;
        // A non-zero group number marks a backup copy, whose position is not the volume start.
        // Passing this test is the extra point added to both sides of the score.
        if (!CheckExtSuperblock(ByteView(data, length).Sub(1024, 1024), t, sb) || sb.groupNumber != 0) return false;
        Fill(out, options, sb, position, position + 1024, false, ScoreOf(t.passes + 1, 100, t.checks + 1));
        return true;
    }

    // Here `position` is the superblock itself, not 1 KiB before it. The volume start is found by
    // going back over the preceding groups: group 1 with 32768 blocks of 4096 bytes lies 134217728
    // bytes in, so that much is subtracted from `position`.
    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        ExtSuper sb;
        if (!CheckExtSuperblock(ByteView(data, length).Sub(0, 1024), t, sb) || sb.groupNumber == 0) return false;
        const std::uint64_t g = sb.groupNumber;
        std::uint64_t block = 0;
        std::uint64_t start = 0;
        if (!MulFits(g, sb.blocksPerGroup, block) || !AddFits(block, sb.firstDataBlock, block) ||
            block >= sb.blocksCount || !MulFits(block, sb.blockSize, start) || position < start) {
            return false;
        }
        if (sb.sparseSuper2 || sb.sparseSuper) {
            // With sparse_super2 the superblock names its backup groups. With plain sparse_super
            // they are 1 and the powers of 3, 5 and 7, such as 3, 5, 7, 9, 25 and 27. A copy
            // elsewhere costs one point but is still reported.
            const bool expected = sb.sparseSuper2
                                      ? g == sb.backupGroups[0] || g == sb.backupGroups[1]
                                      : g == 1 || IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
            t.checks += 3;
            t.passes += 2 + (expected ? 1 : 0);
        } else {
            t.checks += 2;
            t.passes += 2;
        }
        Fill(out, options, sb, position - start, position, true, ScoreOf(t.passes, 100, t.checks));
        return true;
    }

    void Refine(FsProbe& probe, ProbeOptions& options, const ProbeReadFn& read) const override {
        std::wstring label;
        const ext::SecondCheck check = ext::CheckVolume(read, probe.offset, &label);
        // Without a valid primary superblock, as can happen when a backup led here, the verdict
        // and label already set are kept.
        if (check == ext::SecondCheck::NoSuperblock) return;
        options.verdict = check == ext::SecondCheck::Confirmed ? ProbeVerdict::Confirmed : ProbeVerdict::Doubtful;
        probe.label = CleanLabel(std::move(label));
    }

private:
    static void Fill(FsProbe& out, ProbeOptions& options, const ExtSuper& sb, std::uint64_t offset,
                     std::uint64_t evidence, bool viaBackup, std::uint8_t score) {
        FillProbe(out, sb.kind, offset, std::uint64_t{sb.blockSize} * sb.blocksCount, sb.clusterSize, sb.serial,
                  viaBackup, score, 0);
        // Reads through the view into the probe buffer, so Fill has to run while the caller's data
        // is still valid.
        out.label = Utf8Label(sb.sb, 120, 16);
        options.evidenceOffset = evidence;
        options.confidence = 100;
        options.sizeKnown = 1;
    }
};

}  // namespace

IFsDetector& ExtDetector() {
    static Ext detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
