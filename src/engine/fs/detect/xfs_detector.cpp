// XFS: the superblock in the first sector of the volume, secondary superblocks at the start of
// every other allocation group (told apart by the AGF in the sector after them).
#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

// The superblock fields both probes need, plus what the AGF sector says about which group this
// copy belongs to.
struct XfsSuper {
    std::uint32_t blockSize = 0;
    std::uint32_t sectorSize = 0;
    std::uint64_t dataBlocks = 0;
    std::uint32_t agBlocks = 0;
    std::uint32_t agCount = 0;
    bool hasAgf = false;
    std::uint32_t agfNumber = 0;
    // A view into the caller's buffer, not a copy; Fill reads the UUID and label through it while
    // that buffer is still alive.
    ByteView sb;
};

// The range test on log runs before the shift, which keeps the shift count below 64. 4096 with log
// 12 holds, 4096 with log 13 does not.
bool LogMatches(std::uint64_t value, std::uint32_t log, std::uint32_t low, std::uint32_t high) {
    return log >= low && log <= high && value == (std::uint64_t{1} << log);
}

// Hard checks end the function, while the CRC and AGF results are only tallied. A version 4
// superblock has 9 checks and version 5 has 10, so a version 5 one with a bad CRC scores 9 * 95 /
// 10 = 85.
bool CheckXfsSuperblock(ByteView b, ProbeTally& t, XfsSuper& out) {
    if (!t.Check(b.length >= 512)) return false;
    if (!t.Check(b.Matches(0, "XFSB"))) return false;
    const std::uint32_t blockSize = b.LoadU32Be(4);
    if (!t.Check(LogMatches(blockSize, b.LoadU8(120), 9, 16))) return false;
    const std::uint32_t sectorSize = b.LoadU16Be(102);
    if (!t.Check(LogMatches(sectorSize, b.LoadU8(121), 9, 15))) return false;
    if (!t.Check(LogMatches(b.LoadU16Be(104), b.LoadU8(122), 8, 11))) return false;
    // The low four bits are the version number; the rest of the field holds feature flags.
    const std::uint32_t version = b.LoadU16Be(100) & 0xF;
    if (!t.Check(version >= 1 && version <= 5)) return false;
    // Held in 64 bits so that the group products below cannot wrap.
    const std::uint64_t agBlocks = b.LoadU32Be(84);
    const std::uint64_t agCount = b.LoadU32Be(88);
    const std::uint64_t dataBlocks = b.LoadU64Be(8);
    // The upper limit also protects the size in Fill: fewer than 2^48 blocks of at most 2^16 bytes
    // stay within 64 bits.
    if (!t.Check(agBlocks != 0 && agCount != 0 && dataBlocks >= 1 && dataBlocks <= (std::uint64_t{1} << 48) - 1)) {
        return false;
    }
    // The last group may be short but not empty: 4 groups of 1000 blocks allow 3001 to 4000 data
    // blocks.
    if (!t.Check(agBlocks * (agCount - 1) < dataBlocks && dataBlocks <= agBlocks * agCount)) return false;
    if (version == 5) {
        // sb_crc is CRC-32C over the superblock sector with the field itself taken as zero.
        bool crcHolds = false;
        if (b.length >= sectorSize) {
            static constexpr std::uint8_t kZero[4] = {};
            std::uint32_t crc = core::Crc32c(b.data, 224);
            // Four zero bytes take the place of the stored checksum, and each call continues from
            // the previous result. The stored value is little-endian, unlike the other superblock
            // numbers.
            crc = core::Crc32c(kZero, 4, crc);
            crc = core::Crc32c(b.data + 228, sectorSize - 228, crc);
            crcHolds = crc == b.LoadU32Le(224);
        }
        t.Check(crcHolds);
    }
    const ByteView agf = b.Sub(sectorSize, 512);
    out.hasAgf = agf.Matches(0, "XAGF") && agf.LoadU32Be(4) == 1;
    out.agfNumber = out.hasAgf ? agf.LoadU32Be(8) : 0;
    t.Check(out.hasAgf && out.agfNumber < agCount);
    out.blockSize = blockSize;
    out.sectorSize = sectorSize;
    out.dataBlocks = dataBlocks;
    out.agBlocks = static_cast<std::uint32_t>(agBlocks);
    out.agCount = static_cast<std::uint32_t>(agCount);
    out.sb = b;
    return true;
}

class Xfs final : public Detector {
public:
    FsKind Kind() const override { return kFsXfs; }
    std::uint32_t BytesNeeded() const override { return 0x2000; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        XfsSuper sb;
        // An AGF with a non-zero number marks a secondary superblock, which is left to the backup
        // probe. A missing AGF does not reject the volume; it just costs one check.
        if (!CheckXfsSuperblock(ByteView(data, length), t, sb) || (sb.hasAgf && sb.agfNumber != 0)) return false;
        Fill(out, options, sb, position, position, false, ScoreOf(t.passes, 95, t.checks));
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        XfsSuper sb;
        // Here the AGF is required, because its number is the one clue to how far this copy lies
        // from the volume start. Group 0 is the primary.
        if (!CheckXfsSuperblock(ByteView(data, length), t, sb) || !sb.hasAgf || sb.agfNumber == 0 ||
            sb.agfNumber >= sb.agCount) {
            return false;
        }
        std::uint64_t groupBytes = 0;
        std::uint64_t start = 0;
        // start is this group's distance from the volume start. With 4096-byte blocks, 1000 blocks
        // per group and group 2 it is 8192000, so a copy at 9240576 puts the volume at 1048576. A
        // position below that distance would need a negative start.
        if (!MulFits(sb.blockSize, sb.agBlocks, groupBytes) || !MulFits(groupBytes, sb.agfNumber, start) ||
            position < start) {
            return false;
        }
        Fill(out, options, sb, position - start, position, true, ScoreOf(t.passes, 95, t.checks));
        return true;
    }

private:
    static void Fill(FsProbe& out, ProbeOptions& options, const XfsSuper& sb, std::uint64_t offset,
                     std::uint64_t evidence, bool viaBackup, std::uint8_t score) {
        FillProbe(out, kFsXfs, offset, std::uint64_t{sb.blockSize} * sb.dataBlocks, sb.blockSize, sb.sb.LoadU64Le(32),
                  viaBackup, score, sb.sectorSize);
        // Set after FillProbe, which empties the label.
        out.label = Utf8Label(sb.sb, 108, 12);
        options.evidenceOffset = evidence;
        options.confidence = 95;
        options.sizeKnown = 1;
    }
};

}  // namespace

// Hands out the same stateless object on each call, so threads can share it.
IFsDetector& XfsDetector() {
    static Xfs detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
