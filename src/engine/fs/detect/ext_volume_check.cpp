/*
 * Confirms or doubts an ext volume by following its metadata from the superblock to the root
 * directory. Check drives the chain: ParseSuperblock supplies the geometry,
 * GroupDescriptorZeroHolds vets the descriptor that locates the inode table, FirstBlockMapper
 * finds the root directory's first block, and FirstDirEntries reads the names in it. Each step
 * relies on limits set by the ones before, so their order is fixed. A failure before the
 * superblock is accepted gives NoSuperblock, and a later failed test gives Doubtful.
 * CheckExtVolume wraps the chain and turns exceptions into a result.
 */
#include "engine/fs/detect/ext_volume_check.h"

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/checksums.h"
#include "core/text.h"
#include "engine/formats/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/ext_features.h"

namespace velmora::engine::fs::detect {
namespace {

using formats::ByteView;
using namespace ext_bits;


// The superblock values the check needs, tested as the reader tests them.
struct Superblock {
    std::uint32_t blockSize = 0;
    std::uint64_t blocksCount = 0;
    std::uint32_t firstDataBlock = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t inodesPerGroup = 0;
    // The defaults of 128 and 32 stay in force for revision 0 and for volumes without the 64-bit
    // feature, where ParseSuperblock does not read these sizes from disk.
    std::uint32_t inodeSize = 128;
    std::uint32_t descSize = 32;
    std::uint32_t incompat = 0;
    std::uint32_t roCompat = 0;
    std::uint8_t uuid[16] = {};
    // Set only when metadata checksums are enabled; GroupDescriptorChecksum uses it only in that
    // case.
    std::uint32_t checksumSeed = 0;
    std::wstring label;
};

// ext checksums keep the CRC-32C register without the final inversion and continue from a seed.
std::uint32_t RawCrc32c(std::uint32_t seed, const void* data, std::uint64_t length) {
    return ~core::Crc32c(data, length, ~seed);
}

// Feeds the value as four little-endian bytes, so the checksum does not depend on the byte order
// of the host.
std::uint32_t RawCrc32cLe32(std::uint32_t seed, std::uint32_t value) {
    std::uint8_t bytes[4];
    formats::StoreU32Le(bytes, value);
    return RawCrc32c(seed, bytes, 4);
}

// Fills `out` while it is still testing, so the contents mean something only when the result is
// true. Later code leans on the limits kept here: blocks of 1 KiB to 64 KiB, non-zero group sizes,
// and inodes no larger than a block.
bool ParseSuperblock(ByteView b, Superblock& out) {
    if (b.length < 1024 || b.LoadU16Le(0x38) != 0xEF53) return false;
    const std::uint32_t logBlock = b.LoadU32Le(0x18);
    if (logBlock > 6) return false;
    out.blockSize = 1024u << logBlock;
    out.incompat = b.LoadU32Le(0x60);
    out.roCompat = b.LoadU32Le(0x64);
    const bool bigalloc = (out.roCompat & kRoCompatBigalloc) != 0;
    std::uint32_t logCluster = logBlock;
    if (bigalloc) {
        logCluster = b.LoadU32Le(0x1C);
        if (logCluster < logBlock || logCluster > 21 || logCluster - logBlock > 16) return false;
    }
    out.firstDataBlock = b.LoadU32Le(0x14);
    // With 1 KiB blocks, block 0 lies ahead of the superblock and data starts at block 1. Larger
    // blocks hold the superblock inside block 0. Bigalloc volumes must start at 0 whatever the
    // block size.
    if (out.firstDataBlock != (out.blockSize == 1024 && !bigalloc ? 1u : 0u)) return false;
    const bool is64 = (out.incompat & kIncompat64Bit) != 0;
    out.blocksCount = b.LoadU32Le(0x04) | (is64 ? std::uint64_t{b.LoadU32Le(0x150)} << 32 : 0);
    // The first half keeps the subtraction in the group count below from wrapping.
    if (out.blocksCount <= out.firstDataBlock || out.blocksCount > 0x7FFFFFFFFFFFull) return false;
    if (bigalloc) {
        const std::uint64_t clustersPerGroup = b.LoadU32Le(0x24);
        // Converts clusters to blocks: with 4 KiB blocks (log 2) and 64 KiB clusters (log 6),
        // 32768 clusters shift left by 4 to 524288 blocks. The product is formed in 64 bits so
        // that the range test sees the full value before it is narrowed.
        const std::uint64_t perGroup = clustersPerGroup << (logCluster - logBlock);
        if (clustersPerGroup == 0 || clustersPerGroup > 8ull * out.blockSize || perGroup > 0xFFFFFFFFull) {
            return false;
        }
        out.blocksPerGroup = static_cast<std::uint32_t>(perGroup);
    } else {
        out.blocksPerGroup = b.LoadU32Le(0x20);
        if (out.blocksPerGroup < 8 || out.blocksPerGroup > 8ull * out.blockSize) return false;
    }
    out.inodesPerGroup = b.LoadU32Le(0x28);
    if (out.inodesPerGroup == 0 || out.inodesPerGroup > 8ull * out.blockSize) return false;
    const std::uint32_t revision = b.LoadU32Le(0x4C);
    if (revision > 1) return false;
    if (revision == 1) {
        out.inodeSize = b.LoadU16Le(0x58);
        if (out.inodeSize < 128 || !IsPowerOfTwo(out.inodeSize) || out.inodeSize > out.blockSize) return false;
        // The first inode open to ordinary files must come after inode 2, which belongs to the
        // root directory.
        if (b.LoadU32Le(0x54) < 3) return false;
    }
    if (is64) {
        out.descSize = b.LoadU16Le(0xFE);
        // The upper limit of 1024 equals the smallest block size, so descriptor 0 fits within one
        // block, as Check assumes when it makes a view of it.
        if (out.descSize < 64 || out.descSize > 1024 || !IsPowerOfTwo(out.descSize)) return false;
    }
    const std::uint64_t groups = (out.blocksCount - out.firstDataBlock + out.blocksPerGroup - 1) / out.blocksPerGroup;
    if (groups < 1 || groups > 0xFFFFFFFFull || b.LoadU32Le(0x00) == 0) return false;
    std::memcpy(out.uuid, b.data + 0x68, 16);
    out.label = core::Utf8BytesToWide(b.data + 0x78, 16, true);
    if (out.roCompat & kRoCompatMetadataCsum) {
        // The seed is either stored in the superblock or derived from the UUID. Using the wrong
        // source would make the descriptor checksums mismatch.
        out.checksumSeed = (out.incompat & kIncompatCsumSeed) != 0 ? b.LoadU32Le(0x270)
                                                                    : RawCrc32c(0xFFFFFFFFu, out.uuid, 16);
    }
    return true;
}

// Bitwise CRC-16 that shifts right with the reflected polynomial 0xA001 and applies no final
// inversion. Passing one call's result to the next continues the same checksum over separate
// pieces.
std::uint16_t Crc16Arc(std::uint16_t crc, const std::uint8_t* data, std::uint64_t length) {
    for (std::uint64_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Metadata checksums take precedence: the low 16 bits of a CRC-32C over the group number and the
// descriptor. Otherwise it is a CRC-16 over the UUID, the group number and the descriptor.
std::uint16_t GroupDescriptorChecksum(const Superblock& sb, std::uint32_t group, const std::uint8_t* desc) {
    std::uint8_t groupBytes[4];
    formats::StoreU32Le(groupBytes, group);
    if (sb.roCompat & kRoCompatMetadataCsum) {
        std::vector<std::uint8_t> copy(desc, desc + sb.descSize);
        // The checksum field lies inside the hashed range and counts as zero, so it is cleared in
        // a copy and the caller's bytes stay as read.
        copy[0x1E] = copy[0x1F] = 0;
        std::uint32_t crc = RawCrc32cLe32(sb.checksumSeed, group);
        crc = RawCrc32c(crc, copy.data(), copy.size());
        return static_cast<std::uint16_t>(crc);
    }
    std::uint16_t crc = Crc16Arc(0xFFFF, sb.uuid, 16);
    crc = Crc16Arc(crc, groupBytes, 4);
    crc = Crc16Arc(crc, desc, 0x1E);
    // Skips the two checksum bytes at 0x1E, which this variant leaves out instead of hashing as
    // zeros.
    if (sb.descSize > 32) crc = Crc16Arc(crc, desc + 0x20, sb.descSize - 0x20);
    return crc;
}

// Requires both bitmaps and the whole inode table of group 0 to lie inside the volume, then checks
// the checksum if either checksum feature is on.
bool GroupDescriptorZeroHolds(const Superblock& sb, ByteView d) {
    const bool wide = (sb.incompat & kIncompat64Bit) != 0 && sb.descSize >= 64;
    const auto hi32 = [&](std::uint64_t at) { return wide ? std::uint64_t{d.LoadU32Le(at)} << 32 : 0; };
    const std::uint64_t blockBitmap = d.LoadU32Le(0x00) | hi32(0x20);
    const std::uint64_t inodeBitmap = d.LoadU32Le(0x04) | hi32(0x24);
    const std::uint64_t inodeTable = d.LoadU32Le(0x08) | hi32(0x28);
    const std::uint32_t itableUnused = d.LoadU16Le(0x1C) | (wide ? std::uint32_t{d.LoadU16Le(0x32)} << 16 : 0);
    const auto inVolume = [&](std::uint64_t block) { return block >= sb.firstDataBlock && block < sb.blocksCount; };
    if (!inVolume(blockBitmap) || !inVolume(inodeBitmap) || !inVolume(inodeTable)) return false;
    const std::uint64_t tableBlocks =
        (std::uint64_t{sb.inodesPerGroup} * sb.inodeSize + sb.blockSize - 1) / sb.blockSize;
    // The subtraction cannot wrap, because inodeTable has just been shown to be below blocksCount.
    if (sb.blocksCount - inodeTable < tableBlocks || itableUnused > sb.inodesPerGroup) return false;
    if (sb.roCompat & (kRoCompatMetadataCsum | kRoCompatGdtCsum)) {
        return GroupDescriptorChecksum(sb, 0, d.data) == d.LoadU16Le(0x1E);
    }
    return true;
}

// The device block holding file block 0 of an inode whose i_block array is `map`, by its extent
// tree or first direct pointer; 0 when it is not mapped or the mapping does not hold.
class FirstBlockMapper {
public:
    // Keeps references to `sb` and `read`, so both must outlive the mapper.
    FirstBlockMapper(const Superblock& sb, const ProbeReadFn& read, std::uint64_t volumeStart)
        : sb_(sb), read_(read), volumeStart_(volumeStart) {}

    // Resizes `buffer` to one block and overwrites it, so views into its earlier contents must not
    // be used afterwards. Fails when the block lies past the volume or its byte offset overflows.
    bool ReadBlock(std::uint64_t block, std::vector<std::uint8_t>& buffer) const {
        buffer.assign(sb_.blockSize, 0);
        std::uint64_t offset = 0;
        if (block >= sb_.blocksCount || !MulFits(block, sb_.blockSize, offset) ||
            !AddFits(offset, volumeStart_, offset)) {
            return false;
        }
        return read_(offset, buffer.data(), buffer.size());
    }

    // Meant for one call per mapper: the result, the read count and the visited set carry over and
    // are not reset.
    std::uint64_t Map(ByteView iblock, std::uint32_t flags) {
        if (flags & kInodeExtents) {
            if (!ExtentHeaderHolds(iblock)) return 0;
            MapExtentNode(iblock);
        } else {
            const std::uint32_t pointer = iblock.LoadU32Le(0);
            if (pointer != 0 && Valid(pointer)) first_ = pointer;
        }
        return first_;
    }

private:
    // Excludes the first data block and, with it, block 0, which frees 0 to mean "not mapped".
    bool Valid(std::uint64_t block) const { return block > sb_.firstDataBlock && block < sb_.blocksCount; }

    static bool ExtentHeaderHolds(ByteView node) {
        if (node.length < 12 || node.LoadU16Le(0) != 0xF30A) return false;
        const std::uint32_t entries = node.LoadU16Le(2);
        const std::uint32_t max = node.LoadU16Le(4);
        // The entry capacity has to fit the node: the 60-byte i_block array has room for (60 - 12)
        // / 12 = 4 entries, and a 4096-byte block for 340.
        return max != 0 && max <= (node.length - 12) / 12 && entries <= max && node.LoadU16Le(6) <= 5;
    }

    // Descends only through entries that start at logical block 0, since no others can cover the
    // wanted block. The caller must have passed `node` through ExtentHeaderHolds, which keeps the
    // entry offsets inside it.
    void MapExtentNode(ByteView node) {
        const std::uint32_t entries = node.LoadU16Le(2);
        const std::uint32_t depth = node.LoadU16Le(6);
        std::uint32_t previousFirst = 0;
        for (std::uint32_t i = 0; i < entries && first_ == 0 && !aborted_; ++i) {
            const ByteView entry = node.Sub(12 + 12ull * i, 12);
            const std::uint32_t logical = entry.LoadU32Le(0);
            if (depth == 0) {
                std::uint32_t length = entry.LoadU16Le(4);
                // Lengths above 32768 mark an unwritten extent, with the real length in the
                // excess: 32769 means 1 block. Exactly 32768 is an ordinary full-length extent.
                if (length > 32768) length -= 32768;
                if (length == 0) continue;
                // File block 0 is not covered by an entry starting at 1 or later, and entries are
                // sorted, so the search of this node ends.
                if (logical >= 1) return;
                const std::uint64_t start = entry.LoadU32Le(8) | std::uint64_t{entry.LoadU16Le(6)} << 32;
                if (Valid(start) && sb_.blocksCount - start >= length) first_ = start;
                continue;
            }
            if (i > 0 && logical < previousFirst) return;
            previousFirst = logical;
            if (logical >= 1) return;
            const std::uint64_t child = entry.LoadU32Le(4) | std::uint64_t{entry.LoadU16Le(8)} << 32;
            // Skips a child seen before, so a tree that points back at itself cannot loop.
            if (!Valid(child) || !visited_.insert(child).second) continue;
            // At most eight tree blocks are read. `aborted_` then stops the loops in the outer
            // calls as well, not just this one.
            if (reads_ == 8) {
                aborted_ = true;
                return;
            }
            ++reads_;
            std::vector<std::uint8_t> block;
            if (!ReadBlock(child, block)) continue;
            const ByteView childNode(block.data(), block.size());
            // Each child must be exactly one level lower than its parent. As the root's depth is
            // at most 5, this also bounds the recursion.
            if (!ExtentHeaderHolds(childNode) || childNode.LoadU16Le(6) + 1u != depth) continue;
            MapExtentNode(childNode);
        }
    }

    const Superblock& sb_;
    const ProbeReadFn& read_;
    std::uint64_t volumeStart_;
    std::uint64_t first_ = 0;
    std::uint32_t reads_ = 0;
    bool aborted_ = false;
    std::unordered_set<std::uint64_t> visited_;
};

// `name` points into the directory block, so an entry is valid only while that buffer is kept and
// unchanged.
struct DotEntry {
    std::uint32_t inode = 0;
    std::string_view name;
};

// The first two entries of a linear directory block, walked as the reader walks it (deleted
// names found in slack come after the walked entries and can never be "." or "..").
std::vector<DotEntry> FirstDirEntries(ByteView b, bool fileType, std::uint32_t blockSize) {
    std::vector<DotEntry> out;
    if (b.length < 12 || b.length > 0x100000) return out;
    const auto decodeRecLen = [blockSize](std::uint32_t stored) -> std::uint32_t {
        if (blockSize <= 65535) return stored;
        // A 64 KiB block cannot store its own length in 16 bits, so 0 and 0xFFFF stand for 65536.
        // Other values carry bits 16 and 17 in their two lowest bits.
        if (stored == 0 || stored == 0xFFFF) return 65536;
        return (stored & 0xFFFCu) | ((stored & 3u) << 16);
    };
    // One unused, nameless record spanning the whole block holds no entries to list.
    if (b.LoadU32Le(0) == 0 && b.LoadU8(6) == 0 && decodeRecLen(b.LoadU16Le(4)) == b.length) return out;
    std::uint64_t at = 0;
    while (b.length - at >= 8 && out.size() < 2) {
        const std::uint32_t inode = b.LoadU32Le(at);
        const std::uint32_t recLen = decodeRecLen(b.LoadU16Le(at + 4));
        const std::uint32_t nameLength = b.LoadU8(at + 6);
        const std::uint32_t type = b.LoadU8(at + 7);
        // A nameless 12-byte record of type 0xDE at the very end of the block is the checksum
        // tail, not an entry.
        if (inode == 0 && recLen == 12 && nameLength == 0 && type == 0xDE && at + 12 == b.length) break;
        if (recLen < 8 || recLen % 4 != 0) break;
        // Without the filetype feature the byte at offset 7 is the high half of the name length,
        // which must be zero as names are at most 255 bytes.
        if (recLen > b.length - at || recLen < nameLength + 8 || (!fileType && type != 0)) break;
        const std::string_view name(reinterpret_cast<const char*>(b.data + at + 8), nameLength);
        if (inode != 0 && nameLength > 0) {
            out.push_back({inode, name});
        } else if (inode == 0 && nameLength > 0 && name != "." && name != "..") {
            bool clean = true;
            for (const char c : name) clean = clean && static_cast<unsigned char>(c) >= 32 && c != '/';
            // A deleted name takes one of the two places with inode 0, so a block that starts with
            // one cannot pass the test for "." and ".." in Check.
            if (clean) out.push_back({0, name});
        }
        at += recLen;
    }
    return out;
}

ExtSecondCheck Check(const ProbeReadFn& read, std::uint64_t volumeStart, std::wstring* label) {
    if (!read) return ExtSecondCheck::NoSuperblock;
    std::vector<std::uint8_t> superBytes(1024);
    std::uint64_t superAt = 0;
    Superblock sb;
    if (!AddFits(volumeStart, 1024, superAt) || !read(superAt, superBytes.data(), 1024) ||
        !ParseSuperblock(ByteView(superBytes.data(), 1024), sb)) {
        return ExtSecondCheck::NoSuperblock;
    }
    // Set before the deeper checks, so a Doubtful volume still delivers its name.
    if (label != nullptr) *label = sb.label;
    FirstBlockMapper mapper(sb, read, volumeStart);
    // Descriptor block 0 follows the primary superblock's block, with or without META_BG.
    const std::uint64_t descriptorBlock = std::uint64_t{sb.firstDataBlock} + 1;
    std::vector<std::uint8_t> block;
    if (descriptorBlock >= sb.blocksCount || !mapper.ReadBlock(descriptorBlock, block)) {
        return ExtSecondCheck::Doubtful;
    }
    const ByteView desc(block.data(), sb.descSize);
    if (!GroupDescriptorZeroHolds(sb, desc)) return ExtSecondCheck::Doubtful;
    const bool wide = (sb.incompat & kIncompat64Bit) != 0 && sb.descSize >= 64;
    const std::uint64_t inodeTable = desc.LoadU32Le(0x08) | (wide ? std::uint64_t{desc.LoadU32Le(0x28)} << 32 : 0);
    std::uint64_t rootAt = 0;
    std::vector<std::uint8_t> inode(sb.inodeSize);
    // Inode 2, the root directory, is the second slot of group 0's inode table.
    if (!MulFits(inodeTable, sb.blockSize, rootAt) || !AddFits(rootAt, volumeStart, rootAt) ||
        !AddFits(rootAt, sb.inodeSize, rootAt) ||
        !read(rootAt, inode.data(), inode.size())) {
        return ExtSecondCheck::Doubtful;
    }
    const ByteView root(inode.data(), inode.size());
    // The top four mode bits must say directory.
    if ((root.LoadU16Le(0x00) & 0xF000) != 0x4000 || root.LoadU16Le(0x1A) < 2) return ExtSecondCheck::Doubtful;
    const std::uint32_t flags = root.LoadU32Le(0x20);
    const ByteView iblock = root.Sub(0x28, 60);
    if (flags & kInodeInlineData) {
        // Inline directories have no data block. The first four bytes of i_block hold the parent's
        // inode number, and the root is its own parent, hence 2.
        return iblock.LoadU32Le(0) == 2 ? ExtSecondCheck::Confirmed : ExtSecondCheck::Doubtful;
    }
    const std::uint64_t first = mapper.Map(iblock, flags);
    // Reuses `block`, which ends the life of the `desc` view. What was needed from the descriptor
    // has already been copied into inodeTable.
    if (first == 0 || !mapper.ReadBlock(first, block)) return ExtSecondCheck::Doubtful;
    const auto entries = FirstDirEntries(ByteView(block.data(), block.size()), (sb.incompat & kIncompatFiletype) != 0,
                                         sb.blockSize);
    // In the root directory both names lead back to inode 2; in another directory "." would carry
    // a different number.
    if (entries.size() >= 2 && entries[0].inode == 2 && entries[0].name == "." && entries[1].inode == 2 &&
        entries[1].name == "..") {
        return ExtSecondCheck::Confirmed;
    }
    return ExtSecondCheck::Doubtful;
}

}  // namespace

// Allocation failures and exceptions thrown by the callback come out as NoSuperblock, even if the
// label has already been set.
ExtSecondCheck CheckExtVolume(const ProbeReadFn& read, std::uint64_t volumeStart, std::wstring* label) noexcept {
    try {
        return Check(read, volumeStart, label);
    } catch (...) {
        return ExtSecondCheck::NoSuperblock;
    }
}

}  // namespace velmora::engine::fs::detect
