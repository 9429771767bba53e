#include "engine/io/open_source.h"

#include <algorithm>
#include <utility>

#include "engine/io/disk_enumeration.h"
#include "engine/io/disk_properties.h"
#include "engine/io/handle_device.h"
#include "engine/io/volume_paths.h"
#include "platform/disk_system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

namespace err = platform::win32err;

bool IsRemovableBus(BusKind bus) { return bus == BusKind::Usb || bus == BusKind::Sd || bus == BusKind::Mmc; }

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

OpenResult Device(platform::DeviceHandle handle, std::uint64_t reportedSize, std::uint32_t logical,
                  std::uint32_t physical, SourceInfo info) {
    const std::uint64_t size = reportedSize - reportedSize % logical;
    OpenResult opened;
    opened.device = std::make_shared<detail::HandleDevice>(std::move(handle), size, logical, physical, true,
                                                           std::move(info));
    return opened;
}

OpenResult Failure(std::uint32_t status) { return OpenResult{nullptr, ResultFromWin32(status)}; }

OpenResult OpenWindowsDisk(std::uint32_t number) {
    const std::wstring path = PhysicalDrivePath(number);
    platform::DeviceHandle handle;
    std::uint32_t status = platform::DeviceHandle::Open(path, true, handle);
    if (status != err::kSuccess) return Failure(status);

    std::uint64_t size = 0;
    std::uint32_t bytesPerSector = 0;
    status = QueryDiskGeometry(handle, size, bytesPerSector);
    if (status != err::kSuccess) return Failure(status);

    const DiskProperties props = QueryDiskProperties(handle);
    const SectorSizes sectors = ChooseSectorSizes(props.logicalSectorSize, props.physicalSectorSize, bytesPerSector);
    SourceInfo info = DiskSource(number, path, props.model, props.serial, props.busKind, HoldsSystemVolume(number),
                                 props.isRemovable != 0 || IsRemovableBus(props.busKind), size);
    return Device(std::move(handle), size, sectors.logical, sectors.physical, std::move(info));
}

}  // namespace

OpenResult OpenSysfsDisk(std::uint32_t diskNumber, const SysfsRoots& roots) {
    Result listing;
    const std::vector<DiskInfo> disks = EnumerateSysfsDisks(roots, &listing);
    const auto found = std::find_if(disks.begin(), disks.end(), [&](const DiskInfo& d) { return d.number == diskNumber; });
    if (found == disks.end()) return Failure(err::kFileNotFound);

    // The node is looked at without waiting first: only a block device is opened for reading, so
    // a node replaced by something that blocks an open (a FIFO) cannot hold the caller.
    platform::BlockDeviceFacts facts;
    std::uint32_t status = platform::ProbeBlockDevice(found->devicePath, facts);
    if (status != err::kSuccess) return Failure(status);
    platform::DeviceHandle handle;
    status = platform::DeviceHandle::Open(found->devicePath, true, handle);
    if (status != err::kSuccess) return Failure(status);
    std::uint64_t size = 0;
    status = handle.GetSize(size);
    if (status != err::kSuccess) return Failure(status);
    std::uint32_t logical = 0;
    std::uint32_t physical = 0;
    if (platform::QueryBlockSectorSizes(handle, logical, physical) != err::kSuccess) {
        logical = found->sectorSize;
        physical = found->physicalSectorSize;
    }
    const SectorSizes sectors = ChooseSectorSizes(logical, physical, found->sectorSize);
    SourceInfo info = DiskSource(diskNumber, found->devicePath, found->model, found->serial, found->busKind,
                                 found->isSystemDisk != 0, found->isRemovable != 0, size);
    return Device(std::move(handle), size, sectors.logical, sectors.physical, std::move(info));
}

OpenResult OpenDisk(std::uint32_t diskNumber) {
    const ThreadErrorModeGuard quiet;
    if (platform::UsesSysfsDisks()) return OpenSysfsDisk(diskNumber, SysfsRoots{});
    return OpenWindowsDisk(diskNumber);
}

}  // namespace velmora::engine::io
