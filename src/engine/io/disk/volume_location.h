#pragma once
// Where folders and volumes lie on the disks of the machine, as disk numbers (those of the disk
// enumeration) and byte extents. The write gate asks it where its backups folder is, which
// volumes a write touches and which disk holds the running system.
//   Windows: the volume GUID name of the folder's final path and the volume's disk extents.
//   Linux:   the one resolution of where a path lies (platform/storage_location.h, which the
//            write-target checks read as layers), read here as disk numbers: a partition lies on
//            its whole disk at its start and size, a holder (dm, md) on the extents of its
//            members, a loop device also where its backing file does, a file system in memory on
//            no disk; a network, overlay or FUSE-image file system, or a resolution that could not
//            be followed to its end, cannot be placed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/disk/storage_descriptors.h"
#include "engine/io/disk/sysfs_disks.h"
#include "platform/storage_location.h"

namespace velmora::engine::io {

struct FolderPlace {
    enum class Kind : std::uint8_t {
        OnDisks,   // volumeKey and extents tell where
        InMemory,  // a file system without a disk under it (tmpfs, ramfs): on no disk at all
        Unknown,   // the place could not be told; callers treat it as possibly anywhere
    };
    Kind kind = Kind::Unknown;
    // NormaliseVolumeKey form: the volume GUID name on Windows, the volume's /dev node on Linux.
    std::wstring volumeKey;
    std::vector<DiskExtent> extents;
    std::uint32_t error = 0;  // the Win32 error of the step that failed (Unknown)
};

[[nodiscard]] FolderPlace LocateFolder(std::wstring_view folder);
// Linux: a resolved location read by the disks of one enumeration (`devRoot` holds their nodes).
[[nodiscard]] FolderPlace PlaceOfStorage(const platform::StorageLocation& location, const std::vector<DiskInfo>& disks,
                                         std::wstring_view devRoot);

// One volume of the machine with its extents.
struct VolumePlace {
    std::wstring name;  // Windows: volume GUID path; Linux: the /dev node
    bool extentsRead = false;
    std::uint32_t error = 0;  // of a failed extents query
    std::vector<DiskExtent> extents;
};
// Every volume. `complete` is cleared (and `error` set) when the enumeration did not finish.
// Linux lists the partitions, a disk holding a file system without a partition table, and the
// holders (dm, md) of either.
[[nodiscard]] std::vector<VolumePlace> ListVolumePlaces(bool& complete, std::uint32_t& error);
[[nodiscard]] std::vector<VolumePlace> ListSysfsVolumePlaces(const SysfsRoots& roots, bool& complete,
                                                             std::uint32_t& error);

// The extents of one volume given by its key or name; false and `error` when unknown.
[[nodiscard]] bool VolumeExtentsOfKey(std::wstring_view key, std::vector<DiskExtent>& extents, std::uint32_t& error);

// The canonical /dev node of a Linux block device path (links and aliases resolved through its
// device numbers), empty when it is none.
[[nodiscard]] std::wstring CanonicalBlockNode(std::wstring_view path, const SysfsRoots& roots);

}  // namespace velmora::engine::io
