#pragma once
// Turning what the user picked into a block device.
#include <string>

#include "engine/io/block_device.h"
#include "platform/error_mode.h"

namespace velmora::engine::io {

// Held by every opener so that touching a drive without media never raises a system dialog.
using ThreadErrorModeGuard = platform::ThreadErrorModeScope;

// Opens an image file: a raw image or a fixed VHD read directly, a dynamic or differencing VHD or
// a VHDX through the virtual-disk chain. Never throws for I/O errors.
[[nodiscard]] OpenResult OpenPath(const std::wstring& path);

}  // namespace velmora::engine::io
