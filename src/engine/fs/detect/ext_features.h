#pragma once
// ext2/3/4 superblock feature bits and inode flags the ext detector and its volume check read.
#include <cstdint>

namespace velmora::engine::fs::detect::ext_bits {

inline constexpr std::uint32_t kCompatHasJournal = 0x4;
inline constexpr std::uint32_t kCompatSparseSuper2 = 0x200;
inline constexpr std::uint32_t kIncompatFiletype = 0x2;
inline constexpr std::uint32_t kIncompat64Bit = 0x80;
inline constexpr std::uint32_t kIncompatCsumSeed = 0x2000;
inline constexpr std::uint32_t kRoCompatSparseSuper = 0x1;
inline constexpr std::uint32_t kRoCompatGdtCsum = 0x10;
inline constexpr std::uint32_t kRoCompatBigalloc = 0x200;
inline constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;

inline constexpr std::uint32_t kInodeExtents = 0x80000;
inline constexpr std::uint32_t kInodeInlineData = 0x10000000;

}  // namespace velmora::engine::fs::detect::ext_bits
