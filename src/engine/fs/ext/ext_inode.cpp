/*
 * Decodes a raw on-disk inode into an Inode, verifies its CRC-32C and converts its timestamps to
 * Windows file time. Inodes may be 128 bytes or larger, and the extra size stored at 0x80 decides
 * which of the later fields count. Parsing does not check the checksum, so a caller that cares
 * must call InodeChecksumOk on the same raw bytes.
 */
#include "engine/fs/ext/ext_inode.h"

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ext {

namespace {

// i_extra_isize as the reader trusts it: 0 unless it is a multiple of 4 that fits the buffer.
std::uint16_t ExtraSize(ByteView v) {
    if (v.length <= 128) return 0;
    const std::uint16_t extra = v.LoadU16Le(0x80);
    // In a 256-byte inode 32 is accepted, but 132 would end at byte 260 and counts as 0.
    if (extra % 4 != 0 || 128 + std::uint64_t{extra} > v.length) return 0;
    return extra;
}

}  // namespace

bool ParseInode(const std::uint8_t* bytes, std::uint64_t length, const ExtSuperblock& sb, std::uint32_t number,
                Inode& out) {
    const ByteView v(bytes, length);
    if (v.length < 128) return false;
    Inode in;
    in.number = number;
    in.mode = v.LoadU16Le(0x00);
    in.size = v.LoadU32Le(0x04);
    const bool largeDir = sb.Incompat(feature::kIncompatLargeDir);
    // Needs the mode loaded above; for other types the size stays 32 bits wide.
    if (in.IsRegular() || (in.IsDirectory() && largeDir)) in.size |= std::uint64_t{v.LoadU32Le(0x6C)} << 32;
    in.atime = v.LoadU32Le(0x08);
    in.ctime = v.LoadU32Le(0x0C);
    in.mtime = v.LoadU32Le(0x10);
    in.dtime = v.LoadU32Le(0x14);
    in.linksCount = v.LoadU16Le(0x1A);
    in.blocks = v.LoadU32Le(0x1C);
    if (sb.RoCompat(feature::kRoCompatHugeFile)) in.blocks |= std::uint64_t{v.LoadU16Le(0x74)} << 32;
    in.flags = v.LoadU32Le(0x20);
    for (std::size_t i = 0; i < in.block.size(); ++i) in.block[i] = v.LoadU8(0x28 + i);
    in.generation = v.LoadU32Le(0x64);
    in.fileAcl = v.LoadU32Le(0x68) | (std::uint64_t{v.LoadU16Le(0x76)} << 32);
    in.extraSize = ExtraSize(v);
    const std::uint64_t end = 128 + std::uint64_t{in.extraSize};
    // The extra times end at 0x90 and the creation time at 0x98, so an extra size of 16 sets only
    // the first flag and 24 sets both. The values below are loaded regardless, so test the flags
    // before using them.
    in.hasExtraTimes = end >= 0x90 ? 1 : 0;
    in.hasCrtime = end >= 0x98 ? 1 : 0;
    // Each extra field only when its bytes lie inside the buffer (ByteView reads 0 otherwise).
    in.ctimeExtra = v.LoadU32Le(0x84);
    in.mtimeExtra = v.LoadU32Le(0x88);
    in.atimeExtra = v.LoadU32Le(0x8C);
    in.crtime = v.LoadU32Le(0x90);
    in.crtimeExtra = v.LoadU32Le(0x94);
    out = in;
    return true;
}

bool InodeChecksumOk(const std::uint8_t* bytes, std::uint64_t length, const ExtSuperblock& sb, std::uint32_t number) {
    // True also means there was nothing to check.
    if (!sb.RoCompat(feature::kRoCompatMetadataCsum) || length < 128) return true;
    const ByteView v(bytes, length);
    static constexpr std::uint8_t kZero[2] = {0, 0};
    std::uint32_t r = Crc32cLe32(sb.checksumSeed, number);
    r = Crc32cLe32(r, v.LoadU32Le(0x64));
    r = Crc32cRaw(r, bytes, 0x7C);
    r = Crc32cRaw(r, kZero, 2);
    const std::uint16_t low = v.LoadU16Le(0x7C);
    const std::uint16_t extra = length > 128 ? v.LoadU16Le(0x80) : 0;
    const bool hasHigh = length > 128 && extra % 4 == 0 && extra >= 4 && 128 + std::uint64_t{extra} <= length;
    // The upper checksum half at 0x82 exists only if the extra size covers it; it is then hashed
    // as zeros, like the lower half.
    if (hasHigh) {
        r = Crc32cRaw(r, bytes + 0x7E, 4);
        r = Crc32cRaw(r, kZero, 2);
        if (length > 0x84) r = Crc32cRaw(r, bytes + 0x84, length - 0x84);
        const std::uint32_t stored = (std::uint32_t{v.LoadU16Le(0x82)} << 16) | low;
        return stored == r;
    }
    if (length > 0x7E) r = Crc32cRaw(r, bytes + 0x7E, length - 0x7E);
    // Without an upper half only the low 16 bits can be compared.
    return low == (r & 0xFFFF);
}

std::uint64_t InodeTimeToFileTime(std::int32_t seconds, std::uint32_t extra, bool useExtra) {
    if (seconds == 0 && (!useExtra || extra == 0)) return 0;
    std::int64_t t = seconds;
    std::uint64_t nanoseconds = 0;
    if (useExtra) {
        // The low two bits extend the seconds past 32 bits: -1 with value 1 becomes 4294967295.
        // The other 30 hold nanoseconds, and an impossible count is dropped while the seconds are
        // kept.
        t += static_cast<std::int64_t>(extra & 3) << 32;
        const std::uint32_t ns = extra >> 2;
        nanoseconds = ns <= 999'999'999u ? ns : 0;
    }
    const std::int64_t ticks = t * 10'000'000 + static_cast<std::int64_t>(nanoseconds / 100) + 116'444'736'000'000'000;
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
}

}  // namespace velmora::engine::fs::ext
