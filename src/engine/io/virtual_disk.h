#pragma once
// Dynamic and differencing VHD files and VHDX files as one read-only block device: the chosen
// file on top, the parent files it names below it (at most 16 files), zeros below the last.
#include <string>

#include "engine/io/block_device.h"
#include "engine/io/vdisk/virtual_disk_file.h"

namespace velmora::engine::io::detail {

// Opens the chain whose top file is `path`: the top hook opens that file, the parent hook every
// parent (the top hook when the parent hook is empty). A top file that is a fixed VHD gives
// unsupported: OpenPath reads those itself.
[[nodiscard]] OpenResult OpenVirtualDisk(const std::wstring& path, const FileOpenHook& topHook,
                                         const FileOpenHook& parentHook);

}  // namespace velmora::engine::io::detail
