#pragma once
// What the system knows about its disks and volumes: the disk device interfaces, the volume
// names with their mount paths, labels and file systems, the volume of the Windows directory,
// a file-system registry value, and on Linux the block-device facts behind /dev nodes. Every
// function answers a Win32 error code (0 = success); the side that lacks a service answers 50.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_handle.h"

namespace velmora::platform {

// True where disks are found through /sys/class/block (Linux), false where through SetupAPI.
[[nodiscard]] bool UsesSysfsDisks();

// One present disk device interface (GUID_DEVINTERFACE_DISK).
struct DiskInterface {
    std::wstring path;          // the interface path, opened to query the disk
    std::wstring friendlyName;  // SPDRP_FRIENDLYNAME up to its first NUL, untrimmed; empty when none
    bool removable = false;     // CM_DEVCAP_REMOVABLE of SPDRP_CAPABILITIES
};
// The interfaces in enumeration order. Answers the error of SetupDiGetClassDevsW (then nothing is
// listed); `firstError` receives the first failure of a single interface or of the enumeration's
// end (anything but ERROR_NO_MORE_ITEMS), 0 when none.
[[nodiscard]] std::uint32_t ListDiskInterfaces(std::vector<DiskInterface>& out, std::uint32_t& firstError);

// Every volume GUID path ("\\?\Volume{...}\") in enumeration order; `complete` is set when the
// enumeration reached its normal end. Answers the failure otherwise.
[[nodiscard]] std::uint32_t ListVolumeNames(std::vector<std::wstring>& names, bool& complete);
// The mount paths of a volume ("C:\", "D:\mnt\x\").
[[nodiscard]] std::uint32_t VolumeMountPaths(const std::wstring& volumeName, std::vector<std::wstring>& paths);
// GetVolumeInformationW of a volume GUID path: label and file-system name.
[[nodiscard]] std::uint32_t VolumeLabelAndFileSystem(const std::wstring& volumeName, std::wstring& label,
                                                     std::wstring& fileSystem);
// GetVolumeNameForVolumeMountPointW ("C:\" -> "\\?\Volume{...}\").
[[nodiscard]] std::uint32_t VolumeNameOfMountPoint(const std::wstring& mountPoint, std::wstring& volumeName);
// The volume GUID path of the Windows directory's volume, with its trailing backslash.
[[nodiscard]] std::uint32_t SystemVolumeGuidPath(std::wstring& volumeName);
// The final path, in volume GUID form (VOLUME_NAME_GUID), of an existing folder opened with
// FILE_READ_ATTRIBUTES, sharing read, write and delete, and backup semantics. POSIX answers 50.
[[nodiscard]] std::uint32_t FolderVolumeGuidPath(std::wstring_view folder, std::wstring& path);
// GetFinalPathNameByHandleW with the given flags (512 characters first, grown, at most 3 calls).
[[nodiscard]] std::uint32_t FinalPathOfDeviceHandle(const DeviceHandle& handle, std::uint32_t flags,
                                                    std::wstring& path);

// A REG_DWORD under HKLM\SYSTEM\CurrentControlSet\Control\FileSystem.
[[nodiscard]] std::uint32_t ReadFileSystemControlValue(const wchar_t* valueName, std::uint32_t& value);

// Linux block devices. Size in bytes (BLKGETSIZE64) and logical and physical sector sizes
// (BLKSSZGET, BLKPBSZGET) of a /dev node opened read-only and non-blocking, so that a vanished or
// absent medium answers at once. A node that is not a block device answers 50.
struct BlockDeviceFacts {
    std::uint64_t size = 0;
    std::uint32_t logicalSectorSize = 0;
    std::uint32_t physicalSectorSize = 0;
};
[[nodiscard]] std::uint32_t ProbeBlockDevice(std::wstring_view devicePath, BlockDeviceFacts& facts);
// The same sector sizes of an open device handle.
[[nodiscard]] std::uint32_t QueryBlockSectorSizes(const DeviceHandle& handle, std::uint32_t& logical,
                                                  std::uint32_t& physical);
// Linux: the device numbers of a block device node (st_rdev, links followed; 50 when the node is
// no block device). Windows answers 50.
[[nodiscard]] std::uint32_t QueryBlockNodeNumbers(std::wstring_view path, std::uint32_t& major, std::uint32_t& minor);
// The target text of a symbolic link (readlink).
[[nodiscard]] std::uint32_t ReadLinkTarget(std::wstring_view path, std::wstring& target);

}  // namespace velmora::platform
