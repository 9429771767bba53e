#pragma once
// The disks of the machine and the volume pieces on them, as the home page lists them.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/io/disk/storage_descriptors.h"
#include "engine/io/source_info.h"

namespace velmora::engine::io {

// One volume piece on one disk.
struct VolumeInfo {
    // Windows: the volume GUID path with its trailing backslash. Linux: the partition's /dev path.
    std::wstring volumeName;
    wchar_t driveLetter = 0;  // upper case; 0 when the volume has no drive-root mount path
    std::uint64_t offset = 0;  // bytes from the disk start
    std::uint64_t length = 0;
    std::wstring fileSystem;  // "NTFS", "FAT32", "ext4" ...; "RAW" when Windows does not know it
    std::wstring label;
    std::uint8_t isSystem = 0;  // the volume of the Windows directory (Linux: the root file system)
};

struct DiskInfo {
    std::uint32_t number = 0;
    std::wstring devicePath;  // "\\.\PhysicalDriveN"; /dev/<name> on Linux
    std::wstring model;
    std::wstring serial;
    // A loop device's backing file as the kernel names it (Linux): what tells one loop device's
    // content from another's where there is no serial. Empty for every other disk.
    std::wstring backingFile;
    BusKind busKind = BusKind::Unknown;
    std::uint64_t size = 0;
    std::uint32_t sectorSize = 512;
    std::uint32_t physicalSectorSize = 512;
    std::uint8_t layout = 0;  // 0 unknown, 1 none, 2 MBR, 3 GPT
    std::uint8_t isSystemDisk = 0;
    std::uint8_t isRemovable = 0;
    std::uint8_t isReadOnly = 0;
    std::uint8_t isVirtual = 0;
    std::uint8_t trim = 255;  // 1 yes, 0 no, 255 unknown
    std::vector<VolumeInfo> volumes;  // sorted by offset
    // Written later by the home page's health reader.
    std::uint8_t healthLevel = 0;
    std::vector<std::string> healthReasons;
    std::uint8_t noSeekPenalty = 255;
    std::uint8_t deleteNotifications = 255;
};

}  // namespace velmora::engine::io
