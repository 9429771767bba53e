#pragma once
// NTFS keeps a copy of its first four MFT records ($MFT, $MFTMirr, $LogFile, $Volume) in
// MFTMirr. With a sound primary boot sector the two copies are compared, shown as one more row of
// the compare table, and the damaged copy is offered for repair from the sound one.
#include "engine/fs/ntfs/ntfs_boot.h"
#include "engine/repair/analyser.h"

namespace velmora::engine::repair {

void CheckMftMirror(Analyser& analyser, const fs::ntfs::NtfsBootParams& boot);

}  // namespace velmora::engine::repair
