#pragma once
// Windows questions about where a path lies, for the write-target checks: the facts of a path
// opened for its attributes, this machine's names, volume mount paths, drive types, volume
// serial numbers and the files that back virtual disks. Windows only; POSIX answers 50 or
// nothing (it resolves storage through platform/storage_location.h instead).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct OpenedPathFacts {
    bool directory = false;
    std::wstring finalPath;       // GetFinalPathNameByHandleW, normalised DOS form
    std::wstring volumeGuidPath;  // "\\?\Volume{...}\" of the handle's volume; empty when none
    std::uint32_t volumeError = 0;
    bool serialKnown = false;
    std::uint32_t serial = 0;  // GetVolumeInformationByHandleW
};
// Opens the path (already in the form to open) for reading attributes, sharing read, write and
// delete, folders too, and reads the facts. 0 or the Win32 error of the open.
[[nodiscard]] std::uint32_t OpenPathFacts(std::wstring_view openForm, OpenedPathFacts& facts);

// The names GetComputerNameExW reports in the NetBIOS, DNS host, DNS fully qualified and the
// three physical formats, in that order, without empty ones.
[[nodiscard]] std::vector<std::wstring> LocalComputerNames();

// GetVolumePathNameW: the mount path ("C:\", "D:\mnt\x\") of the volume holding a path.
[[nodiscard]] std::uint32_t VolumePathOfPath(std::wstring_view path, std::wstring& volumePath);
// GetDriveTypeW says DRIVE_REMOTE.
[[nodiscard]] bool IsRemoteDrive(std::wstring_view volumePath);
// GetVolumeInformationW of a volume root: its serial number.
[[nodiscard]] std::uint32_t VolumeSerialOfRoot(std::wstring_view root, std::uint32_t& serial);
// The volumes that hold the files backing the virtual disk under a volume (GetStorageDependency-
// Information with host volumes, version 2 entries; the buffer grown at most twice, below 4 MiB).
// 0 when at least one host was found.
[[nodiscard]] std::uint32_t VirtualDiskHostVolumes(std::wstring_view volumeRoot, std::vector<std::wstring>& hosts);

}  // namespace velmora::platform
