#pragma once
// Turning what the user picked into a block device.
#include <cstdint>
#include <string>

#include "engine/io/block_device.h"
#include "engine/io/sysfs_disks.h"
#include "platform/error_mode.h"

namespace velmora::engine::io {

// Held by every opener so that touching a drive without media never raises a system dialog.
using ThreadErrorModeGuard = platform::ThreadErrorModeScope;

// Opens an image file: a raw image or a fixed VHD read directly, a dynamic or differencing VHD or
// a VHDX through the virtual-disk chain. Never throws for I/O errors.
[[nodiscard]] OpenResult OpenPath(const std::wstring& path);

// Opens disk `diskNumber` read-only: "\\.\PhysicalDriveN" on Windows, the disk of that number in
// the sysfs enumeration on Linux. Never opens for writing; never throws for I/O errors.
[[nodiscard]] OpenResult OpenDisk(std::uint32_t diskNumber);

// The Linux opener over given roots (tests point it at their own tree and /dev).
[[nodiscard]] OpenResult OpenSysfsDisk(std::uint32_t diskNumber, const SysfsRoots& roots);

}  // namespace velmora::engine::io
