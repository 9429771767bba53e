#pragma once
// Volume names, keys and extents: which disks a volume lies on, the volume of the Windows
// directory, and one comparable key per volume (lower case, exactly one trailing backslash).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/disk/disk_properties.h"
#include "engine/io/disk/storage_descriptors.h"
#include "platform/device_handle.h"

namespace velmora::engine::io {

// The upper-case drive letter of "C:", "c:\", "\\.\C:" or "\\?\C:\"; 0 for anything else.
[[nodiscard]] wchar_t DriveLetterOfPath(std::wstring_view path);
// A volume GUID path without trailing backslashes, or "\\.\X:" for a path with a drive letter;
// empty when the path is neither.
[[nodiscard]] std::wstring VolumeDevicePath(std::wstring_view path);
// Empty stays empty; else lower case with exactly one trailing backslash added when missing.
[[nodiscard]] std::wstring NormaliseVolumeKey(std::wstring_view path);

// The volume key of a volume GUID path or of a path with a drive letter; empty when unknown.
[[nodiscard]] std::wstring VolumeKeyOfPath(std::wstring_view path);
// The key of the volume an open file lies on; empty (and `error`) when it cannot be told.
[[nodiscard]] std::wstring VolumeKeyOfHandle(const platform::DeviceHandle& handle, std::uint32_t& error);
// GetFinalPathNameByHandleW with `flags`; empty and `error` on failure.
[[nodiscard]] std::wstring FinalPathOfHandle(const platform::DeviceHandle& handle, std::uint32_t flags,
                                             std::uint32_t& error);

// The extents of the volume a path names (opened without access rights). False and `error` on
// failure; more than 4096 extents fail with 234.
[[nodiscard]] bool VolumeDiskExtents(std::wstring_view path, std::vector<DiskExtent>& out, std::uint32_t& error);
// The same query on an open volume handle: 0, or 13 for an answer under 8 bytes, 234 when four
// queries did not suffice, or the failure.
[[nodiscard]] std::uint32_t VolumeHandleExtents(const platform::DeviceHandle& handle, std::vector<DiskExtent>& out);
[[nodiscard]] std::uint32_t VolumeHandleExtents(const DeviceControlFn& control, std::vector<DiskExtent>& out);

// The volume GUID path of the Windows directory, with its trailing backslash; empty on failure.
[[nodiscard]] std::wstring SystemVolumeName();
// The disks of that volume (Linux: of the file system mounted at "/"), each once, in extent
// order; empty on failure.
[[nodiscard]] std::vector<std::uint32_t> SystemDiskNumbers();
// Every volume GUID path; `complete` when the enumeration reached its end, else `error`.
[[nodiscard]] std::vector<std::wstring> ListVolumeNames(bool& complete, std::uint32_t& error);
// IOCTL_STORAGE_GET_DEVICE_NUMBER; 0xFFFFFFFF when the query fails.
[[nodiscard]] std::uint32_t DeviceNumberOf(const platform::DeviceHandle& handle);

}  // namespace velmora::engine::io
