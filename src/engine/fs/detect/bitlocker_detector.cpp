// BitLocker: the volume's boot sector (OEM name "-FVE-FS-" and the BitLocker identifier), and a
// second look at the first FVE metadata block it points to, which also records the volume size.
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"

namespace velmora::engine::fs::detect {
namespace {

// {4967D63B-2E29-4AD8-8399-F6A339E3D001} as it lies on disk.
constexpr std::string_view kBitLockerGuid("\x3B\xD6\x67\x49\x29\x2E\xD8\x4A\x83\x99\xF6\xA3\x39\xE3\xD0\x01", 16);

// The metadata offsets are bytes from the volume start. They stay zero when no usable set was
// found, and Refine then has nothing to follow.
struct BitLockerBoot {
    std::uint64_t metadata[3] = {};
    std::uint32_t bytesPerSector = 0;
};

bool CheckBitLockerBootSector(ByteView b, ProbeTally& t, BitLockerBoot& out) {
    if (!t.Check(b.length >= 512 && b.LoadU8(510) == 0x55 && b.LoadU8(511) == 0xAA)) return false;
    const bool oem = b.Matches(3, "-FVE-FS-");
    std::uint64_t guidAt = 0;
    // The identifier is accepted at either of two places; guidAt left at zero means it is at
    // neither.
    if (b.Matches(160, kBitLockerGuid)) guidAt = 160;
    else if (b.Matches(424, kBitLockerGuid)) guidAt = 424;
    // Counted by hand because the name or the identifier alone is enough: one of them gives 2
    // passes of 3, both give 3.
    t.checks += 3;
    if (!oem && guidAt == 0) return false;
    t.passes += 1 + (oem ? 1 : 0) + (guidAt != 0 ? 1 : 0);
    out = BitLockerBoot{};
    if (guidAt != 0) {
        const std::uint64_t a = b.LoadU64Le(guidAt + 16);
        const std::uint64_t c = b.LoadU64Le(guidAt + 24);
        const std::uint64_t d = b.LoadU64Le(guidAt + 32);
        // The three offsets are kept only as a set: nonzero, sector-aligned and all different. A
        // bad set lowers the tally without rejecting the volume.
        const bool sane = a != 0 && c != 0 && d != 0 && a % 512 == 0 && c % 512 == 0 && d % 512 == 0 && a != c &&
                          a != d && c != d;
        if (t.Check(sane)) {
            out.metadata[0] = a;
            out.metadata[1] = c;
            out.metadata[2] = d;
        }
    }
    const std::uint32_t bps = b.LoadU16Le(11);
    // Any other sector size is recorded as 0 rather than refused.
    out.bytesPerSector = bps == 512 || bps == 1024 || bps == 2048 || bps == 4096 ? bps : 0;
    return true;
}

class BitLocker final : public Detector {
public:
    FsKind Kind() const override { return kFsBitLocker; }
    std::uint32_t BytesNeeded() const override { return 0x200; }
    int Priority() const override { return 1; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                          std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        BitLockerBoot boot;
        if (!CheckBitLockerBootSector(ByteView(data, length), t, boot)) return false;
        const std::uint32_t passes = t.passes + (boot.bytesPerSector == sectorSize ? 1 : 0);
        // The serial is made from the three metadata offsets. Multiplication binds tighter than
        // the exclusive or, so offsets 512, 1024 and 1536 give 3072 ^ 1024 = 2048, doubled to
        // 4096, then ^ 512 = 4608. Without offsets it is 0.
        const std::uint64_t serial = ((boot.metadata[2] * 2) ^ boot.metadata[1]) * 2 ^ boot.metadata[0];
        // The boot sector check yields no volume size, so 0 is passed here and sizeKnown stays 0
        // until Refine finds one.
        FillProbe(out, kFsBitLocker, position, 0, 0, serial, false, ScoreOf(passes, 40, t.checks + 2),
                  boot.bytesPerSector);
        options.evidenceOffset = position;
        options.sizeKnown = 0;
        options.confidence = 40;
        return true;
    }

    void Refine(FsProbe& probe, ProbeOptions& options, const ProbeReadFn& read) const override {
        // Set first, so that every early return below leaves the probe doubtful.
        options.verdict = ProbeVerdict::Doubtful;
        std::uint8_t sector[512];
        ProbeTally t;
        BitLockerBoot boot;
        if (!read(probe.offset, sector, sizeof sector) || !CheckBitLockerBootSector(ByteView(sector, 512), t, boot)) {
            return;
        }
        std::uint64_t at = 0;
        // The offset comes from disk and is relative to the volume, so adding the probe's own
        // offset is checked for overflow.
        if (boot.metadata[0] == 0 || !AddFits(probe.offset, boot.metadata[0], at)) return;
        std::uint8_t block[64];
        if (!read(at, block, sizeof block)) return;
        const ByteView fve(block, sizeof block);
        if (!fve.Matches(0, "-FVE-FS-")) return;
        options.verdict = ProbeVerdict::Confirmed;
        const std::uint64_t volumeSize = fve.LoadU64Le(16);
        // The signature alone confirms the volume. The size is replaced only when the field at 10
        // reads 2 and the recorded size is a nonzero multiple of 512; otherwise the probe keeps
        // the size it had.
        if (fve.LoadU16Le(10) == 2 && volumeSize != 0 && volumeSize % 512 == 0) {
            probe.size = volumeSize;
            options.sizeKnown = 1;
        }
    }
};

}  // namespace

IFsDetector& BitLockerDetector() {
    static BitLocker detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
