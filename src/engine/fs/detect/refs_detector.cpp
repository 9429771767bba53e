// ReFS: the boot sector at the volume start, and its copy in the volume's last sector. No second
// look: the metadata behind it is not read.
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"

namespace velmora::engine::fs::detect {
namespace {

// The checked boot sector values, written once the hard checks have all held, so both probes can
// use them without further range tests.
struct RefsBoot {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t bytesPerCluster = 0;
    std::uint64_t size = 0;
    std::uint64_t serial = 0;
    std::uint8_t score = 0;
};

// Shared by the primary and the backup probe, since both sectors have the same layout. A failed
// hard check returns at once; the version and the sector size hint only move the score.
bool CheckRefsBootSector(ByteView b, std::uint32_t hint, RefsBoot& out) {
    if (b.length < 512) return false;
    // The explicit length 8 keeps the four NUL bytes in the comparison; a view made from the plain
    // literal would stop after "ReFS".
    if (!b.Matches(3, std::string_view("ReFS\0\0\0\0", 8)) || !b.Matches(16, "FSRS")) return false;
    const std::uint32_t bps = b.LoadU32Le(32);
    if (bps != 512 && bps != 4096) return false;
    const std::uint32_t spc = b.LoadU32Le(36);
    if (spc < 1 || spc > 128) return false;
    // At most 4096 * 128 = 524288, so 32 bits suffice. 512 * 8 = 4096 and 4096 * 16 = 65536 pass
    // the next test, 512 * 16 = 8192 does not.
    const std::uint32_t bpc = bps * spc;
    if (bpc != 4096 && bpc != 65536) return false;
    const std::uint64_t total = b.LoadU64Le(24);
    std::uint64_t size = 0;
    if (total == 0 || !MulFits(bps, total, size)) return false;
    const std::uint8_t major = b.LoadU8(40);
    const std::uint32_t soft = (major >= 1 && major <= 3 ? 1 : 0) + (bps == hint ? 1 : 0);
    // The hard checks are worth a fixed 5 of 7 points, so the score is 28, 34 or 40 with none, one
    // or both soft checks holding.
    out = {bps, bpc, size, b.LoadU64Le(56), ScoreOf(5 + soft, 40, 7)};
    return true;
}

class Refs final : public Detector {
public:
    FsKind Kind() const override { return kFsRefs; }
    std::uint32_t BytesNeeded() const override { return 0x200; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                          std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        RefsBoot boot;
        if (!CheckRefsBootSector(ByteView(data, length), sectorSize, boot)) return false;
        Fill(out, options, boot, position, position, false);
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        RefsBoot boot;
        if (!CheckRefsBootSector(ByteView(data, length), sectorSize, boot)) return false;
        std::uint64_t end = 0;
        // The copy fills the volume's last sector, so the volume ends one sector after position.
        // With 512-byte sectors, a size of 1048576 and the copy at 2096640, the end is 2097152 and
        // the start 1048576. An end below the size would put the start before the device, and in a
        // one-sector volume this sector would be the start itself.
        if (!AddFits(position, boot.bytesPerSector, end) || end < boot.size || boot.size == boot.bytesPerSector) {
            return false;
        }
        Fill(out, options, boot, end - boot.size, position, true);
        return true;
    }

private:
    static void Fill(FsProbe& out, ProbeOptions& options, const RefsBoot& boot, std::uint64_t offset,
                     std::uint64_t evidence, bool viaBackup) {
        FillProbe(out, kFsRefs, offset, boot.size, boot.bytesPerCluster, boot.serial, viaBackup, boot.score,
                  boot.bytesPerSector);
        options.evidenceOffset = evidence;
        options.confidence = 40;
        options.sizeKnown = 1;
    }
};

}  // namespace

// The object is created on the first call and lives to process exit, so the pointer kept in the
// registry stays valid.
IFsDetector& RefsDetector() {
    static Refs detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
