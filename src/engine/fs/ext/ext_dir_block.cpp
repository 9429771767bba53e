/*
 * Decodes ext directory blocks and extended attributes that the caller has already read into
 * memory. ParseDirBlock follows the chain of record lengths and hands the unused space behind a
 * record, or the rest of a block whose chain is broken, to ScanDirSlack, which probes for old
 * records at 4-byte steps. Both append to the caller's vector. Checksums are not consulted while
 * parsing: testing the tail and the sum is left to the caller. FindInodeXattr finds the attribute
 * area inside an inode and leaves the search to FindXattr.
 */
#include "engine/fs/ext/ext_dir_block.h"

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ext {

namespace {

constexpr std::uint32_t kXattrMagic = 0xEA020000;
constexpr std::uint8_t kXattrSystemIndex = 7;
constexpr std::uint32_t kMaxXattrEntries = 4096;
constexpr std::uint8_t kTailFileType = 0xDE;

// An 8-byte header plus the name, rounded up to 4: a 5-byte name gives (5 + 11) & ~3 = 16, a
// 1-byte name 12.
std::uint64_t MinimalSize(std::uint64_t nameLength) { return (nameLength + 11) & ~std::uint64_t{3}; }

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// A deleted name is listed only when it could be a real name: no control bytes, no '/'.
bool PlausibleName(ByteView v, std::uint64_t at, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t c = v.LoadU8(at + i);
        if (c < 32 || c == '/') return false;
    }
    return true;
}

std::string NameAt(ByteView v, std::uint64_t at, std::uint64_t n) {
    std::string name;
    name.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) name.push_back(static_cast<char>(v.LoadU8(at + i)));
    return name;
}

}  // namespace

// A 64 KiB length does not fit in 16 bits, so with such blocks the two low bits, zero in an
// aligned length, carry bits 16 and 17: 0x0010 stays 16, 0x0001 becomes 65536.
std::uint32_t DecodeRecLen(std::uint16_t stored, std::uint32_t blockSize) {
    if (blockSize <= 65535) return stored;
    if (stored == 0 || stored == 0xFFFF) return 65536;
    return (stored & 0xFFFCu) | ((stored & 3u) << 16);
}

std::uint8_t ParseDirBlock(const std::uint8_t* bytes, std::uint64_t length, const DirParseOptions& options,
                           std::vector<DirEntry>& out) {
    if (bytes == nullptr || length < 12 || length > 0x100000) return kDirDamaged;
    const ByteView v(bytes, length);
    if (v.LoadU32Le(0) == 0 && v.LoadU8(6) == 0 && DecodeRecLen(v.LoadU16Le(4), options.blockSize) == length) {
        return kDirEmptyBlock;
    }
    std::uint64_t pos = 0;
    for (std::uint64_t i = 0; length - pos >= 8; ++i) {
        const std::uint32_t inode = v.LoadU32Le(pos);
        const std::uint32_t r = DecodeRecLen(v.LoadU16Le(pos + 4), options.blockSize);
        const std::uint8_t n = v.LoadU8(pos + 6);
        const std::uint8_t t = v.LoadU8(pos + 7);
        // Tested before the damage checks, because without FILETYPE the tail's non-zero type byte
        // would count as damage.
        if (inode == 0 && r == kDirTailBytes && n == 0 && t == kTailFileType && pos + r == length) return kDirWalked;
        const bool broken = r < 8 || r % 4 != 0 || r > length - pos || r < std::uint32_t{n} + 8 ||
                            (!options.fileType && t != 0);
        if (broken) {
            // With the record length unusable the chain is lost, so the scan starts at the bad
            // record itself; names found from there on come out marked deleted, even live ones.
            ScanDirSlack(bytes, length, pos, length, options, out);
            return kDirDamaged;
        }
        if (n > 0) {
            std::string name = NameAt(v, pos + 8, n);
            if (inode != 0) {
                out.push_back(DirEntry{inode, static_cast<std::uint32_t>(pos), r,
                                       static_cast<std::uint8_t>(options.fileType ? t : 0), 0, std::move(name)});
            } else if (!IsDotName(name) && PlausibleName(v, pos + 8, n)) {
                out.push_back(DirEntry{0, static_cast<std::uint32_t>(pos), r,
                                       static_cast<std::uint8_t>(options.fileType ? t : 0), 1, std::move(name)});
            }
        }
        const bool skip = options.skipSecondSlack && i == 1;
        const std::uint64_t minimal = MinimalSize(n);
        // At least 12 bytes must be spare, the size of a record with a 1-byte name: n = 5 and r =
        // 40 leave pos + 16 to pos + 40 to scan.
        if (!skip && options.scanSlack && r >= minimal + 12) {
            ScanDirSlack(bytes, length, pos + minimal, pos + r, options, out);
        }
        pos += r;
    }
    return kDirWalked;
}

std::uint64_t ScanDirSlack(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t from, std::uint64_t to,
                           const DirParseOptions& options, std::vector<DirEntry>& out) {
    const ByteView v(bytes, length);
    if (to > length) to = length;
    std::uint64_t p = (from + 3) & ~std::uint64_t{3};
    while (p < to && to - p >= 8) {
        const std::uint32_t inode = v.LoadU32Le(p);
        const std::uint8_t n = v.LoadU8(p + 6);
        const std::uint8_t t = v.LoadU8(p + 7);
        const std::uint64_t r = DecodeRecLen(v.LoadU16Le(p + 4), options.blockSize);
        const bool typeOk = options.fileType ? (t >= 1 && t <= 7) : t == 0;
        // The name must end inside the scanned range before its bytes are read, while the record
        // length is held only against the buffer: an old record may have reached past the gap it
        // now lies in.
        bool accept = inode != 0 && (options.maxInode == 0 || inode <= options.maxInode) && n > 0 &&
                      p + 8 + n <= to && r % 4 == 0 && r >= MinimalSize(n) && r <= length - p && typeOk &&
                      PlausibleName(v, p + 8, n);
        std::string name;
        if (accept) {
            name = NameAt(v, p + 8, n);
            accept = !IsDotName(name);
        }
        if (!accept) {
            p += 4;
            continue;
        }
        out.push_back(DirEntry{inode, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(r),
                               static_cast<std::uint8_t>(options.fileType ? t : 0), 1, std::move(name)});
        // Steps over the name only, not r bytes, since a deleted record's own slack can hide older
        // names.
        p += MinimalSize(n);
    }
    return p;
}

bool HasDirChecksumTail(const std::uint8_t* bytes, std::uint64_t length) {
    if (length < kDirTailBytes) return false;
    const ByteView v(bytes + length - kDirTailBytes, kDirTailBytes);
    return v.LoadU32Le(0) == 0 && v.LoadU16Le(4) == kDirTailBytes && v.LoadU8(6) == 0 && v.LoadU8(7) == kTailFileType;
}

bool DirBlockChecksumOk(const ExtSuperblock& sb, const std::uint8_t* bytes, std::uint64_t length,
                        std::uint32_t inode, std::uint32_t generation) {
    if (length < kDirTailBytes) return false;
    // Inode number and generation go into the sum before the block, so a block belonging to
    // another inode fails; the 12 tail bytes stay out.
    std::uint32_t r = Crc32cLe32(sb.checksumSeed, inode);
    r = Crc32cLe32(r, generation);
    r = Crc32cRaw(r, bytes, length - kDirTailBytes);
    return ByteView(bytes, length).LoadU32Le(length - 4) == r;
}

bool FindXattr(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t entriesOffset,
               std::uint64_t valueBase, const std::string& name, std::vector<std::uint8_t>& out) {
    const ByteView v(bytes, length);
    std::uint64_t at = entriesOffset;
    for (std::uint32_t examined = 0; examined < kMaxXattrEntries && v.Fits(at, 4); ++examined) {
        if (v.LoadU32Le(at) == 0) return false;
        const std::uint8_t n = v.LoadU8(at);
        if (!v.Fits(at, 16 + std::uint64_t{n})) return false;
        if (v.LoadU8(at + 1) == kXattrSystemIndex && n == name.size() && NameAt(v, at + 16, n) == name) {
            // A non-zero word here means the value is kept in another inode, which this search
            // does not read.
            if (v.LoadU32Le(at + 4) != 0) return false;
            const std::uint64_t valueOffset = valueBase + v.LoadU16Le(at + 2);
            const std::uint32_t valueSize = v.LoadU32Le(at + 8);
            if (!v.Fits(valueOffset, valueSize)) return false;
            out.insert(out.end(), bytes + valueOffset, bytes + valueOffset + valueSize);
            return true;
        }
        at += (16 + std::uint64_t{n} + 3) & ~std::uint64_t{3};
    }
    return false;
}

bool FindInodeXattr(const std::vector<std::uint8_t>& rawInode, const std::string& name,
                    std::vector<std::uint8_t>& out) {
    const std::uint64_t size = rawInode.size();
    if (size <= 128) return false;
    const ByteView v(rawInode.data(), size);
    const std::uint16_t extra = v.LoadU16Le(0x80);
    // The magic word follows the extra fields and the entries follow it: extra = 32 puts the magic
    // at 160 and start at 164. A misaligned or oversized value is treated as 0, giving 132.
    const std::uint64_t start = (extra % 4 == 0 && 128 + std::uint64_t{extra} <= size) ? 132 + std::uint64_t{extra} : 132;
    if (start > size || v.LoadU32Le(start - 4) != kXattrMagic) return false;
    return FindXattr(rawInode.data(), size, start, start, name, out);
}

}  // namespace velmora::engine::fs::ext
