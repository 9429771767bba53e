/*
 * Looks up a kind's display name in a table indexed by the code, so the table's order must match
 * the kFs constants; 0x101 masks to 1, "NTFS".
 */
#include "engine/fs/fs_kind.h"

namespace velmora::engine::io {

const char* FsKindName(std::uint32_t kind) {
    static const char* const kNames[] = {
        "?",     "NTFS", "FAT12",     "FAT16",     "FAT32",      "exFAT",      "ext2",
        "ext3",  "ext4", "ReFS",      "HFS+",      "APFS",       "BitLocker",  "LUKS",
        "LVM2",  "Linux RAID", "Linux swap", "XFS", "Btrfs",     "F2FS",
    };
    const std::uint32_t code = kind & 0xFFu;
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "?";
}

}  // namespace velmora::engine::io
