#pragma once
// Where the data of a path or a block device really lives on Linux, layer by layer: the file
// system that holds it (its device), the block devices under that device down to the whole disks
// (partitions lead to their disk, device-mapper and md devices to their members, loop devices
// count as disks themselves), and then, as further layers, the file systems that hold the backing
// files of loop devices and FUSE images found on the way.
//
// This is the one answer to "where does this folder lie" on Linux, read two ways: the write-target
// checks compare the layers' file systems and whole disks with the source being recovered from
// (engine/safety/storage_target_rules), and the write gate turns the block devices into the disk
// numbers and extents of the disk enumeration (engine/io/disk/volume_location).
//
// Linux only (sysfs, /proc/self/mountinfo, stat): Windows resolves volumes and disk extents
// through its own queries, and answers 50 here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

inline constexpr std::size_t kNoStorageIndex = static_cast<std::size_t>(-1);

// One block device met under a file system.
struct StorageDevice {
    std::wstring name;  // the kernel's name: "sda2", "nvme0n1", "dm-0", "loop3"
    std::wstring key;   // "dev:MAJOR:MINOR"
    // A partition: the index (in the layer's devices) of its whole disk.
    std::size_t disk = kNoStorageIndex;
    std::vector<std::size_t> members;  // a device-mapper or md device: the devices it is made of
    // A loop device: the index (in the location's layers) of the layer holding its backing file.
    std::size_t hostLayer = kNoStorageIndex;
};

struct StorageLayer {
    // "dev:MAJOR:MINOR" of the file system's device (or of the device itself); for a network file
    // system "net:" and its mount source.
    std::wstring fileSystem;
    std::vector<std::wstring> disks;  // "dev:MAJOR:MINOR" of each whole disk below, each once
    bool remote = false;              // a network file system
    bool remoteOnThisMachine = false;  // its server is this machine (so it may lead back to a local disk)
    bool memory = false;              // a file system in memory (tmpfs, ramfs, ...): on no disk at all
    // The block devices below, each once: devices[0] is the file system's own (or its FUSE
    // source's). Empty for a file system on no block device (memory, network, overlay, FUSE image).
    std::vector<StorageDevice> devices;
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
