// Linux software RAID members: version-1 superblocks at the start (1.1), 4 KiB in (1.2) or near
// the end (1.0), and version-0.90 superblocks in the last 64 KiB-aligned 64 KiB of a member.
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

// Finds array members by their superblock and works out the member's start and size from it. The
// front probe tries the two fixed places near the start, and the backup probe takes a superblock
// found further on and subtracts the distance it records. Version-1 superblocks share
// CheckMdSuperblock1, whose tally becomes the score, while version 0.90 has a separate path that
// also handles big-endian data. The stored offset decides which probe may claim a version-1
// superblock.
constexpr std::uint32_t kMdMagic = 0xA92B4EFCu;
// Capping sector numbers at 2^54 - 1 keeps byte arithmetic within 64 bits: even (dataOffset +
// dataSize) * 512 reaches at most 2^64 - 1024.
constexpr std::uint64_t kMaxSectors = (std::uint64_t{1} << 54) - 1;

bool KnownLevel(std::int32_t level) {
    // The negative levels are multipath (-4) and linear (-1), which is why the raw word is read as
    // signed.
    for (const std::int32_t known : {-4, -1, 0, 1, 4, 5, 6, 10}) {
        if (level == known) return true;
    }
    return false;
}

// 32-bit word sums folded into 32 bits, as both superblock versions keep their checksum.
std::uint32_t Fold(std::uint64_t sum) { return static_cast<std::uint32_t>(sum + (sum >> 32)); }

// Fields taken from a checked superblock, in sectors. The view refers to the probe's own buffer,
// so it must not outlive that buffer.
struct MdSuper1 {
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t superOffset = 0;
    ByteView sb;
};

bool CheckMdSuperblock1(ByteView b, ProbeTally& t, MdSuper1& out) {
    if (!t.Check(b.length >= 256)) return false;
    if (!t.Check(b.LoadU32Le(0) == kMdMagic && b.LoadU32Le(4) == 1)) return false;
    if (!t.Check(KnownLevel(static_cast<std::int32_t>(b.LoadU32Le(72))))) return false;
    const std::uint32_t raidDisks = b.LoadU32Le(92);
    const std::uint32_t maxDev = b.LoadU32Le(220);
    // The limit on maxDev also bounds the checksum range: 256 + 2 * 1920 = 4096 bytes, exactly the
    // view the probes pass in.
    if (!t.Check(raidDisks >= 1 && raidDisks <= 1920 && maxDev <= 1920)) return false;
    // This and the later checks without a return affect the score alone.
    t.Check(maxDev >= raidDisks);
    const std::uint64_t dataOffset = b.LoadU64Le(128);
    const std::uint64_t dataSize = b.LoadU64Le(136);
    const std::uint64_t superOffset = b.LoadU64Le(144);
    if (!t.Check(dataOffset <= kMaxSectors && dataSize <= kMaxSectors && superOffset <= kMaxSectors)) return false;
    t.Check(dataSize != 0);
    const std::uint64_t checked = 256 + 2 * std::uint64_t{maxDev};
    bool checksum = false;
    if (b.length >= checked) {
        std::uint64_t sum = 0;
        std::uint64_t at = 0;
        for (; at + 4 <= checked; at += 4) {
            // The checksum field at 216 is left out of its own sum.
            if (at != 216) sum += b.LoadU32Le(at);
        }
        // Each device entry takes two bytes, so an odd maxDev leaves half a word. With maxDev 3
        // the range is 262 bytes: 65 words and one final 16-bit value.
        if (at < checked) sum += b.LoadU16Le(at);
        checksum = Fold(sum) == b.LoadU32Le(216);
    }
    t.Check(checksum);
    out = {dataOffset, dataSize, superOffset, b};
    return true;
}

class MdRaid final : public Detector {
public:
    FsKind Kind() const override { return kFsLinuxRaid; }
    // Enough for a 4096-byte superblock area placed 4096 bytes in.
    std::uint32_t BytesNeeded() const override { return 0x2000; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        const ByteView buffer(data, length);
        for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{4096}}) {
            if (buffer.LoadU32Le(at) != kMdMagic) continue;
            ProbeTally t;
            MdSuper1 sb;
            // The stored offset must name the place just read, sector 0 or 8. This turns away a
            // version 1.0 superblock, whose offset points near the member's end, and leaves it to
            // the backup probe.
            if (!CheckMdSuperblock1(buffer.Sub(at, 4096), t, sb) || sb.superOffset != at / 512) continue;
            // The size runs from the member start to the end of its data area. The extra pass
            // stands for the offset match above.
            FillVersion1(out, sb, position, (sb.dataOffset + sb.dataSize) * 512, false,
                         ScoreOf(t.passes + 1, 100, t.checks + 1));
            options.evidenceOffset = position + at;
            options.sizeKnown = sb.dataSize != 0 ? 1 : 0;
            options.confidence = 100;
            return true;
        }
        return false;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t, FsProbe& out, ProbeOptions& options) const override {
        const ByteView b(data, length);
        if (b.LoadU32Le(0) == kMdMagic && b.LoadU32Le(4) == 1) {
            ProbeTally t;
            MdSuper1 sb;
            // Offsets up to 15 sectors belong to layouts with the superblock at the front, which
            // the other probe handles. The position test prevents the start from wrapping below
            // zero.
            if (!CheckMdSuperblock1(b.Sub(0, 4096), t, sb) || sb.superOffset <= 15 ||
                position < sb.superOffset * 512) {
                return false;
            }
            // A superblock at 2105344 with stored sector 2064 (1056768 bytes) gives start 1048576
            // and size 1064960, the last 8192 bytes covering the superblock area.
            FillVersion1(out, sb, position - sb.superOffset * 512, sb.superOffset * 512 + 8192, true,
                         ScoreOf(t.passes + 1, 100, t.checks + 1));
            Findings(options, position, 100);
            return true;
        }
        return ProbeVersion090(b, position, out, options);
    }

private:
    static void FillVersion1(FsProbe& out, const MdSuper1& sb, std::uint64_t offset, std::uint64_t size,
                             bool viaBackup, std::uint8_t score) {
        // The serial is the first half of the 16-byte array UUID.
        FillProbe(out, kFsLinuxRaid, offset, size, 0, sb.sb.LoadU64Le(16), viaBackup, score, 0);
        out.label = Utf8Label(sb.sb, 32, 32);
    }

    static void Findings(ProbeOptions& options, std::uint64_t evidence, std::uint8_t confidence) {
        options.evidenceOffset = evidence;
        options.sizeKnown = 1;
        options.confidence = confidence;
    }

    static bool ProbeVersion090(ByteView b, std::uint64_t position, FsProbe& out, ProbeOptions& options) {
        bool bigEndian = false;
        // Version 0.90 is stored in the byte order of the machine that wrote it, so the magic
        // decides how the words below are read.
        if (b.LoadU32Le(0) != kMdMagic) {
            if (b.LoadU32Be(0) != kMdMagic) return false;
            bigEndian = true;
        }
        if (b.length < 4096) return false;
        const auto word = [&](std::uint64_t i) { return bigEndian ? b.LoadU32Be(4 * i) : b.LoadU32Le(4 * i); };
        if (word(1) != 0 || word(2) != 90 || !KnownLevel(static_cast<std::int32_t>(word(7)))) return false;
        const std::uint32_t raidDisks = word(10);
        const std::uint64_t sizeBytes = std::uint64_t{word(8)} * 1024;
        // The format has room for 27 disks. The position must be at least the data size, or the
        // start would wrap.
        if (raidDisks < 1 || raidDisks > 27 || sizeBytes == 0 || position < sizeBytes) return false;
        // The data is taken to end where the superblock begins: 10240 KiB before position 11534336
        // gives start 1048576 and a member size of 10551296 with the 64 KiB tail.
        const std::uint64_t start = position - sizeBytes;
        // The extra point is given when either the superblock or the computed start is 64 KiB
        // aligned on the device.
        std::uint32_t points = position % 65536 == 0 || start % 65536 == 0 ? 5 : 4;
        std::uint64_t sum = 0;
        for (std::uint64_t i = 0; i < 1024; ++i) {
            // Word 38 holds the checksum itself. The sum covers all other words of the 4096-byte
            // superblock in the detected byte order.
            if (i != 38) sum += word(i);
        }
        if (Fold(sum) == word(38)) ++points;
        const std::uint64_t serial = std::uint64_t{word(5)} << 32 | word(13);
        FillProbe(out, kFsLinuxRaid, start, sizeBytes + 65536, 0, serial, true, ScoreOf(points, 95, 6), 0);
        Findings(options, position, 95);
        return true;
    }
};

}  // namespace

IFsDetector& MdRaidDetector() {
    static MdRaid detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
