#pragma once
// The physical disks of the machine with their properties and the volume pieces on each.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/disk/disk_info.h"
#include "engine/io/disk/disk_properties.h"
#include "platform/device_handle.h"
#include "platform/disk_system.h"

namespace velmora::engine::io {

// What the Windows enumeration asks of the system, one function per question, so that a scripted
// system can stand in for the real one (SystemDiskCalls) and the merge rules can be tested.
struct DiskSystemCalls {
    // The disk device interfaces; the answer and the first failure of a single interface.
    std::function<std::uint32_t(std::vector<platform::DiskInterface>& out, std::uint32_t& firstError)> listInterfaces;
    // Opens a disk interface or a volume for queries (readAccess false: no access rights) and
    // hands back its device control; the control owns the open handle.
    std::function<std::uint32_t(const std::wstring& path, bool readAccess, DeviceControlFn& control)> openForQuery;
    std::function<std::uint32_t(std::vector<std::wstring>& names, bool& complete)> listVolumeNames;
    std::function<std::uint32_t(const std::wstring& volume, std::vector<std::wstring>& mountPaths)> volumeMountPaths;
    std::function<std::uint32_t(const std::wstring& volume, std::wstring& label, std::wstring& fileSystem)>
        volumeLabelAndFileSystem;
    std::function<std::wstring()> systemVolumeName;
};
[[nodiscard]] DiskSystemCalls SystemDiskCalls();

// Every disk, sorted by number. `error` (may be null) is cleared and then receives the first
// failure met; the list holds whatever could be read. Never opens a disk for writing.
[[nodiscard]] std::vector<DiskInfo> EnumerateDisks(Result* error);

// The Windows enumeration over the given system calls: disks by interface (a disk number met
// twice keeps the record read last), each volume piece added to the disk that holds it (a
// spanned volume to every one of its disks), sorted by number and offset. `error` receives the
// first failure met.
[[nodiscard]] std::vector<DiskInfo> EnumerateWindowsDisks(const DiskSystemCalls& calls, Result* error);

// Windows: fills one record from one disk interface path. False when the disk cannot be opened
// at all or does not tell its number.
[[nodiscard]] bool ReadDiskDetails(const std::wstring& interfacePath, DiskInfo& disk, Result* error);
[[nodiscard]] bool ReadDiskDetails(const DiskSystemCalls& calls, const std::wstring& interfacePath, DiskInfo& disk,
                                   Result* error);

// Windows: whether a disk opened at a listed disk's number (what QueryDiskProperties and the size
// of QueryDiskGeometry tell of it) is the disk ReadDiskDetails listed there: the same serial, bus
// and size, and the same model where the disk's descriptor names one (the listing keeps the
// friendly name where it does not). A disk removed leaves its number to the next one attached.
[[nodiscard]] bool AnswersAsListed(const DiskInfo& listed, const DiskProperties& now, std::uint64_t size);

// Windows: one (volume piece, disk number) pair per non-empty extent of every volume; volumes
// without a drive letter are listed too.
[[nodiscard]] std::vector<std::pair<VolumeInfo, std::uint32_t>> ListDiskVolumes(const std::wstring& systemVolumeName,
                                                                                Result* error);
[[nodiscard]] std::vector<std::pair<VolumeInfo, std::uint32_t>> ListDiskVolumes(const DiskSystemCalls& calls,
                                                                                const std::wstring& systemVolumeName,
                                                                                Result* error);

// Partition style of an open disk: 2 MBR, 3 GPT, 1 raw, 0 unknown or failure.
[[nodiscard]] std::uint8_t DriveLayoutStyle(const platform::DeviceHandle& handle);
[[nodiscard]] std::uint8_t DriveLayoutStyle(const DeviceControlFn& control);

// "\\.\PhysicalDrive" and the number.
[[nodiscard]] std::wstring PhysicalDrivePath(std::uint32_t number);

}  // namespace velmora::engine::io
