#pragma once
// File-system and container kind codes, shared by the readers, the detectors, the partition
// tools and the pages. The codes are stored in sessions and shown to users: never renumber them.
#include <cstdint>

namespace velmora::engine::fs {

using FsKind = std::uint8_t;

inline constexpr FsKind kFsUnknown = 0;
inline constexpr FsKind kFsNtfs = 1;
inline constexpr FsKind kFsFat12 = 2;
inline constexpr FsKind kFsFat16 = 3;
inline constexpr FsKind kFsFat32 = 4;
inline constexpr FsKind kFsExFat = 5;
inline constexpr FsKind kFsExt2 = 6;
inline constexpr FsKind kFsExt3 = 7;
inline constexpr FsKind kFsExt4 = 8;
inline constexpr FsKind kFsRefs = 9;
inline constexpr FsKind kFsHfsPlus = 10;
inline constexpr FsKind kFsApfs = 11;
inline constexpr FsKind kFsBitLocker = 12;
inline constexpr FsKind kFsLuks = 13;
inline constexpr FsKind kFsLvm2 = 14;
inline constexpr FsKind kFsLinuxRaid = 15;
inline constexpr FsKind kFsLinuxSwap = 16;
inline constexpr FsKind kFsXfs = 17;
inline constexpr FsKind kFsBtrfs = 18;
inline constexpr FsKind kFsF2fs = 19;

}  // namespace velmora::engine::fs

namespace velmora::engine::io {

// The display name of a kind ("NTFS", "FAT32", "Linux swap", ...); "?" for 0 and unknown codes.
// Only the low 8 bits of the argument count.
[[nodiscard]] const char* FsKindName(std::uint32_t kind);

}  // namespace velmora::engine::io
