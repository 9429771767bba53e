#pragma once
// Turning what the user picked into a block device.
#include <cstdint>
#include <string>

#include "engine/io/block_device.h"
#include "engine/io/disk/disk_info.h"
#include "engine/io/disk/sysfs_disks.h"
#include "platform/device_handle.h"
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
// Opens the disk a listing named (EnumerateDisks) by its device path, read-only, without listing
// the disks again: on Linux a number names the disk of the listing it came from, and by the time
// of a second listing other disks may have come or gone and the number moved to another disk.
[[nodiscard]] OpenResult OpenListedDisk(const DiskInfo& disk);

// What a block device given by path is: the disk of the sysfs enumeration with that /dev node
// (kind Disk, the disk's identity), else a raw image of the device's bytes.
[[nodiscard]] SourceInfo BlockDeviceSource(const std::wstring& devicePath, std::uint64_t size,
                                           std::uint64_t lastWriteTime);

namespace detail {
// A disk or any other block device on an open handle, read as the disk opener reads a disk:
// direct reads with the device's own logical and physical sector sizes (the fallbacks when the
// device does not tell), the size rounded down to whole logical sectors.
[[nodiscard]] OpenResult OpenBlockDevice(platform::DeviceHandle handle, std::uint64_t reportedSize, SourceInfo info,
                                         std::uint32_t fallbackLogical = 0, std::uint32_t fallbackPhysical = 0);
}  // namespace detail

// The Linux opener over given roots (tests point it at their own tree and /dev).
[[nodiscard]] OpenResult OpenSysfsDisk(std::uint32_t diskNumber, const SysfsRoots& roots);

}  // namespace velmora::engine::io
