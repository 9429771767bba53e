// APFS containers: the container superblock (NXSB) in block 0.
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"

namespace velmora::engine::fs::detect {
namespace {

// The APFS object checksum: Fletcher-64 over 32-bit little-endian words from byte 8 to the end.
std::uint64_t Fletcher64(ByteView block) {
    // Reducing by 2^32 - 1 at each step keeps both sums below 2^32, so the 64-bit additions cannot
    // overflow.
    constexpr std::uint64_t kModulus = 0xFFFFFFFFull;
    std::uint64_t sum1 = 0;
    std::uint64_t sum2 = 0;
    for (std::uint64_t at = 8; at + 4 <= block.length; at += 4) {
        sum1 = (sum1 + block.LoadU32Le(at)) % kModulus;
        sum2 = (sum2 + sum1) % kModulus;
    }
    // The two check words are chosen so that running the sums on over c1 and then c2 brings both
    // to zero modulo kModulus.
    const std::uint64_t c1 = kModulus - ((sum1 + sum2) % kModulus);
    const std::uint64_t c2 = kModulus - ((sum1 + c1) % kModulus);
    return c2 << 32 | c1;
}

class Apfs final : public Detector {
public:
    FsKind Kind() const override { return kFsApfs; }
    std::uint32_t BytesNeeded() const override { return 0x10000; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        const ByteView b(data, length);
        // The low 16 bits at offset 24 are the object type, 1 for a container superblock; the high
        // bits hold flags and are ignored.
        if (b.length < 4096 || !b.Matches(32, "NXSB") || (b.LoadU32Le(24) & 0xFFFF) != 1) return false;
        const std::uint32_t blockSize = b.LoadU32Le(36);
        if (!IsPowerOfTwo(blockSize) || blockSize < 4096 || blockSize > 65536) return false;
        const std::uint64_t blocks = b.LoadU64Le(40);
        // With this limit and blocks of at most 65536 bytes, the size computed below stays under
        // 2^64.
        if (blocks < 1 || blocks > (std::uint64_t{1} << 48) - 1) return false;
        // The top bit of each count is masked off as a flag, and the sum is made in 64 bits so
        // that it cannot wrap.
        const std::uint64_t checkpointBlocks =
            std::uint64_t{b.LoadU32Le(104) & 0x7FFFFFFFu} + (b.LoadU32Le(108) & 0x7FFFFFFFu);
        if (checkpointBlocks > blocks) return false;
        // Out of 8 points, 6 are earned by getting this far. A wrong checksum, or a buffer shorter
        // than one block, costs a point but does not reject the container.
        std::uint32_t points = b.LoadU64Le(8) != 0 ? 7 : 6;
        if (b.length >= blockSize && b.LoadU64Le(0) == Fletcher64(b.Sub(0, blockSize))) ++points;
        FillProbe(out, kFsApfs, position, std::uint64_t{blockSize} * blocks, blockSize, b.LoadU64Le(72), false,
                  ScoreOf(points, 100, 8), 0);
        options.evidenceOffset = position;
        options.confidence = 100;
        options.sizeKnown = 1;
        return true;
    }
};

}  // namespace

IFsDetector& ApfsDetector() {
    static Apfs detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
