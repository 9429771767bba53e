// HFS+ and HFSX: the volume header 1 KiB into the volume (or an HFS master directory block that
// wraps an HFS+ volume), and the alternate volume header 1 KiB before the volume end. All fields
// are big-endian.
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"

namespace velmora::engine::fs::detect {
namespace {

// Recognises a volume from its header fields and reports its start, size and a score.
// CheckVolumeHeader serves both probes: its hard rules reject, while softer ones only move a point
// count that becomes the score. The front probe looks at a fixed offset and also accepts an HFS
// wrapper; the backup probe works back from the copy to the volume start. The detector keeps no
// state, so one static instance is enough.
struct HfsHeader {
    std::uint32_t blockSize = 0;
    std::uint64_t size = 0;
    std::uint64_t serial = 0;
    std::uint8_t score = 0;
};

// The checks shared by the volume header and its alternate copy.
bool CheckVolumeHeader(ByteView h, HfsHeader& out) {
    if (h.length < 512) return false;
    const std::uint32_t version = h.LoadU16Be(2);
    if (!(h.Matches(0, "H+") && version == 4) && !(h.Matches(0, "HX") && version == 5)) return false;
    const std::uint32_t blockSize = h.LoadU32Be(40);
    // With the block size capped at 2^30 and a 32-bit block count, the size computed below stays
    // under 2^62 and cannot overflow.
    if (blockSize < 512 || !IsPowerOfTwo(blockSize) || blockSize > 0x40000000u) return false;
    const std::uint32_t totalBlocks = h.LoadU32Be(44);
    if (totalBlocks == 0 || totalBlocks < h.LoadU32Be(48)) return false;
    // One bonus and two penalties follow, so the result lies between 4 and 7, and 7 is the full
    // count given to ScoreOf.
    std::uint32_t points = 6;
    if (h.LoadU64Be(272) != 0 && h.LoadU32Be(288) < totalBlocks) ++points;
    // The allocation bitmap needs one bit per block, rounded up to whole bytes: 1001 blocks need
    // 126 bytes.
    if (h.LoadU64Be(112) < (std::uint64_t{totalBlocks} + 7) / 8) --points;
    // Catalog IDs below 16 are reserved, so the next free ID should not be lower.
    if (h.LoadU32Be(64) < 16) --points;
    out = {blockSize, std::uint64_t{blockSize} * totalBlocks, h.LoadU64Be(104), ScoreOf(points, 95, 7)};
    return true;
}

class HfsPlus final : public Detector {
public:
    FsKind Kind() const override { return kFsHfsPlus; }
    std::uint32_t BytesNeeded() const override { return 0x600; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        const ByteView h = ByteView(data, length).Sub(1024, 512);
        if (h.Matches(0, "BD") && h.Matches(124, "H+")) {
            // An HFS wrapper: its size covers the whole wrapper volume.
            if (h.length < 162) return false;
            const std::uint32_t blockSize = h.LoadU32Be(20);
            const std::uint32_t blocks = h.LoadU16Be(18);
            const std::uint32_t embeddedStart = h.LoadU16Be(126);
            const std::uint32_t embeddedCount = h.LoadU16Be(128);
            // Start and count are 16-bit values held in 32 bits, so their sum cannot wrap.
            if (blockSize < 512 || blockSize % 512 != 0 || blocks == 0 || embeddedCount == 0 ||
                embeddedStart + embeddedCount > blocks) {
                return false;
            }
            // The allocation blocks start at a 512-byte sector number, and 1024 bytes follow them.
            // With first sector 16 and 1000 blocks of 4096 bytes: 8192 + 4096000 + 1024 = 4105216.
            const std::uint64_t size =
                std::uint64_t{h.LoadU16Be(28)} * 512 + std::uint64_t{blockSize} * blocks + 1024;
            // The embedded volume header is not read here, so the serial stays 0 and the score is
            // fixed.
            FillProbe(out, kFsHfsPlus, position, size, blockSize, 0, false, 71, 0);
        } else {
            HfsHeader header;
            if (!CheckVolumeHeader(h, header)) return false;
            FillProbe(out, kFsHfsPlus, position, header.size, header.blockSize, header.serial, false, header.score, 0);
        }
        Findings(options, position + 1024);
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t, FsProbe& out, ProbeOptions& options) const override {
        HfsHeader header;
        if (!CheckVolumeHeader(ByteView(data, length).Sub(0, 512), header)) return false;
        std::uint64_t end = 0;
        // The copy lies 1024 bytes before the end, so a copy at 2096128 with a 1 MiB size gives
        // end 2097152 and start 1048576. In a 2048-byte volume that place is also the main
        // header's, so such a hit cannot count as a backup.
        if (!AddFits(position, 1024, end) || end < header.size || header.size == 2048) return false;
        FillProbe(out, kFsHfsPlus, end - header.size, header.size, header.blockSize, header.serial, true, header.score,
                  0);
        Findings(options, position);
        return true;
    }

private:
    static void Findings(ProbeOptions& options, std::uint64_t evidence) {
        options.evidenceOffset = evidence;
        options.confidence = 95;
        options.sizeKnown = 1;
    }
};

}  // namespace

IFsDetector& HfsPlusDetector() {
    static HfsPlus detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
