#pragma once
// ext block group descriptors: decoding, the two checksum flavours (GDT_CSUM's CRC-16 and
// METADATA_CSUM's CRC-32C), the sanity tests a descriptor must pass, and where each block of
// the descriptor table lies (META_BG spreads it over the meta groups).
#include <cstdint>

#include "engine/fs/ext/ext_superblock.h"

namespace velmora::engine::fs::ext {

inline constexpr std::uint16_t kGroupInodeUninit = 1;
inline constexpr std::uint16_t kGroupBlockUninit = 2;

struct GroupDescriptor {
    std::uint64_t blockBitmap = 0;
    std::uint64_t inodeBitmap = 0;
    std::uint64_t inodeTable = 0;
    std::uint32_t freeBlocks = 0;
    std::uint32_t freeInodes = 0;
    std::uint32_t usedDirs = 0;
    std::uint32_t itableUnused = 0;
    std::uint16_t flags = 0;
    std::uint16_t checksum = 0;
};

// `bytes` holds at least sb.descSize bytes (missing bytes read as 0).
[[nodiscard]] GroupDescriptor ParseGroupDescriptor(const std::uint8_t* bytes, std::uint64_t length,
                                                   const ExtSuperblock& sb);
[[nodiscard]] std::uint16_t GroupDescriptorChecksum(const ExtSuperblock& sb, std::uint32_t group,
                                                    const std::uint8_t* bytes, std::uint64_t length);
// Bitmaps and inode table inside the file system, a table that fits, a sane unused count.
[[nodiscard]] bool DescriptorInRange(const GroupDescriptor& gd, const ExtSuperblock& sb);
// The block of descriptor-table block `index`, for a table whose superblock lies in block
// `superblockBlock` (META_BG: in its meta group from firstMetaBg on).
[[nodiscard]] std::uint64_t DescriptorBlock(const ExtSuperblock& sb, std::uint64_t superblockBlock,
                                            std::uint64_t index);
// Descriptors per block of the table.
[[nodiscard]] inline std::uint64_t DescriptorsPerBlock(const ExtSuperblock& sb) { return sb.BlockSize() / sb.descSize; }

}  // namespace velmora::engine::fs::ext
