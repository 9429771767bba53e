#include "engine/io/open_source.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/path.h"
#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/disk_properties.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/io/handle_device.h"
#include "platform/disk_system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

namespace err = platform::win32err;

bool IsRemovableBusOfDisk(BusKind bus) { return bus == BusKind::Usb || bus == BusKind::Sd || bus == BusKind::Mmc; }

// Whether the volume of the Windows directory has an extent on disk `number`. Any failure on the
// way leaves the disk a non-system disk.
bool HoldsSystemVolume(std::uint32_t number) {
    std::wstring volume = SystemVolumeName();
    if (volume.empty()) return false;
    if (volume.back() == L'\\') volume.pop_back();
    platform::DeviceHandle handle;
    if (platform::DeviceHandle::OpenForQuery(volume, false, handle) != err::kSuccess) return false;
    std::vector<DiskExtent> extents;
    if (VolumeHandleExtents(handle, extents) != err::kSuccess) return false;
    return std::any_of(extents.begin(), extents.end(), [&](const DiskExtent& e) { return e.diskNumber == number; });
}

SourceInfo DiskSource(std::uint32_t number, const std::wstring& path, const std::wstring& model,
                      const std::wstring& serial, BusKind bus, bool systemDisk, bool removable,
                      std::uint64_t reportedSize) {
    SourceInfo info;
    info.kind = SourceKind::Disk;
    info.path = path;
    info.displayName = model.empty() ? L"Disk " + std::to_wstring(number) : model;
    info.model = model;
    info.serial = serial;
    info.diskNumber = number;
    info.busKind = bus;
    info.isSystemDisk = systemDisk ? 1 : 0;
    info.isRemovable = removable ? 1 : 0;
    info.id = DiskIdentity(model, serial, reportedSize);
    info.parentPath = path;
    info.absoluteOffset = 0;
    info.parentKind = static_cast<std::uint32_t>(SourceKind::Disk);
    info.parentDiskNumber = number;
    return info;
}

OpenResult Failure(std::uint32_t status) { return OpenResult{nullptr, ResultFromWin32(status)}; }

// The disk at "\\.\PhysicalDriveN"; with `listed`, only while it is the disk the listing found at
// that number: a disk removed since may have left its number to another.
OpenResult OpenWindowsDisk(std::uint32_t number, const DiskInfo* listed) {
    const std::wstring path = PhysicalDrivePath(number);
    platform::DeviceHandle handle;
    std::uint32_t status = platform::DeviceHandle::Open(path, true, handle);
    if (status != err::kSuccess) return Failure(status);

    std::uint64_t size = 0;
    std::uint32_t bytesPerSector = 0;
    status = QueryDiskGeometry(handle, size, bytesPerSector);
    if (status != err::kSuccess) return Failure(status);

    const DiskProperties props = QueryDiskProperties(handle);
    if (listed != nullptr && !AnswersAsListed(*listed, props, size)) return Failure(err::kMediaChanged);
    SourceInfo info = DiskSource(number, path, props.model, props.serial, props.busKind, HoldsSystemVolume(number),
                                 props.isRemovable != 0 || IsRemovableBusOfDisk(props.busKind), size);
    return detail::OpenBlockDevice(std::move(handle), size, std::move(info));
}

// The sysfs disk whose /dev node `devicePath` is, when it is a whole disk of the enumeration.
const DiskInfo* FindSysfsDisk(const std::vector<DiskInfo>& disks, const std::wstring& devicePath) {
    const auto found = std::find_if(disks.begin(), disks.end(), [&](const DiskInfo& d) { return d.devicePath == devicePath; });
    return found == disks.end() ? nullptr : &*found;
}

std::wstring NodeName(std::wstring_view devicePath) {
    const std::size_t slash = devicePath.rfind(L'/');
    return std::wstring(slash == std::wstring_view::npos ? devicePath : devicePath.substr(slash + 1));
}

// Whether the block device open behind `facts` is the disk `listed` names: the device sysfs calls
// by the listed name now, with the model, serial, loop backing file and size the listing read. A
// name and a number are places that another disk takes once the listed one has gone (a loop
// device detached and attached to another image, a stick pulled and another put in); an open
// device keeps its own (a detached loop device stays on its image until its last close), so what
// is read after the open tells what will be read.
bool IsListedSysfsDisk(const DiskInfo& listed, const platform::SourceNodeFacts& facts, const SysfsRoots& roots) {
    const std::optional<SysfsDiskIdentity> now = ReadSysfsDiskIdentity(roots, NodeName(listed.devicePath));
    if (!now || facts.kind != platform::SourceNodeKind::BlockDevice) return false;
    const std::wstring numbers = std::to_wstring(facts.deviceMajor) + L":" + std::to_wstring(facts.deviceMinor);
    return now->majorMinor == numbers && now->model == listed.model && now->serial == listed.serial &&
           now->backingFile == listed.backingFile && facts.size == listed.size;
}

SourceInfo SysfsDiskSource(const DiskInfo& disk, std::uint64_t size) {
    SourceInfo info = DiskSource(disk.number, disk.devicePath, disk.model, disk.serial, disk.busKind,
                                 disk.isSystemDisk != 0, disk.isRemovable != 0, size);
    info.backingFile = disk.backingFile;
    return info;
}

}  // namespace

namespace detail {

OpenResult OpenBlockDevice(platform::DeviceHandle handle, std::uint64_t reportedSize, SourceInfo info,
                           std::uint32_t fallbackLogical, std::uint32_t fallbackPhysical) {
    SectorSizes sectors;
    if (platform::UsesSysfsDisks()) {
        std::uint32_t logical = 0;
        std::uint32_t physical = 0;
        if (platform::QueryBlockSectorSizes(handle, logical, physical) != err::kSuccess) {
            logical = fallbackLogical;
            physical = fallbackPhysical;
        }
        sectors = ChooseSectorSizes(logical, physical, fallbackLogical);
    } else {
        const DiskProperties props = QueryDiskProperties(handle);
        std::uint64_t geometrySize = 0;
        std::uint32_t bytesPerSector = 0;
        if (QueryDiskGeometry(handle, geometrySize, bytesPerSector) != err::kSuccess) bytesPerSector = 0;
        sectors = ChooseSectorSizes(props.logicalSectorSize, props.physicalSectorSize,
                                    bytesPerSector != 0 ? bytesPerSector : fallbackLogical);
    }
    // Direct reads: a bad sector of the device fails alone, instead of taking a whole read-ahead
    // window of the OS cache with it.
    (void)handle.UseUnbufferedReads();
    const std::uint64_t size = reportedSize - reportedSize % sectors.logical;
    OpenResult opened;
    opened.device = std::make_shared<detail::HandleDevice>(std::move(handle), size, sectors.logical, sectors.physical,
                                                           true, std::move(info));
    return opened;
}

}  // namespace detail

SourceInfo BlockDeviceSource(const std::wstring& devicePath, const platform::SourceNodeFacts& facts) {
    if (platform::UsesSysfsDisks()) {
        Result listing;
        const SysfsRoots roots;
        const std::vector<DiskInfo> disks = EnumerateSysfsDisks(roots, &listing);
        const DiskInfo* disk = FindSysfsDisk(disks, devicePath);
        if (disk != nullptr && IsListedSysfsDisk(*disk, facts, roots)) return SysfsDiskSource(*disk, facts.size);
    }
    SourceInfo info;
    info.kind = SourceKind::RawImage;
    info.path = devicePath;
    info.displayName = std::wstring(core::FileNamePart(devicePath));
    info.id = ImageIdentity(devicePath, facts.size, facts.lastWriteTime);
    info.parentKind = static_cast<std::uint32_t>(SourceKind::RawImage);
    info.parentPath = devicePath;
    return info;
}

namespace {

// The /dev node a listing named, opened without looking the disk up again, and kept only while it
// is the listed disk.
OpenResult OpenSysfsListedDisk(const DiskInfo& disk, const SysfsRoots& roots) {
    // One non-blocking open, judged before anything is read: only a block device is read, so a
    // node replaced by something that blocks an open (a FIFO) cannot hold the caller.
    platform::DeviceHandle handle;
    platform::SourceNodeFacts facts;
    const std::uint32_t status = platform::DeviceHandle::OpenSource(disk.devicePath, {}, handle, facts);
    if (status != err::kSuccess) return Failure(status);
    if (facts.kind != platform::SourceNodeKind::BlockDevice) return Failure(err::kNotSupported);
    if (!IsListedSysfsDisk(disk, facts, roots)) return Failure(err::kMediaChanged);
    return detail::OpenBlockDevice(std::move(handle), facts.size, SysfsDiskSource(disk, facts.size), disk.sectorSize,
                                   disk.physicalSectorSize);
}

}  // namespace

OpenResult OpenSysfsDisk(std::uint32_t diskNumber, const SysfsRoots& roots) {
    Result listing;
    const std::vector<DiskInfo> disks = EnumerateSysfsDisks(roots, &listing);
    const auto found = std::find_if(disks.begin(), disks.end(), [&](const DiskInfo& d) { return d.number == diskNumber; });
    if (found == disks.end()) return Failure(err::kFileNotFound);
    return OpenSysfsListedDisk(*found, roots);
}

OpenResult OpenDisk(std::uint32_t diskNumber) {
    const ThreadErrorModeGuard quiet;
    if (platform::UsesSysfsDisks()) return OpenSysfsDisk(diskNumber, SysfsRoots{});
    return OpenWindowsDisk(diskNumber, nullptr);
}

OpenResult OpenListedDisk(const DiskInfo& disk) {
    const ThreadErrorModeGuard quiet;
    if (platform::UsesSysfsDisks()) return OpenSysfsListedDisk(disk, SysfsRoots{});
    // A Windows disk's number is its device path, "\\.\PhysicalDriveN".
    return OpenWindowsDisk(disk.number, &disk);
}

}  // namespace velmora::engine::io
