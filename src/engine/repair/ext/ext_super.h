#pragma once
// The ext superblock as the repair advice judges it: a plain check of one 1024-byte copy, the
// groups that keep backup copies, and the time text of the compare table. Kept apart from the
// reader's own superblock parser: the advice must also judge copies the reader would refuse.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::repair {

struct ExtSuperInfo {
    bool valid = false;
    std::uint32_t blockSize = 0;
    std::uint64_t blocks = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t firstDataBlock = 0;
    std::uint16_t group = 0;  // the block group holding this copy
    std::uint32_t compat = 0;
    std::uint32_t incompat = 0;
    std::uint32_t roCompat = 0;
    std::uint32_t writeTime = 0;  // seconds since 1970-01-01 00:00 UTC
};

inline constexpr std::uint32_t kExtCompatJournal = 0x4;
inline constexpr std::uint32_t kExtCompatSparseSuper2 = 0x200;
inline constexpr std::uint32_t kExtIncompat64Bit = 0x80;
inline constexpr std::uint32_t kExtIncompatExt4Mask = 0x2C0;  // extents, 64-bit, flex_bg
inline constexpr std::uint32_t kExtRoCompatSparseSuper = 0x1;
inline constexpr std::uint32_t kExtRoCompatBigAlloc = 0x200;

// Fills `info` from 1024 bytes (fewer give false) and returns whether the copy is valid.
bool ParseExtSuper(const std::uint8_t* bytes, std::uint64_t length, ExtSuperInfo& info);

// Group count of a valid superblock: ceil((blocks - firstDataBlock) / blocksPerGroup).
[[nodiscard]] std::uint64_t ExtGroupCount(const ExtSuperInfo& info);
// Groups other than 0 that keep a backup, ascending, at most 16.
[[nodiscard]] std::vector<std::uint64_t> ExtBackupGroups(const ExtSuperInfo& info, const std::uint8_t* bytes,
                                                         std::uint64_t length);
// 1 and the powers of 3, 5 and 7 below `bound`, ascending, without repeats, at most 16.
[[nodiscard]] std::vector<std::uint64_t> SparseBackupGroups(std::uint64_t bound);

// "2024-05-06 07:08 UTC"; "—" for 0.
[[nodiscard]] std::wstring UtcTimeText(std::uint32_t seconds);

}  // namespace velmora::engine::repair
