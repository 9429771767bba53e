#include "engine/fs/fs_openers.h"

#include "engine/fs/exfat/exfat_file_system.h"
#include "engine/fs/ext/ext_volume.h"

namespace velmora::engine::fs {

const std::vector<FsOpenerEntry>& RegisteredOpeners() {
    // Probe order for an unknown kind: NTFS, exFAT, FAT, ext. Readers add their line here.
    static const std::vector<FsOpenerEntry> openers = {
        {kFsExFat, kFsExFat, &exfat::ExFatFileSystem::Open},
        {kFsExt2, kFsExt4, &ext::OpenExtFileSystem},
    };
    return openers;
}

}  // namespace velmora::engine::fs
