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
// the sysfs enumeration on Linux (the SysfsSnapshot's listing while one lives on the thread), as
// OpenListedDisk opens it. A number names a disk only in the listing it came from: on Linux the
// numbers of later disks move whenever a disk comes or goes, and on Windows a disk removed leaves
// its number to the next one attached. Whoever holds a disk of a listing opens it with
// OpenListedDisk. Never opens for writing; never throws for I/O errors.
[[nodiscard]] OpenResult OpenDisk(std::uint32_t diskNumber);
// Opens the disk a listing named (EnumerateDisks), read-only, without listing the disks again (on
// Linux by its device path, on Windows by its number), and keeps it only while it is that disk:
// Linux asks the device opened for its device numbers and sysfs for the model, serial, loop
// backing file and size of the disk that has them; Windows asks the disk for its model, serial,
// bus and size. Another disk found in the listed one's place is refused with device_removed
// (detail 1110, the medium changed), never opened in its stead.
[[nodiscard]] OpenResult OpenListedDisk(const DiskInfo& disk);

// What a block device given by path and open behind `facts` is: the disk of the sysfs enumeration
// with that /dev node when the device is that disk (kind Disk, the disk's identity), else a raw
// image of the device's bytes.
[[nodiscard]] SourceInfo BlockDeviceSource(const std::wstring& devicePath, const platform::SourceNodeFacts& facts);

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
