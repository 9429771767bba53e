#pragma once
// Opening a physical disk by its number as a shared block device.
#include <cstdint>

#include "engine/io/block_device.h"
#include "engine/io/sysfs_disks.h"
#include "platform/error_mode.h"

namespace velmora::engine::io {

// Held while a disk or drive is touched, so that a drive without media or a vanished device never
// raises a system error box.
using ThreadErrorModeGuard = platform::ThreadErrorModeScope;

// Opens disk `diskNumber` read-only: "\\.\PhysicalDriveN" on Windows, the disk of that number in
// the sysfs enumeration on Linux. Never opens for writing; never throws for I/O errors.
[[nodiscard]] OpenResult OpenDisk(std::uint32_t diskNumber);

// The Linux opener over given roots (tests point it at their own tree and /dev).
[[nodiscard]] OpenResult OpenSysfsDisk(std::uint32_t diskNumber, const SysfsRoots& roots);

}  // namespace velmora::engine::io
