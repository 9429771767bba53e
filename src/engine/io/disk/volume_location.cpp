/*
 * Turns a folder, a volume or a block device path into disk numbers and byte extents, on Windows
 * by asking for the extents of a volume GUID name and on Linux by matching kernel names against
 * one disk enumeration. The Linux folder path runs from a resolved storage location through
 * PlaceOfLayer and ExtentsOfDevice, which call each other when a loop device sits on a file of a
 * further layer. Both share the DiskPieces name map and a depth counter. A piece that cannot be
 * placed makes the whole folder Unknown, so a partial list of extents does not leave PlaceOfLayer.
 */
#include "engine/io/disk/volume_location.h"

#include <algorithm>
#include <map>

#include "core/text.h"
#include "engine/io/disk/volume_paths.h"
#include "platform/disk_system.h"
#include "platform/folders.h"
#include "platform/storage_location.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

namespace err = platform::win32err;

// Loop devices over files on loop devices over files...: deeper than this is not followed.
constexpr int kMaxDepth = 8;

// Joins with one slash: "/sys" and "class/block" give "/sys/class/block", while an `a` of "/" gets
// no second one. An empty `a` returns `b` unchanged, which PlaceOfLayer relies on when it is
// called without a /dev root. `b` must not start with a slash.
std::wstring JoinLocation(std::wstring_view a, std::wstring_view b) {
    std::wstring path(a);
    if (!path.empty() && path.back() != L'/') path += L'/';
    path += b;
    return path;
}

// Trailing slashes go first, so "/dev/sda1/" gives "sda1". A bare name comes back as it is, and
// "/" gives an empty string.
std::wstring LastComponent(std::wstring_view path) {
    while (!path.empty() && path.back() == L'/') path.remove_suffix(1);
    const std::size_t slash = path.rfind(L'/');
    return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

std::wstring MajorMinor(std::uint32_t major, std::uint32_t minor) {
    return std::to_wstring(major) + L":" + std::to_wstring(minor);
}

// Keeps the order of first appearance and drops exact repeats only. Extents that merely overlap,
// such as a whole disk and one of its partitions, both stay.
void AddExtent(std::vector<DiskExtent>& extents, const DiskExtent& extent) {
    if (std::find(extents.begin(), extents.end(), extent) == extents.end()) extents.push_back(extent);
}

// The disks of one enumeration and their pieces by kernel name.
struct DiskPieces {
    std::vector<DiskInfo> disks;
    // Keyed by the last path component, as "sda1", because resolved storage devices and sysfs
    // holder entries are looked up by bare name.
    std::map<std::wstring, DiskExtent> byName;  // whole disks and partitions

    explicit DiskPieces(std::vector<DiskInfo> list) : disks(std::move(list)) {
        for (const DiskInfo& disk : disks) {
            // The disk is entered before its volumes. A volume that bears the disk's own name, a
            // file system without a partition table, therefore replaces this entry with its own
            // offset and length.
            byName[LastComponent(disk.devicePath)] = DiskExtent{disk.number, 0, disk.size};
            for (const VolumeInfo& volume : disk.volumes) {
                byName[LastComponent(volume.volumeName)] = DiskExtent{disk.number, volume.offset, volume.length};
            }
        }
    }

    [[nodiscard]] const DiskInfo* DiskNumbered(std::uint32_t number) const {
        const DiskInfo* found = nullptr;
        for (const DiskInfo& disk : disks) {
            if (disk.number == number) found = &disk;
        }
        return found;
    }
};

struct SysfsMap : DiskPieces {
    // A reference, not a copy: the roots passed in must outlive the map.
    const SysfsRoots& roots;

    explicit SysfsMap(const SysfsRoots& r) : DiskPieces(EnumerateSysfsDisks(r, nullptr)), roots(r) {}

    [[nodiscard]] std::wstring ClassBlock(std::wstring_view name) const {
        return JoinLocation(JoinLocation(roots.sysfs, L"class/block"), name);
    }

    // A folder that cannot be listed counts as empty. Sorting makes the result independent of the
    // order in which the directory is read.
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
    // Zero is replaced so that an Unknown place does not carry an error code that reads as
    // success.
    place.error = error == 0 ? err::kNotSupported : error;
    return place;
}

FolderPlace PlaceOfLayer(const platform::StorageLocation& location, std::size_t layer, const DiskPieces& map,
                         std::wstring_view devRoot, int depth);

// The extents of a block device under a layer: itself when the enumeration knows it (a disk or a
// partition), its members' when it is a holder; a loop disk also brings the place of the layer
// holding its backing file. False when any piece cannot be placed.
bool ExtentsOfDevice(const platform::StorageLocation& location, std::size_t layer, std::size_t device,
                     const DiskPieces& map, int depth, std::vector<DiskExtent>& extents) {
    const platform::StorageLayer& resolved = location.layers[layer];
    // Depth grows with each member and each backing file alike, so one limit bounds both kinds of
    // nesting and also ends a cycle.
    if (depth > kMaxDepth || device >= resolved.devices.size()) return false;
    const platform::StorageDevice& piece = resolved.devices[device];
    // The enumeration is asked before the members: a name it knows ends the descent there, except
    // for loop disks.
    if (const auto found = map.byName.find(piece.name); found != map.byName.end()) {
        AddExtent(extents, found->second);
        const DiskInfo* disk = map.DiskNumbered(found->second.diskNumber);
        if (disk == nullptr) return false;
        // The test uses the whole disk's name, so a partition such as loop7p1 is also traced to
        // the file behind loop7.
        const std::wstring diskName = LastComponent(disk->devicePath);
        if (!diskName.starts_with(L"loop")) return true;
        // The backing file is recorded on the loop disk itself, not on its partition, so the disk
        // must be among this layer's devices. Without it or its host layer the real location is
        // unknown, and the loop extent alone would mislead.
        const auto loop = std::find_if(resolved.devices.begin(), resolved.devices.end(),
                                       [&](const platform::StorageDevice& d) { return d.name == diskName; });
        if (loop == resolved.devices.end() || loop->hostLayer == platform::kNoStorageIndex) return false;
        // Only the kind and extents of the host are used, so no /dev root is given and its volume
        // key is ignored. A host in memory adds no extents but still counts as placed.
        const FolderPlace host = PlaceOfLayer(location, loop->hostLayer, map, {}, depth + 1);
        if (host.kind == FolderPlace::Kind::Unknown) return false;
        for (const DiskExtent& extent : host.extents) AddExtent(extents, extent);
        return true;
    }
    if (piece.members.empty()) return false;
    // A device such as md0 over sda1 and sdb1 gets the extents of both. One member that fails
    // makes the whole device fail, though `extents` may already hold the earlier ones.
    for (const std::size_t member : piece.members) {
        if (!ExtentsOfDevice(location, layer, member, map, depth + 1, extents)) return false;
    }
    return true;
}

// A layer of the resolution in disk numbers: its own block device's pieces, none for a file system
// in memory; a network, overlay or FUSE-image file system cannot be told.
FolderPlace PlaceOfLayer(const platform::StorageLocation& location, std::size_t layer, const DiskPieces& map,
                         std::wstring_view devRoot, int depth) {
    if (depth > kMaxDepth || layer >= location.layers.size()) return Unknown(err::kNotSupported);
    const platform::StorageLayer& resolved = location.layers[layer];
    FolderPlace place;
    // Tested before the device list, since a memory file system without devices would otherwise
    // end as Unknown.
    if (resolved.memory) {
        place.kind = FolderPlace::Kind::InMemory;
        return place;
    }
    if (resolved.devices.empty()) return Unknown(err::kNotSupported);
    // Device 0 is the block device the layer itself lies on; the others are reached through its
    // members or as loop disks.
    if (!ExtentsOfDevice(location, layer, 0, map, depth, place.extents)) return Unknown(err::kNotSupported);
    place.kind = FolderPlace::Kind::OnDisks;
    place.volumeKey = NormaliseVolumeKey(JoinLocation(devRoot, resolved.devices[0].name));
    return place;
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
    // Cuts the path after the closing brace, so `\\?\Volume{...}\data` leaves the volume name
    // without the folder.
    place.volumeKey = NormaliseVolumeKey(std::wstring_view(finalPath).substr(0, brace + 1));
    std::uint32_t error = 0;
    if (!VolumeDiskExtents(place.volumeKey, place.extents, error)) return Unknown(error);
    place.kind = FolderPlace::Kind::OnDisks;
    return place;
}

}  // namespace

FolderPlace PlaceOfStorage(const platform::StorageLocation& location, const std::vector<DiskInfo>& disks,
                           std::wstring_view devRoot) {
    if (location.error != 0) return Unknown(location.error);
    // Some layer could not be followed to its end: nothing can be promised.
    if (!location.complete) return Unknown(err::kNotSupported);
    return PlaceOfLayer(location, 0, DiskPieces(disks), devRoot, 0);
}

FolderPlace LocateFolder(std::wstring_view folder) {
    if (folder.empty()) return Unknown(err::kPathNotFound);
    if (platform::UsesSysfsDisks()) {
        // Default roots matter here: a SysfsSnapshot living on this thread then supplies the
        // listing, and the disk numbers agree with those of the caller's other questions.
        const SysfsRoots roots;
        return PlaceOfStorage(platform::LocateStorageOfPath(folder), EnumerateSysfsDisks(roots, nullptr), roots.dev);
    }
    return LocateWindowsFolder(folder);
}

std::vector<VolumePlace> ListSysfsVolumePlaces(const SysfsRoots& roots, bool& complete, std::uint32_t& error) {
    complete = true;
    error = 0;
    const SysfsMap map(roots);
    std::vector<VolumePlace> places;
    // Gathered across all disks before being listed, because a holder can span several: md0 found
    // under both sda1 and sdb1 becomes one volume with two extents.
    std::map<std::wstring, std::vector<DiskExtent>> holders;
    auto noteHolders = [&](const std::wstring& name, const DiskExtent& extent) {
        for (const std::wstring& holder : map.Entries(JoinLocation(map.ClassBlock(name), L"holders"))) {
            // The holder is charged with the full extent of the piece below it, even if it uses
            // just a part.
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
            // A volume named like its disk shares the disk's holders folder, which was read above.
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
        // A failed query stays with its own volume and does not end the listing; `complete` and
        // `error` speak of the name enumeration.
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
    // Both sides are normalised, so a key from FolderPlace and a listed name compare in the same
    // form.
    const std::wstring wanted = NormaliseVolumeKey(key);
    for (VolumePlace& place : ListVolumePlaces(complete, error)) {
        if (NormaliseVolumeKey(place.name) == wanted) {
            extents = std::move(place.extents);
            return true;
        }
    }
    // Replaces whatever the listing left in `error`, so a miss on Linux reports file not found.
    error = err::kFileNotFound;
    return false;
}

std::wstring CanonicalBlockNode(std::wstring_view path, const SysfsRoots& roots) {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (platform::QueryBlockNodeNumbers(path, major, minor) != err::kSuccess) return {};
    std::wstring target;
    // The link is read for its last component alone. For example, /dev/mapper/root with numbers
    // 253:0 leads to dev/block/253:0, whose target ends in dm-0, and the result is /dev/dm-0. That
    // is the name form the holder listing uses too.
    if (platform::ReadLinkTarget(JoinLocation(JoinLocation(roots.sysfs, L"dev/block"), MajorMinor(major, minor)), target) !=
        err::kSuccess) {
        return {};
    }
    return JoinLocation(roots.dev, LastComponent(target));
}

}  // namespace velmora::engine::io
