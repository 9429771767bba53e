/*
 * Tests a superblock found in raw bytes by following its own pointers down to the root directory.
 * CheckVolume validates the superblock and hands it to CheckDeeper, where each structure read
 * locates the next: descriptor, root inode, directory block. The first step that fails ends the
 * chain as Doubtful, while an unreadable or invalid superblock, or an exception, gives
 * NoSuperblock. No state is kept between calls.
 */
#include "engine/fs/ext/ext_volume_check.h"

#include <vector>

#include "engine/fs/ext/ext_block_map.h"
#include "engine/fs/ext/ext_dir_block.h"
#include "engine/fs/ext/ext_group_desc.h"
#include "engine/fs/ext/ext_inode.h"
#include "engine/fs/ext/ext_superblock.h"

namespace velmora::engine::fs::ext {

namespace {

// volumeStart + offset + length stays below 2^64.
bool NoWrap(std::uint64_t volumeStart, std::uint64_t offset, std::uint64_t length) {
    // Subtracting from the maximum keeps the test itself from wrapping. The first comparison must
    // run first, or the second subtraction could go below zero.
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    return offset <= kMax - volumeStart && length <= kMax - volumeStart - offset;
}

SecondCheck CheckDeeper(const ExtProbeReadFn& read, std::uint64_t volumeStart, const ExtSuperblock& sb) {
    const std::uint64_t blockSize = sb.BlockSize();
    const auto readBlock = [&](std::uint64_t block, std::uint8_t* buffer) {
        if (block >= sb.blocksCount) return false;
        const std::uint64_t offset = block * blockSize;  // below 2^63: blocksCount < 2^47, blocks <= 64 KiB
        if (!NoWrap(volumeStart, offset, blockSize)) return false;
        return read(volumeStart + offset, buffer, blockSize);
    };
    std::vector<std::uint8_t> block(blockSize);
    if (!readBlock(DescriptorBlock(sb, sb.PrimarySuperblockBlock(), 0), block.data())) return SecondCheck::Doubtful;
    const GroupDescriptor gd = ParseGroupDescriptor(block.data(), block.size(), sb);
    if (!DescriptorInRange(gd, sb)) return SecondCheck::Doubtful;
    if (sb.GroupChecksums() && GroupDescriptorChecksum(sb, 0, block.data(), block.size()) != gd.checksum) {
        return SecondCheck::Doubtful;
    }
    std::vector<std::uint8_t> raw(sb.inodeSize);
    // Inodes are numbered from 1, so inode 2 is the table's second slot: with 4096-byte blocks, a
    // table at block 100 and 256-byte inodes, it lies at 409600 + 256 = 409856.
    const std::uint64_t rootOffset = gd.inodeTable * blockSize + sb.inodeSize;
    if (!NoWrap(volumeStart, rootOffset, raw.size()) ||
        !read(volumeStart + rootOffset, raw.data(), raw.size())) {
        return SecondCheck::Doubtful;
    }
    Inode root;
    (void)ParseInode(raw.data(), raw.size(), sb, kRootInode, root);
    if (!root.IsDirectory() || root.linksCount < 2) return SecondCheck::Doubtful;
    if (root.Has(inode_flag::kInlineData)) {
        // An inline directory stores no "." or ".." entries, only its parent's number,
        // little-endian, in the first four bytes. The root is its own parent, so 02 00 00 00
        // confirms it.
        const std::uint32_t parent = root.block[0] | (root.block[1] << 8) | (root.block[2] << 16) |
                                     (static_cast<std::uint32_t>(root.block[3]) << 24);
        return parent == kRootInode ? SecondCheck::Confirmed : SecondCheck::Doubtful;
    }
    BlockMapLimits limits;
    // Only the directory's first block is wanted; the read limit bounds the work a damaged mapping
    // can cause.
    limits.logicalBlocks = 1;
    limits.maxMetadataReads = 8;
    const BlockMap map = BuildBlockMap(sb, root, readBlock, limits);
    if (map.runs.empty() || map.runs.front().logical != 0) return SecondCheck::Doubtful;
    if (!readBlock(map.runs.front().physical, block.data())) return SecondCheck::Doubtful;
    DirParseOptions options;
    options.fileType = sb.Incompat(feature::kIncompatFiletype) ? 1 : 0;
    options.blockSize = sb.BlockSize();
    // An indexed directory keeps its index in the slack after "..", which would otherwise be
    // parsed as entries.
    options.skipSecondSlack = root.Has(inode_flag::kIndex) ? 1 : 0;
    std::vector<DirEntry> entries;
    (void)ParseDirBlock(block.data(), block.size(), options, entries);
    // Both names must give inode 2; in another directory's block "." would carry that directory's
    // own number.
    const bool holds = entries.size() >= 2 && entries[0].name == "." && entries[0].inode == kRootInode &&
                       entries[1].name == ".." && entries[1].inode == kRootInode;
    return holds ? SecondCheck::Confirmed : SecondCheck::Doubtful;
}

}  // namespace

SecondCheck CheckVolume(const ExtProbeReadFn& read, std::uint64_t volumeStart, std::wstring* label) {
    try {
        if (!read) return SecondCheck::NoSuperblock;
        std::vector<std::uint8_t> buffer(kSuperblockBytes);
        if (!NoWrap(volumeStart, kSuperblockOffset, kSuperblockBytes) ||
            !read(volumeStart + kSuperblockOffset, buffer.data(), buffer.size())) {
            return SecondCheck::NoSuperblock;
        }
        ExtSuperblock sb;
        if (ParseSuperblock(buffer.data(), buffer.size(), sb) != kSuperblockValid) return SecondCheck::NoSuperblock;
        // Set before the deeper checks, so a Doubtful volume also gets its label.
        if (label != nullptr) *label = sb.label;
        return CheckDeeper(read, volumeStart, sb);
    } catch (...) {
        return SecondCheck::NoSuperblock;
    }
}

}  // namespace velmora::engine::fs::ext
