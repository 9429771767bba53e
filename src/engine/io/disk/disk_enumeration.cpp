/*
 * Lists the physical disks with their volumes, from sysfs where the platform uses it, otherwise
 * through a replaceable set of system calls. On that second path each disk interface is queried
 * into a record keyed by disk number; then volumes are cut into one piece per extent and attached
 * to their disks. The disks have to be read first, because a piece finds its record by number. One
 * error slot runs through these steps and keeps the first failure, and a failure after the
 * interface listing does not stop the rest.
 */
#include "engine/io/disk/disk_enumeration.h"

#include <algorithm>
#include <map>
#include <memory>

#include "core/text.h"
#include "engine/io/disk/disk_properties.h"
#include "engine/io/disk/sysfs_disks.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/io/open_source.h"
#include "platform/disk_system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

namespace err = platform::win32err;

constexpr std::uint32_t kDriveLayoutFirstBytes = 2496;  // header and 17 entries
// The buffer grows fourfold per query, so the sixth and last one offers 2496 * 1024 = 2,555,904
// bytes.
constexpr int kDriveLayoutQueries = 6;
constexpr std::uint32_t kUnrecognizedVolume = 1005;  // ERROR_UNRECOGNIZED_VOLUME
constexpr std::uint32_t kMoreData = 234;
constexpr std::uint8_t kDiskAttributeReadOnly = 0x2;

void Record(Result* error, std::uint32_t status) {
    // Only the first failure is kept: once the slot holds an error, later calls change nothing. A
    // null slot is allowed, and success is never recorded.
    if (error != nullptr && error->ok() && status != err::kSuccess) *error = ResultFromWin32(status);
}

bool IsRemovableBus(BusKind bus) { return bus == BusKind::Usb || bus == BusKind::Sd || bus == BusKind::Mmc; }

bool SameVolumeName(const std::wstring& a, const std::wstring& b) {
    // An empty system volume name matches nothing, so no volume is marked as system when that name
    // is unknown.
    return !b.empty() && a.size() == b.size() && core::ToLowerInvariant(a) == core::ToLowerInvariant(b);
}

bool IsReadOnlyDisk(const DeviceControlFn& control) {
    // GET_DISK_ATTRIBUTES: Version u32, Reserved1 u32, Attributes u64 at byte 8.
    std::uint8_t attributes[16] = {};
    std::uint32_t returned = 0;
    if (control(kIoctlDiskGetDiskAttributes, nullptr, 0, attributes, sizeof(attributes), &returned) == err::kSuccess &&
        returned >= 16 && (ByteView(attributes, sizeof(attributes)).LoadU64Le(8) & kDiskAttributeReadOnly) != 0) {
        return true;
    }
    // Reached when the attributes query fails, answers short or shows no read-only flag. Only the
    // write-protect status counts as read-only here; any other failure leaves the disk reported as
    // writable.
    return control(kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, nullptr) == err::kWriteProtect;
}

// Only a bare root such as "d:\" counts, and it yields 'D'. Mount paths that are folders are
// longer than three characters and are passed over; 0 means the volume has no letter.
wchar_t DriveLetterOfMountPaths(const std::vector<std::wstring>& paths) {
    for (const std::wstring& path : paths) {
        if (path.size() == 3 && path[1] == L':' && path[2] == L'\\') {
            const wchar_t c = path[0];
            return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
        }
    }
    return 0;
}

}  // namespace

DiskSystemCalls SystemDiskCalls() {
    DiskSystemCalls calls;
    calls.listInterfaces = [](std::vector<platform::DiskInterface>& out, std::uint32_t& firstError) {
        return platform::ListDiskInterfaces(out, firstError);
    };
    calls.openForQuery = [](const std::wstring& path, bool readAccess, DeviceControlFn& control) {
        // Held by shared_ptr because a std::function can be copied: all copies then work on one
        // open handle.
        auto handle = std::make_shared<platform::DeviceHandle>();
        const std::uint32_t status = platform::DeviceHandle::OpenForQuery(path, readAccess, *handle);
        if (status != err::kSuccess) return status;
        // The control function owns the handle: it closes when the caller drops the function.
        control = [handle](std::uint32_t code, const void* in, std::uint32_t inBytes, void* out,
                           std::uint32_t outBytes, std::uint32_t* returned) {
            return handle->Control(code, in, inBytes, out, outBytes, returned);
        };
        return err::kSuccess;
    };
    calls.listVolumeNames = [](std::vector<std::wstring>& names, bool& complete) {
        return platform::ListVolumeNames(names, complete);
    };
    calls.volumeMountPaths = [](const std::wstring& volume, std::vector<std::wstring>& paths) {
        return platform::VolumeMountPaths(volume, paths);
    };
    calls.volumeLabelAndFileSystem = [](const std::wstring& volume, std::wstring& label, std::wstring& fileSystem) {
        return platform::VolumeLabelAndFileSystem(volume, label, fileSystem);
    };
    calls.systemVolumeName = [] { return SystemVolumeName(); };
    return calls;
}

std::vector<DiskInfo> EnumerateWindowsDisks(const DiskSystemCalls& calls, Result* error) {
    // The ordered map gives the result its ascending disk numbers without a separate sort.
    std::map<std::uint32_t, DiskInfo> disks;
    std::vector<platform::DiskInterface> interfaces;
    std::uint32_t interfaceError = 0;
    const std::uint32_t status = calls.listInterfaces(interfaces, interfaceError);
    // Without the interface list there is nothing to attach volumes to, so this failure ends the
    // enumeration with an empty list.
    if (status != err::kSuccess) {
        Record(error, status);
        return {};
    }
    for (const platform::DiskInterface& iface : interfaces) {
        DiskInfo disk;
        disk.model = std::wstring(core::TrimWide(iface.friendlyName));
        disk.isRemovable = iface.removable ? 1 : 0;
        // A second interface with the same disk number replaces the first: the last read wins.
        if (ReadDiskDetails(calls, iface.path, disk, error)) disks[disk.number] = std::move(disk);
    }
    // Recorded after the loop, so a failure met while reading a disk's details takes precedence
    // over one met while listing the interfaces.
    Record(error, interfaceError);

    for (auto& [volume, diskNumber] : ListDiskVolumes(calls, calls.systemVolumeName(), error)) {
        const auto found = disks.find(diskNumber);
        // A piece on a disk that gave no record is dropped; for a spanned volume the pieces on
        // listed disks remain.
        if (found == disks.end()) continue;
        if (volume.isSystem) found->second.isSystemDisk = 1;
        found->second.volumes.push_back(std::move(volume));
    }
    std::vector<DiskInfo> result;
    result.reserve(disks.size());
    for (auto& [number, disk] : disks) {
        // Pieces arrive in volume order, not disk order. The stable sort keeps that order for
        // pieces with equal offsets.
        std::stable_sort(disk.volumes.begin(), disk.volumes.end(),
                         [](const VolumeInfo& a, const VolumeInfo& b) { return a.offset < b.offset; });
        result.push_back(std::move(disk));
    }
    return result;
}

std::wstring PhysicalDrivePath(std::uint32_t number) {
    return L"\\\\.\\PhysicalDrive" + std::to_wstring(number);
}

std::vector<DiskInfo> EnumerateDisks(Result* error) {
    if (error != nullptr) *error = Result::Ok();
    const ThreadErrorModeGuard quiet;
    if (platform::UsesSysfsDisks()) return EnumerateSysfsDisks(SysfsRoots{}, error);
    return EnumerateWindowsDisks(SystemDiskCalls(), error);
}

bool ReadDiskDetails(const std::wstring& interfacePath, DiskInfo& disk, Result* error) {
    return ReadDiskDetails(SystemDiskCalls(), interfacePath, disk, error);
}

bool ReadDiskDetails(const DiskSystemCalls& calls, const std::wstring& interfacePath, DiskInfo& disk,
                     Result* error) {
    DeviceControlFn handle;
    bool readable = true;
    std::uint32_t status = calls.openForQuery(interfacePath, true, handle);
    if (status != err::kSuccess) {
        Record(error, status);
        // The disk is tried again without access rights, which still allows the queries for
        // number, properties and size. The first failure stays recorded even when this second open
        // succeeds, so an error can accompany a listed disk.
        readable = false;
        status = calls.openForQuery(interfacePath, false, handle);
        if (status != err::kSuccess) {
            Record(error, status);
            return false;
        }
    }
    std::uint8_t number[12] = {};
    std::uint32_t returned = 0;
    status = handle(kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof(number), &returned);
    // The disk number occupies bytes 4 to 7, so fewer than 8 returned bytes would leave a zero
    // that passes for disk 0.
    if (status == err::kSuccess && returned < 8) status = 13;  // a short answer names no disk
    if (status != err::kSuccess) {
        Record(error, status);
        return false;
    }
    disk.number = ByteView(number, sizeof(number)).LoadU32Le(4);
    disk.devicePath = PhysicalDrivePath(disk.number);

    const DiskProperties props = QueryDiskProperties(handle);
    // The name from the interface list stays when the descriptor gives no model.
    if (!props.model.empty()) disk.model = props.model;
    disk.serial = props.serial;
    disk.busKind = props.busKind;
    disk.isVirtual = props.isVirtual;
    disk.trim = props.trim;
    // This only ever raises the flag: a disk that the interface list called removable stays so,
    // whatever the descriptor and bus say.
    if (props.isRemovable != 0 || IsRemovableBus(props.busKind)) disk.isRemovable = 1;

    std::uint32_t bytesPerSector = 0;
    status = QueryDiskGeometry(handle, disk.size, bytesPerSector);
    // A drive that is not ready or has no medium, such as an empty card reader, is still listed
    // and not reported as an error.
    if (status != err::kSuccess && status != err::kNotReady && status != err::kNoMediaInDrive) Record(error, status);
    const SectorSizes sectors = ChooseSectorSizes(props.logicalSectorSize, props.physicalSectorSize, bytesPerSector);
    disk.sectorSize = sectors.logical;
    disk.physicalSectorSize = sectors.physical;

    // Asked only when the disk opened with read access; otherwise layout and isReadOnly keep the
    // values the record came in with.
    if (readable) {
        disk.layout = DriveLayoutStyle(handle);
        disk.isReadOnly = IsReadOnlyDisk(handle) ? 1 : 0;
    }
    return true;
}

bool AnswersAsListed(const DiskInfo& listed, const DiskProperties& now, std::uint64_t size) {
    // An empty model is accepted because the listed one may then be the interface's friendly name,
    // which the descriptor cannot confirm.
    return (now.model.empty() || now.model == listed.model) && now.serial == listed.serial &&
           now.busKind == listed.busKind && size == listed.size;
}

std::uint8_t DriveLayoutStyle(const platform::DeviceHandle& handle) { return DriveLayoutStyle(ControlOf(handle)); }

std::uint8_t DriveLayoutStyle(const DeviceControlFn& control) {
    std::uint32_t bytes = kDriveLayoutFirstBytes;
    for (int query = 0; query < kDriveLayoutQueries; ++query) {
        std::vector<std::uint8_t> buffer(bytes, 0);
        std::uint32_t returned = 0;
        const std::uint32_t status =
            control(kIoctlDiskGetDriveLayoutEx, nullptr, 0, buffer.data(), bytes, &returned);
        if (status == err::kSuccess) return ParseDriveLayoutStyle(ByteView(buffer), returned);
        // Only a buffer that is too small is worth another try; any other failure gives 0,
        // unknown, and so does running out of queries.
        if (status != err::kInsufficientBuffer && status != kMoreData) return 0;
        bytes *= 4;
    }
    return 0;
}

std::vector<std::pair<VolumeInfo, std::uint32_t>> ListDiskVolumes(const std::wstring& systemVolumeName,
                                                                  Result* error) {
    return ListDiskVolumes(SystemDiskCalls(), systemVolumeName, error);
}

std::vector<std::pair<VolumeInfo, std::uint32_t>> ListDiskVolumes(const DiskSystemCalls& calls,
                                                                  const std::wstring& systemVolumeName,
                                                                  Result* error) {
    std::vector<std::pair<VolumeInfo, std::uint32_t>> pieces;
    std::vector<std::wstring> names;
    bool complete = false;
    const std::uint32_t status = calls.listVolumeNames(names, complete);
    // A failure part-way keeps the volumes named before it.
    if (status != err::kSuccess) Record(error, status);
    for (const std::wstring& name : names) {
        // Volume names are expected to end in a backslash. It is cut off for the open, since with
        // it the path names the root directory instead of the volume, while the mount path and
        // label calls get the full name.
        if (name.empty() || name.back() != L'\\') continue;
        DeviceControlFn handle;
        if (calls.openForQuery(name.substr(0, name.size() - 1), false, handle) != err::kSuccess) continue;
        std::vector<DiskExtent> extents;
        // Volumes that cannot be opened or do not tell their extents are skipped without touching
        // the error slot.
        if (VolumeHandleExtents(handle, extents) != err::kSuccess || extents.empty()) continue;

        VolumeInfo volume;
        volume.volumeName = name;
        volume.isSystem = SameVolumeName(name, systemVolumeName) ? 1 : 0;
        std::vector<std::wstring> mountPaths;
        if (calls.volumeMountPaths(name, mountPaths) == err::kSuccess) {
            volume.driveLetter = DriveLetterOfMountPaths(mountPaths);
        }
        // Only the unrecognized-volume status means RAW. Other failures are not recorded, and the
        // piece is still listed.
        if (calls.volumeLabelAndFileSystem(name, volume.label, volume.fileSystem) == kUnrecognizedVolume) {
            volume.fileSystem = L"RAW";
        }
        // A volume with one extent on disk 0 and another on disk 1 yields two pieces that share
        // name, letter and label, each with the offset and length of its own extent.
        for (const DiskExtent& extent : extents) {
            if (extent.length == 0) continue;
            VolumeInfo piece = volume;
            piece.offset = extent.offset;
            piece.length = extent.length;
            pieces.emplace_back(std::move(piece), extent.diskNumber);
        }
    }
    return pieces;
}

}  // namespace velmora::engine::io
