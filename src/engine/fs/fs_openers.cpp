/*
 * Ties ranges of kinds to the functions that open them, in one table built on the first call and
 * handed out by reference.
 */
#include "engine/fs/fs_openers.h"

#include "engine/fs/exfat/exfat_file_system.h"
#include "engine/fs/ext/ext_volume.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/fs/ntfs/ntfs_volume.h"

namespace velmora::engine::fs {

// Both ends of a range are inclusive: kFsFat12 to kFsFat32 covers 2 to 4.
const std::vector<FsOpenerEntry>& RegisteredOpeners() {
    // Probe order for an unknown kind: NTFS, exFAT, FAT, ext.
    static const std::vector<FsOpenerEntry> openers = {
        {kFsNtfs, kFsNtfs, &ntfs::OpenNtfsFileSystem},
        {kFsExFat, kFsExFat, &exfat::ExFatFileSystem::Open},
        {kFsFat12, kFsFat32, &fat::OpenFatFileSystem},
        {kFsExt2, kFsExt4, &ext::OpenExtFileSystem},
    };
    return openers;
}

}  // namespace velmora::engine::fs
