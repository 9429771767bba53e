#pragma once
// The physical disks of the machine with their properties and the volume pieces on each.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/disk_info.h"
#include "engine/io/disk_properties.h"
#include "platform/device_handle.h"

namespace velmora::engine::io {

// Every disk, sorted by number. `error` (may be null) is cleared and then receives the first
// failure met; the list holds whatever could be read. Never opens a disk for writing.
[[nodiscard]] std::vector<DiskInfo> EnumerateDisks(Result* error);

// Windows: fills one record from one disk interface path. False when the disk cannot be opened
// at all or does not tell its number.
[[nodiscard]] bool ReadDiskDetails(const std::wstring& interfacePath, DiskInfo& disk, Result* error);

// Windows: one (volume piece, disk number) pair per non-empty extent of every volume.
[[nodiscard]] std::vector<std::pair<VolumeInfo, std::uint32_t>> ListDiskVolumes(const std::wstring& systemVolumeName,
                                                                                Result* error);

// Partition style of an open disk: 2 MBR, 3 GPT, 1 raw, 0 unknown or failure.
[[nodiscard]] std::uint8_t DriveLayoutStyle(const platform::DeviceHandle& handle);
[[nodiscard]] std::uint8_t DriveLayoutStyle(const DeviceControlFn& control);

// "\\.\PhysicalDrive" and the number.
[[nodiscard]] std::wstring PhysicalDrivePath(std::uint32_t number);

}  // namespace velmora::engine::io
