#pragma once
// ext inodes: decoding of one on-disk inode, its METADATA_CSUM checksum, and inode times as
// FILETIME.
#include <array>
#include <cstdint>

#include "engine/fs/ext/ext_superblock.h"

namespace velmora::engine::fs::ext {

namespace inode_flag {
inline constexpr std::uint32_t kEncrypt = 0x800;
inline constexpr std::uint32_t kIndex = 0x1000;
inline constexpr std::uint32_t kExtents = 0x80000;
inline constexpr std::uint32_t kInlineData = 0x10000000;
}  // namespace inode_flag

namespace mode_type {
inline constexpr std::uint16_t kMask = 0xF000;
inline constexpr std::uint16_t kFifo = 0x1000;
inline constexpr std::uint16_t kCharDevice = 0x2000;
inline constexpr std::uint16_t kDirectory = 0x4000;
inline constexpr std::uint16_t kBlockDevice = 0x6000;
inline constexpr std::uint16_t kRegular = 0x8000;
inline constexpr std::uint16_t kSymlink = 0xA000;
inline constexpr std::uint16_t kSocket = 0xC000;
}  // namespace mode_type

inline constexpr std::uint32_t kRootInode = 2;
inline constexpr std::uint32_t kInodeBlockBytes = 60;  // i_block: pointers, extent root or inline data

struct Inode {
    std::uint32_t number = 0;
    std::uint16_t mode = 0;
    std::uint64_t size = 0;
    std::uint32_t atime = 0, ctime = 0, mtime = 0, dtime = 0;
    std::uint32_t crtime = 0;
    std::uint32_t atimeExtra = 0, ctimeExtra = 0, mtimeExtra = 0, crtimeExtra = 0;
    std::uint8_t hasExtraTimes = 0;
    std::uint8_t hasCrtime = 0;
    std::uint16_t linksCount = 0;
    std::uint64_t blocks = 0;
    std::uint32_t flags = 0;
    std::array<std::uint8_t, kInodeBlockBytes> block{};
    std::uint32_t generation = 0;
    std::uint64_t fileAcl = 0;
    std::uint16_t extraSize = 0;

    [[nodiscard]] std::uint16_t Type() const { return mode & mode_type::kMask; }
    [[nodiscard]] bool IsDirectory() const { return Type() == mode_type::kDirectory; }
    [[nodiscard]] bool IsRegular() const { return Type() == mode_type::kRegular; }
    [[nodiscard]] bool IsSymlink() const { return Type() == mode_type::kSymlink; }
    [[nodiscard]] bool Has(std::uint32_t flag) const { return (flags & flag) != 0; }
    // A symbolic link whose target lives in i_block itself.
    [[nodiscard]] bool IsFastSymlink() const {
        return IsSymlink() && !Has(inode_flag::kInlineData) && !Has(inode_flag::kExtents) && size < 60;
    }
};

// False for fewer than 128 bytes.
[[nodiscard]] bool ParseInode(const std::uint8_t* bytes, std::uint64_t length, const ExtSuperblock& sb,
                              std::uint32_t number, Inode& out);
[[nodiscard]] bool InodeChecksumOk(const std::uint8_t* bytes, std::uint64_t length, const ExtSuperblock& sb,
                                   std::uint32_t number);
// Seconds since 1970 (signed) plus the extra word (two epoch bits, nanoseconds << 2); 0 for none.
[[nodiscard]] std::uint64_t InodeTimeToFileTime(std::int32_t seconds, std::uint32_t extra, bool useExtra);

}  // namespace velmora::engine::fs::ext
