#include "engine/fs/fs_openers.h"

#include "engine/fs/fat/fat_file_system.h"

namespace velmora::engine::fs {

const std::vector<FsOpenerEntry>& RegisteredOpeners() {
    // Probe order for an unknown kind: NTFS, exFAT, FAT, ext. Readers add their line here.
    static const std::vector<FsOpenerEntry> openers = {
        {kFsFat12, kFsFat32, &fat::OpenFatFileSystem},
    };
    return openers;
}

}  // namespace velmora::engine::fs
