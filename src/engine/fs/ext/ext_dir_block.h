#pragma once
// ext directory blocks (the linear entry format, also the leaves of hashed directories): live
// entries, the names of deleted entries that survive in slack or with a cleared inode number,
// the METADATA_CSUM tail, and extended attributes (the "data" attribute of inline data).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fs/ext/ext_inode.h"
#include "engine/fs/ext/ext_superblock.h"

namespace velmora::engine::fs::ext {

struct DirEntry {
    std::uint32_t inode = 0;   // 0 for an entry whose inode number was cleared
    std::uint32_t offset = 0;  // position of the entry in the buffer
    std::uint32_t recLen = 0;
    std::uint8_t fileType = 0; // on-disk type byte with FILETYPE, else 0
    std::uint8_t deleted = 0;
    std::string name;          // raw bytes, not decoded
};

struct DirParseOptions {
    std::uint8_t fileType = 0;         // incompatible feature FILETYPE is on
    std::uint32_t maxInode = 0;        // slack candidates above this are rejected; 0 = no limit
    std::uint32_t blockSize = 4096;    // decides how record lengths are decoded
    std::uint8_t scanSlack = 0;
    std::uint8_t skipSecondSlack = 0;  // block 0 of a hashed directory: ".." covers the tree root
};

enum : std::uint8_t { kDirWalked = 0, kDirEmptyBlock = 1, kDirDamaged = 2 };

inline constexpr std::uint32_t kDirTailBytes = 12;

[[nodiscard]] std::uint32_t DecodeRecLen(std::uint16_t stored, std::uint32_t blockSize);
// 0 walked to the end (or the checksum tail), 1 one empty entry spanning the buffer, 2 stopped
// at a damaged entry. Entries are appended to `out`.
std::uint8_t ParseDirBlock(const std::uint8_t* bytes, std::uint64_t length, const DirParseOptions& options,
                           std::vector<DirEntry>& out);
// Appends the deleted entries found in [from, to); returns where the scan ended.
std::uint64_t ScanDirSlack(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t from, std::uint64_t to,
                           const DirParseOptions& options, std::vector<DirEntry>& out);
// The block ends with the METADATA_CSUM fake entry.
[[nodiscard]] bool HasDirChecksumTail(const std::uint8_t* bytes, std::uint64_t length);
[[nodiscard]] bool DirBlockChecksumOk(const ExtSuperblock& sb, const std::uint8_t* bytes, std::uint64_t length,
                                      std::uint32_t inode, std::uint32_t generation);
// Appends the value of the system-namespace (index 7) attribute `name`.
bool FindXattr(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t entriesOffset,
               std::uint64_t valueBase, const std::string& name, std::vector<std::uint8_t>& out);
// The same attribute from the inode's own extended-attribute area (after i_extra_isize).
bool FindInodeXattr(const std::vector<std::uint8_t>& rawInode, const std::string& name,
                    std::vector<std::uint8_t>& out);

}  // namespace velmora::engine::fs::ext
