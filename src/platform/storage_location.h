#pragma once
// Where the data of a path or a block device really lives on Linux, layer by layer: the file
// system that holds it (its device), the whole disks under that device (partitions lead to their
// disk, device-mapper and md devices to their members, loop devices count as disks themselves),
// and then, as further layers, the file systems that hold the backing files of loop devices and
// FUSE images found on the way. This is what the write-target checks compare with the disk,
// volume or image file being recovered from; the same resolution serves any "which disks does
// this folder lie on" question.
//
// Linux only (sysfs, /proc/self/mountinfo, stat): Windows resolves volumes and disk extents
// through its own queries, and answers 50 here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct StorageLayer {
    // "dev:MAJOR:MINOR" of the file system's device (or of the device itself); for a network file
    // system "net:" and its mount source.
    std::wstring fileSystem;
    std::vector<std::wstring> disks;  // "dev:MAJOR:MINOR" of each whole disk below, each once
    bool remote = false;              // a network file system
    bool remoteOnThisMachine = false;  // its server is this machine (so it may lead back to a local disk)
    bool memory = false;               // a file system held in memory (tmpfs, ramfs): on no disk at all
};

struct StorageLocation {
    std::uint32_t error = 0;  // 0, or the Win32 error of the failed look (2/3 when the path is missing)
    bool directory = false;   // the path names a folder
    // False when some layer could not be followed to its end (an unknown file system type, a loop
    // device whose backing file is gone, nesting deeper than eight): nothing can then be promised.
    bool complete = true;
    std::vector<StorageLayer> layers;  // layers[0]: the path's own file system, then hosts
};

// The storage of an existing path, links followed.
[[nodiscard]] StorageLocation LocateStorageOfPath(std::wstring_view path);
// The storage of a block device node (a disk or a partition): layers[0].fileSystem is the
// device's own key and its disks the whole disks it lies on. 50 when the node is no block device.
[[nodiscard]] StorageLocation LocateStorageOfDevice(std::wstring_view devicePath);

}  // namespace velmora::platform
