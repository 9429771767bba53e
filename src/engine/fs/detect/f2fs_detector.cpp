// F2FS: two superblock copies, 1 KiB into the first and the second 4 KiB block of the volume.
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

// Recognises F2FS volumes from either superblock copy and turns the match into a scored probe
// result. Both probes pass their block through CheckF2fsSuperblock, which rejects on hard limits
// and hands over the few values needed. They then add points for softer signs and finish in Fill,
// the backup probe after moving the start back by one 4 KiB block.
constexpr std::uint32_t kF2fsMagic = 0xF2F52010u;

struct F2fsSuper {
    std::uint32_t logSectorSize = 0;
    std::uint64_t blockCount = 0;
    // Tells whether the words at offsets 44 and 48 are both non-zero. It earns a point but does
    // not decide acceptance.
    bool counts = false;
    ByteView sb;
};

// The hard checks on one superblock copy.
bool CheckF2fsSuperblock(ByteView sb, F2fsSuper& out) {
    if (sb.length < 1024 || sb.LoadU32Le(0) != kF2fsMagic) return false;
    const std::uint32_t logSector = sb.LoadU32Le(8);
    const std::uint32_t logBlock = sb.LoadU32Le(16);
    if (logSector < 9 || logSector > 12 || logBlock != 12) return false;
    // The sum is formed in 64 bits so that a huge stored value cannot wrap round to 12. A 512-byte
    // sector (log 9) needs 3 here, for eight sectors per block.
    if (logSector + std::uint64_t{sb.LoadU32Le(12)} != logBlock || sb.LoadU32Le(20) != 9) return false;
    const std::uint64_t blocks = sb.LoadU64Le(36);
    // Keeps the block count times 4096, as computed in Fill, below 2^64.
    if (blocks < 1 || blocks > (std::uint64_t{1} << 52) - 1) return false;
    out = {logSector, blocks, sb.LoadU32Le(44) != 0 && sb.LoadU32Le(48) != 0, sb};
    return true;
}

class F2fs final : public Detector {
public:
    FsKind Kind() const override { return kFsF2fs; }
    std::uint32_t BytesNeeded() const override { return 0x2000; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                          std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        const ByteView buffer(data, length);
        F2fsSuper sb;
        if (!CheckF2fsSuperblock(buffer.Sub(1024, 1024), sb)) return false;
        // Five base points plus up to three: plausible counts, the magic of the second copy at
        // 4096 + 1024 = 5120, and a matching sector size. At five each the score runs from 25 to
        // 40, the confidence set in Fill.
        const std::uint32_t points = 5 + (sb.counts ? 1 : 0) + (buffer.LoadU32Le(5120) == kF2fsMagic ? 1 : 0) +
                                     ((1u << sb.logSectorSize) == sectorSize ? 1 : 0);
        Fill(out, options, sb, position, position + 1024, false, static_cast<std::uint8_t>(points * 5));
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        F2fsSuper sb;
        // `position` is the start of the second 4 KiB block, so a smaller value leaves no room for
        // the volume start before it.
        if (!CheckF2fsSuperblock(ByteView(data, length).Sub(1024, 1024), sb) || position < 4096) return false;
        // Ranges from 5 to 7: six points, one more for plausible counts, one less for a different
        // sector size.
        const std::uint32_t points = 6 + (sb.counts ? 1 : 0) - ((1u << sb.logSectorSize) != sectorSize ? 1 : 0);
        Fill(out, options, sb, position - 4096, position + 1024, true, ScoreOf(points, 40, 7));
        return true;
    }

private:
    static void Fill(FsProbe& out, ProbeOptions& options, const F2fsSuper& sb, std::uint64_t offset,
                     std::uint64_t evidence, bool viaBackup, std::uint8_t score) {
        FillProbe(out, kFsF2fs, offset, sb.blockCount * 4096, 4096, sb.sb.LoadU64Le(108), viaBackup, score,
                  1u << sb.logSectorSize);
        // Reads from the probe buffer through the stored view, so the data must still be alive at
        // this point.
        out.label = Utf16LeLabel(sb.sb, 124, 256);
        options.evidenceOffset = evidence;
        options.confidence = 40;
        options.sizeKnown = 1;
    }
};

}  // namespace

IFsDetector& F2fsDetector() {
    static F2fs detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
