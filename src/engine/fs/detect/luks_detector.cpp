// LUKS: the version-1 header, the LUKS2 primary binary header at the start and its secondary copy
// right after the primary header area.
#include <algorithm>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_hash.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

// Identifies encrypted containers from their header and derives a UUID hash, a label where there
// is one, and a score. Both LUKS2 copies go through CheckLuks2Header, which differs by copy in the
// expected magic and stored offset; version 1 has its own field checks and Luks1Score. The front
// probe chooses by version number, and the backup probe subtracts the stored offset to find the
// container start. Both report size 0 and mark it unknown.
constexpr std::string_view kPrimaryMagic("LUKS\xBA\xBE", 6);
constexpr std::string_view kSecondaryMagic("SKUL\xBA\xBE", 6);

struct Luks2Header {
    std::uint64_t headerOffset = 0;
    std::uint64_t uuidHash = 0;
    std::wstring label;
};

// The LUKS2 binary header checksum: SHA-256 over the whole header area with the 64-byte checksum
// field taken as zero, compared with the field's first 32 bytes.
bool Luks2ChecksumHolds(ByteView b, std::uint64_t headerSize) {
    // The explicit length 7 takes in the terminating zero, so a longer algorithm name that starts
    // the same way does not match. Data shorter than the header area cannot be hashed and counts
    // as a failed checksum.
    if (!b.Matches(72, std::string_view("sha256\0", 7)) || b.length < headerSize) return false;
    std::vector<std::uint8_t> copy(b.data, b.data + headerSize);
    // The field is cleared in a copy because the probe data is read-only. The caller has already
    // required a header size of at least 16384, so offsets up to 512 lie inside it.
    std::fill(copy.begin() + 448, copy.begin() + 512, std::uint8_t{0});
    std::uint8_t digest[32];
    return Sha256(copy.data(), copy.size(), digest) && std::equal(digest, digest + 32, b.data + 448);
}

bool CheckLuks2Header(ByteView b, bool secondary, ProbeTally& t, Luks2Header& out) {
    if (!t.Check(b.length >= 512 && b.Matches(0, secondary ? kSecondaryMagic : kPrimaryMagic) &&
                 b.LoadU16Be(6) == 2)) {
        return false;
    }
    const std::uint64_t headerSize = b.LoadU64Be(8);
    // The size is bounded before Luks2ChecksumHolds uses it to allocate and copy, which limits
    // that buffer to 4 MiB.
    if (!t.Check(IsPowerOfTwo(headerSize) && headerSize >= 16384 && headerSize <= 4u << 20)) return false;
    const std::uint64_t headerOffset = b.LoadU64Be(256);
    if (!t.Check(secondary ? headerOffset != 0 : headerOffset == 0)) return false;
    // The secondary header directly follows the primary, so its own offset must equal the size of
    // one header area.
    if (secondary && !t.Check(headerOffset == headerSize)) return false;
    // From here on a failed check lowers the score but does not reject, so a header with a bad
    // checksum is still reported.
    t.Check(IsPrintableField(b, 168, 40));
    t.Check(Luks2ChecksumHolds(b, headerSize));
    out.headerOffset = headerOffset;
    out.uuidHash = Fnv1a64Field(b, 168, 40);
    out.label = Utf8Label(b, 24, 48);
    return true;
}

std::uint8_t Luks1Score(ByteView b) {
    const std::uint32_t keyBytes = b.LoadU32Be(108);
    // Usual key lengths of 128, 256 and 512 bits earn one point more than other accepted lengths.
    std::uint32_t points = keyBytes == 16 || keyBytes == 32 || keyBytes == 64 ? 3 : 2;
    bool anyEnabled = false;
    bool allKnown = true;
    for (std::uint64_t slot = 0; slot < 8; ++slot) {
        // Eight key slots of 48 bytes start at 208. 0x00AC71F3 marks a slot in use and 0x0000DEAD
        // an unused one; another value costs the allKnown point.
        const std::uint32_t state = b.LoadU32Be(208 + 48 * slot);
        anyEnabled = anyEnabled || state == 0x00AC71F3u;
        allKnown = allKnown && (state == 0x00AC71F3u || state == 0x0000DEADu);
    }
    points += (anyEnabled ? 1 : 0) + (allKnown ? 1 : 0);
    if (IsPrintableField(b, 8, 32) && IsPrintableField(b, 40, 32) && IsPrintableField(b, 72, 32)) ++points;
    if (IsPrintableField(b, 168, 40)) ++points;
    // The best case is 3 + 2 + 1 + 1 = 7 out of 8, so even a flawless version-1 header stays below
    // the full count.
    return ScoreOf(points, 95, 8);
}

void Findings(ProbeOptions& options, std::uint64_t evidence) {
    options.evidenceOffset = evidence;
    options.sizeKnown = 0;
    options.confidence = 95;
}

class Luks final : public Detector {
public:
    FsKind Kind() const override { return kFsLuks; }
    // This equals the smallest LUKS2 header area accepted. If no more than this is supplied, a
    // larger header cannot have its checksum verified and scores lower.
    std::uint32_t BytesNeeded() const override { return 0x4000; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        const ByteView b(data, length);
        if (!b.Matches(0, kPrimaryMagic)) return false;
        const std::uint32_t version = b.LoadU16Be(6);
        if (version == 2) {
            ProbeTally t;
            Luks2Header header;
            if (!CheckLuks2Header(b, false, t, header)) return false;
            // Counting one check more than was made keeps a flawless header below the full count.
            FillProbe(out, kFsLuks, position, 0, 0, header.uuidHash, false, ScoreOf(t.passes, 95, t.checks + 1), 0);
            out.label = std::move(header.label);
        } else if (version == 1) {
            const std::uint32_t keyBytes = b.LoadU32Be(108);
            // The version-1 header with its eight slots ends at byte 592 (208 + 8 * 48), inside
            // the second sector, so the payload cannot start before sector 2.
            if (b.length < 592 || b.LoadU32Be(104) < 2 || keyBytes < 1 || keyBytes > 512) return false;
            FillProbe(out, kFsLuks, position, 0, 0, Fnv1a64Field(b, 168, 40), false, Luks1Score(b), 0);
        } else {
            return false;
        }
        Findings(options, position);
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t, FsProbe& out, ProbeOptions& options) const override {
        const ByteView b(data, length);
        if (!b.Matches(0, kSecondaryMagic)) return false;
        ProbeTally t;
        Luks2Header header;
        // The position test keeps the subtraction below from wrapping. A secondary header at
        // 1064960 with stored offset 16384 puts the container start at 1048576.
        if (!CheckLuks2Header(b, true, t, header) || position < header.headerOffset) return false;
        FillProbe(out, kFsLuks, position - header.headerOffset, 0, 0, header.uuidHash, true,
                  ScoreOf(t.passes, 95, t.checks + 1), 0);
        out.label = std::move(header.label);
        Findings(options, position);
        return true;
    }
};

}  // namespace

IFsDetector& LuksDetector() {
    static Luks detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
