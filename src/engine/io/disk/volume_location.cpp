#include "engine/io/disk/volume_location.h"

#include <algorithm>
#include <map>

#include "core/path.h"
#include "core/text.h"
#include "engine/io/disk/volume_paths.h"
#include "platform/disk_system.h"
#include "platform/folders.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

namespace err = platform::win32err;

// Loop devices over files on loop devices over files...: deeper than this is not followed.
constexpr int kMaxDepth = 8;

std::wstring JoinLocation(std::wstring_view a, std::wstring_view b) {
    std::wstring path(a);
    if (!path.empty() && path.back() != L'/') path += L'/';
    path += b;
    return path;
}

std::wstring LastComponent(std::wstring_view path) {
    while (!path.empty() && path.back() == L'/') path.remove_suffix(1);
    const std::size_t slash = path.rfind(L'/');
    return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

std::wstring MajorMinor(std::uint32_t major, std::uint32_t minor) {
    return std::to_wstring(major) + L":" + std::to_wstring(minor);
}

void AddExtent(std::vector<DiskExtent>& extents, const DiskExtent& extent) {
    if (std::find(extents.begin(), extents.end(), extent) == extents.end()) extents.push_back(extent);
}

// The disks and their pieces by kernel name, from one enumeration.
struct SysfsMap {
    const SysfsRoots& roots;
    std::vector<DiskInfo> disks;
    std::map<std::wstring, DiskExtent> byName;  // whole disks and partitions

    explicit SysfsMap(const SysfsRoots& r) : roots(r), disks(EnumerateSysfsDisks(r, nullptr)) {
        for (const DiskInfo& disk : disks) {
            byName[LastComponent(disk.devicePath)] = DiskExtent{disk.number, 0, disk.size};
            for (const VolumeInfo& volume : disk.volumes) {
                byName[LastComponent(volume.volumeName)] = DiskExtent{disk.number, volume.offset, volume.length};
            }
        }
    }

    [[nodiscard]] std::wstring ClassBlock(std::wstring_view name) const {
        return JoinLocation(JoinLocation(roots.sysfs, L"class/block"), name);
    }

    // The kernel name of a block device by its numbers; empty when sysfs knows none.
    [[nodiscard]] std::wstring NameOf(const std::wstring& majorMinor) const {
        std::wstring target;
        if (platform::ReadLinkTarget(JoinLocation(JoinLocation(roots.sysfs, L"dev/block"), majorMinor), target) != err::kSuccess) {
            return {};
        }
        return LastComponent(target);
    }

    [[nodiscard]] std::vector<std::wstring> Entries(const std::wstring& folder) const {
        std::vector<platform::DirectoryEntry> entries;
        std::vector<std::wstring> names;
        if (platform::ListDirectory(folder, entries) != err::kSuccess) return names;
        for (const auto& entry : entries) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

FolderPlace Unknown(std::uint32_t error) {
    FolderPlace place;
    place.error = error == 0 ? err::kNotSupported : error;
    return place;
}

FolderPlace LocateFolderAt(std::wstring_view folder, const SysfsMap& map, int depth);

// The extents of the device `name`: itself when it is a disk or partition, its slaves' when it
// is a holder; a loop device's disk also brings the place of its backing file. False when any
// piece cannot be placed.
bool ExtentsOfDevice(const std::wstring& name, const SysfsMap& map, int depth, std::vector<DiskExtent>& extents) {
    if (depth > kMaxDepth || name.empty()) return false;
    if (const auto found = map.byName.find(name); found != map.byName.end()) {
        AddExtent(extents, found->second);
        const DiskInfo* disk = nullptr;
        for (const DiskInfo& d : map.disks) {
            if (d.number == found->second.diskNumber) disk = &d;
        }
        if (disk == nullptr) return false;
        const std::wstring diskName = LastComponent(disk->devicePath);
        if (!diskName.starts_with(L"loop")) return true;
        const auto backing = ReadSysfsValue(JoinLocation(map.ClassBlock(diskName), L"loop/backing_file"));
        if (!backing || backing->empty()) return false;
        const FolderPlace host = LocateFolderAt(core::ParentPath(*backing), map, depth + 1);
        if (host.kind == FolderPlace::Kind::Unknown) return false;
        for (const DiskExtent& extent : host.extents) AddExtent(extents, extent);
        return true;
    }
    const std::vector<std::wstring> slaves = map.Entries(JoinLocation(map.ClassBlock(name), L"slaves"));
    if (slaves.empty()) return false;
    for (const std::wstring& slave : slaves) {
        if (!ExtentsOfDevice(slave, map, depth + 1, extents)) return false;
    }
    return true;
}

FolderPlace PlaceOfDevice(const std::wstring& majorMinor, const SysfsMap& map, int depth) {
    const std::wstring name = map.NameOf(majorMinor);
    if (name.empty()) return Unknown(err::kFileNotFound);
    FolderPlace place;
    if (!ExtentsOfDevice(name, map, depth, place.extents)) return Unknown(err::kNotSupported);
    place.kind = FolderPlace::Kind::OnDisks;
    place.volumeKey = NormaliseVolumeKey(JoinLocation(map.roots.dev, name));
    return place;
}

bool IsMemoryFileSystem(std::wstring_view type) { return type == L"tmpfs" || type == L"ramfs"; }

FolderPlace LocateFolderAt(std::wstring_view folder, const SysfsMap& map, int depth) {
    if (depth > kMaxDepth) return Unknown(err::kNotSupported);
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (const std::uint32_t error = platform::QueryPathDeviceNumbers(folder, major, minor); error != err::kSuccess) {
        return Unknown(error);
    }
    const std::wstring majorMinor = MajorMinor(major, minor);
    if (!map.NameOf(majorMinor).empty()) return PlaceOfDevice(majorMinor, map, depth);
    // No block device under the file system: mountinfo tells what it is.
    for (const MountEntry& mount : ReadMountInfo(map.roots.mountInfo)) {
        if (mount.majorMinor != majorMinor) continue;
        if (IsMemoryFileSystem(mount.fileSystem)) {
            FolderPlace place;
            place.kind = FolderPlace::Kind::InMemory;
            return place;
        }
        // A FUSE file system over a disk (fuseblk) names its device as the source.
        std::uint32_t sourceMajor = 0;
        std::uint32_t sourceMinor = 0;
        if (mount.source.starts_with(L"/") &&
            platform::QueryBlockNodeNumbers(mount.source, sourceMajor, sourceMinor) == err::kSuccess) {
            return PlaceOfDevice(MajorMinor(sourceMajor, sourceMinor), map, depth);
        }
        return Unknown(err::kNotSupported);
    }
    return Unknown(err::kFileNotFound);
}

FolderPlace LocateWindowsFolder(std::wstring_view folder) {
    std::wstring finalPath;
    if (const std::uint32_t error = platform::FolderVolumeGuidPath(folder, finalPath);
        error != err::kSuccess) {
        return Unknown(error);
    }
    const std::wstring lower = core::ToLowerInvariant(finalPath);
    const std::size_t brace = finalPath.find(L'}');
    if (!lower.starts_with(L"\\\\?\\volume{") || brace == std::wstring::npos) return Unknown(err::kNotSupported);
    FolderPlace place;
    place.volumeKey = NormaliseVolumeKey(std::wstring_view(finalPath).substr(0, brace + 1));
    std::uint32_t error = 0;
    if (!VolumeDiskExtents(place.volumeKey, place.extents, error)) return Unknown(error);
    place.kind = FolderPlace::Kind::OnDisks;
    return place;
}

}  // namespace

FolderPlace LocateFolderSysfs(std::wstring_view folder, const SysfsRoots& roots) {
    const SysfsMap map(roots);
    return LocateFolderAt(folder, map, 0);
}

FolderPlace LocateFolder(std::wstring_view folder) {
    if (folder.empty()) return Unknown(err::kPathNotFound);
    if (platform::UsesSysfsDisks()) return LocateFolderSysfs(folder, SysfsRoots{});
    return LocateWindowsFolder(folder);
}

std::vector<VolumePlace> ListSysfsVolumePlaces(const SysfsRoots& roots, bool& complete, std::uint32_t& error) {
    complete = true;
    error = 0;
    const SysfsMap map(roots);
    std::vector<VolumePlace> places;
    std::map<std::wstring, std::vector<DiskExtent>> holders;
    auto noteHolders = [&](const std::wstring& name, const DiskExtent& extent) {
        for (const std::wstring& holder : map.Entries(JoinLocation(map.ClassBlock(name), L"holders"))) {
            AddExtent(holders[holder], extent);
        }
    };
    for (const DiskInfo& disk : map.disks) {
        const std::wstring diskName = LastComponent(disk.devicePath);
        noteHolders(diskName, DiskExtent{disk.number, 0, disk.size});
        for (const VolumeInfo& volume : disk.volumes) {
            const DiskExtent extent{disk.number, volume.offset, volume.length};
            places.push_back(VolumePlace{volume.volumeName, true, 0, {extent}});
            const std::wstring name = LastComponent(volume.volumeName);
            if (name != diskName) noteHolders(name, extent);
        }
    }
    for (auto& [name, extents] : holders) {
        places.push_back(VolumePlace{JoinLocation(roots.dev, name), true, 0, std::move(extents)});
    }
    return places;
}

std::vector<VolumePlace> ListVolumePlaces(bool& complete, std::uint32_t& error) {
    if (platform::UsesSysfsDisks()) return ListSysfsVolumePlaces(SysfsRoots{}, complete, error);
    std::vector<VolumePlace> places;
    const std::vector<std::wstring> names = ListVolumeNames(complete, error);
    for (const std::wstring& name : names) {
        VolumePlace place;
        place.name = name;
        place.extentsRead = VolumeDiskExtents(name, place.extents, place.error);
        places.push_back(std::move(place));
    }
    return places;
}

bool VolumeExtentsOfKey(std::wstring_view key, std::vector<DiskExtent>& extents, std::uint32_t& error) {
    extents.clear();
    error = 0;
    if (!platform::UsesSysfsDisks()) return VolumeDiskExtents(key, extents, error);
    bool complete = false;
    const std::wstring wanted = NormaliseVolumeKey(key);
    for (VolumePlace& place : ListVolumePlaces(complete, error)) {
        if (NormaliseVolumeKey(place.name) == wanted) {
            extents = std::move(place.extents);
            return true;
        }
    }
    error = err::kFileNotFound;
    return false;
}

std::wstring CanonicalBlockNode(std::wstring_view path, const SysfsRoots& roots) {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (platform::QueryBlockNodeNumbers(path, major, minor) != err::kSuccess) return {};
    std::wstring target;
    if (platform::ReadLinkTarget(JoinLocation(JoinLocation(roots.sysfs, L"dev/block"), MajorMinor(major, minor)), target) !=
        err::kSuccess) {
        return {};
    }
    return JoinLocation(roots.dev, LastComponent(target));
}

}  // namespace velmora::engine::io
