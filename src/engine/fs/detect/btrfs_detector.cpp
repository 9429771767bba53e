// Btrfs: the superblock 64 KiB into the device, and its mirrors at 64 MiB, 256 GiB and 1 PiB.
#include <cstring>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

constexpr std::uint64_t kPrimaryAt = 0x10000;

// bytenr is the superblock's own record of where it lies on the device; it tells the primary from
// a mirror. sb keeps the view of the checked block, from which Fill reads the identifier and
// label.
struct BtrfsSuper {
    std::uint64_t bytenr = 0;
    std::uint64_t deviceBytes = 0;
    std::uint32_t sectorSize = 0;
    ByteView sb;
};

// The checks that return reject the block; the later ones, whose result is dropped, only lower the
// score.
bool CheckBtrfsSuperblock(ByteView b, ProbeTally& t, BtrfsSuper& out) {
    if (!t.Check(b.length >= 4096)) return false;
    if (!t.Check(b.Matches(64, "_BHRfS_M"))) return false;
    const std::uint32_t sectorSize = b.LoadU32Le(144);
    if (!t.Check(IsPowerOfTwo(sectorSize) && sectorSize >= 512 && sectorSize <= 65536)) return false;
    const std::uint32_t nodeSize = b.LoadU32Le(148);
    if (!t.Check(IsPowerOfTwo(nodeSize) && nodeSize >= sectorSize && nodeSize <= 65536)) return false;
    const std::uint32_t csumType = b.LoadU16Le(196);
    if (!t.Check(csumType <= 3)) return false;
    const std::uint64_t deviceBytes = b.LoadU64Le(209);
    if (!t.Check(deviceBytes != 0)) return false;
    // A file system may span several devices, so its total must be at least this device's share.
    // The share, not the total, becomes the probe's size.
    t.Check(b.LoadU64Le(112) >= deviceBytes);
    t.Check(b.LoadU64Le(136) != 0);
    // The file system identifier is repeated inside the device item, and the two should agree.
    t.Check(std::memcmp(b.data + 32, b.data + 283, 16) == 0);
    // Type 0 is CRC-32C, taken over all that follows the 32-byte checksum field. For types 1 to 3
    // no checksum is tested or counted.
    if (csumType == 0) t.Check(b.LoadU32Le(0) == core::Crc32c(b.data + 32, 4096 - 32));
    out = {b.LoadU64Le(48), deviceBytes, sectorSize, b};
    return true;
}

class Btrfs final : public Detector {
public:
    FsKind Kind() const override { return kFsBtrfs; }
    std::uint32_t BytesNeeded() const override { return 0x11000; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        BtrfsSuper sb;
        // Requiring the primary's address keeps a mirror that happens to lie 64 KiB past this
        // position from being taken for the start of a volume.
        if (!CheckBtrfsSuperblock(ByteView(data, length).Sub(kPrimaryAt, 4096), t, sb) || sb.bytenr != kPrimaryAt) {
            return false;
        }
        // The matching address counts as one more check passed, hence the 1 on both sides.
        Fill(out, options, sb, position, position + kPrimaryAt, false, ScoreOf(t.passes + 1, 100, t.checks + 1));
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        BtrfsSuper sb;
        if (!CheckBtrfsSuperblock(ByteView(data, length).Sub(0, 4096), t, sb)) return false;
        if (sb.bytenr != 0x4000000ull && sb.bytenr != 0x4000000000ull && sb.bytenr != 0x4000000000000ull) return false;
        // Keeps the subtraction below from wrapping. A mirror found at 0x4100000 that names
        // 0x4000000 puts the volume start at 0x100000.
        if (position < sb.bytenr) return false;
        Fill(out, options, sb, position - sb.bytenr, position, true, ScoreOf(t.passes + 1, 100, t.checks + 1));
        return true;
    }

private:
    static void Fill(FsProbe& out, ProbeOptions& options, const BtrfsSuper& sb, std::uint64_t offset,
                     std::uint64_t evidence, bool viaBackup, std::uint8_t score) {
        // The first 8 bytes of the file system identifier serve as the serial.
        FillProbe(out, kFsBtrfs, offset, sb.deviceBytes, sb.sectorSize, sb.sb.LoadU64Le(32), viaBackup, score, 0);
        out.label = Utf8Label(sb.sb, 299, 256);
        options.evidenceOffset = evidence;
        options.confidence = 100;
        options.sizeKnown = 1;
    }
};

}  // namespace

IFsDetector& BtrfsDetector() {
    static Btrfs detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
