// The write gate's reading of where a folder lies: a resolved location (its layers of file
// systems and block devices) turned into disk numbers and extents of one disk enumeration.
#include "engine/io/disk/volume_location.h"

#include <gtest/gtest.h>

#include "engine/io/disk/volume_paths.h"

namespace velmora::engine::io {
namespace {

using platform::kNoStorageIndex;
using platform::StorageDevice;
using platform::StorageLayer;
using platform::StorageLocation;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The numbers 0, 1 and 2 are what the expected extents refer to, and the volume names are what a
// layer's device names must match once the device folder is put in front of them.
std::vector<DiskInfo> Disks() {
    DiskInfo sda;
    sda.number = 0;
    sda.devicePath = L"/dev/sda";
    sda.size = 1024 * kMiB;
    sda.volumes = {{L"/dev/sda1", 0, kMiB, 100 * kMiB}, {L"/dev/sda2", 0, 101 * kMiB, 200 * kMiB}};
    DiskInfo sdb;
    sdb.number = 1;
    sdb.devicePath = L"/dev/sdb";
    sdb.size = 512 * kMiB;
    sdb.volumes = {{L"/dev/sdb1", 0, kMiB, 500 * kMiB}};
    DiskInfo loop;
    loop.number = 2;
    loop.devicePath = L"/dev/loop0";
    loop.size = 16 * kMiB;
    loop.volumes = {{L"/dev/loop0p1", 0, kMiB, 8 * kMiB}};
    return {sda, sdb, loop};
}

// `disk` and `members` are indexes into the devices of the same layer, while `hostLayer` is an
// index into the location's layers. In {sda2 with disk 1, sda} the 1 therefore means the second
// device, sda, and not disk number 1.
StorageDevice Device(const wchar_t* name, std::size_t disk = kNoStorageIndex, std::vector<std::size_t> members = {},
                     std::size_t hostLayer = kNoStorageIndex) {
    StorageDevice device;
    device.name = name;
    device.disk = disk;
    device.members = std::move(members);
    device.hostLayer = hostLayer;
    return device;
}

// The first device is the one that holds the file system; the cases expect the volume key to come
// from it.
StorageLayer Layer(std::vector<StorageDevice> devices) {
    StorageLayer layer;
    layer.devices = std::move(devices);
    return layer;
}

TEST(PlaceOfStorage, EachResolutionInDiskNumbersAndExtents) {
    // These repeat the offsets and lengths of Disks(), so a change there must be made here too.
    const DiskExtent sda1{0, kMiB, 100 * kMiB};
    const DiskExtent sda2{0, 101 * kMiB, 200 * kMiB};
    const DiskExtent sdb1{1, kMiB, 500 * kMiB};
    const DiskExtent loop0p1{2, kMiB, 8 * kMiB};
    // The memory and network layers have no devices; their flag alone decides the result.
    StorageLayer memory;
    memory.memory = true;
    StorageLayer network;
    network.remote = true;
    // In the second case dm-0 has members 1 and 3, which are sda1 and sdb1, so the folder lies on
    // both extents while the volume stays dm-0. In the third, loop0 points to layer 1, so the
    // extent of the backing file's partition is added to that of the loop partition. A chain that
    // cannot be followed to its end gives Unknown, not the part found so far.
    struct Case {
        const char* what;
        std::vector<StorageLayer> layers;
        bool complete;
        FolderPlace::Kind kind;
        std::vector<DiskExtent> extents;
        const wchar_t* volume;
    } const cases[] = {
        {"a partition", {Layer({Device(L"sda2", 1), Device(L"sda")})}, true, FolderPlace::Kind::OnDisks, {sda2}, L"/dev/sda2"},
        {"a holder over partitions of two disks",
         {Layer({Device(L"dm-0", kNoStorageIndex, {1, 3}), Device(L"sda1", 2), Device(L"sda"), Device(L"sdb1", 4),
                 Device(L"sdb")})},
         true, FolderPlace::Kind::OnDisks, {sda1, sdb1}, L"/dev/dm-0"},
        {"a loop partition, and where its backing file lies",
         {Layer({Device(L"loop0p1", 1), Device(L"loop0", kNoStorageIndex, {}, 1)}), Layer({Device(L"sda2", 1), Device(L"sda")})},
         true, FolderPlace::Kind::OnDisks, {loop0p1, sda2}, L"/dev/loop0p1"},
        {"a loop disk whose backing file lies in memory",
         {Layer({Device(L"loop0", kNoStorageIndex, {}, 1)}), memory},
         true, FolderPlace::Kind::OnDisks, {{2, 0, 16 * kMiB}}, L"/dev/loop0"},
        {"a file system in memory", {memory}, true, FolderPlace::Kind::InMemory, {}, L""},
        {"a network file system", {network}, true, FolderPlace::Kind::Unknown, {}, L""},
        {"a loop disk whose backing file was not followed", {Layer({Device(L"loop0p1", 1), Device(L"loop0")})}, true,
         FolderPlace::Kind::Unknown, {}, L""},
        {"a device the enumeration does not know, made of nothing", {Layer({Device(L"zram0")})}, true,
         FolderPlace::Kind::Unknown, {}, L""},
        {"a member out of range", {Layer({Device(L"dm-0", kNoStorageIndex, {7})})}, true, FolderPlace::Kind::Unknown, {}, L""},
        {"a resolution not followed to its end", {Layer({Device(L"sda2", 1), Device(L"sda")})}, false,
         FolderPlace::Kind::Unknown, {}, L""},
    };
    for (const Case& c : cases) {
        StorageLocation location;
        location.complete = c.complete;
        location.layers = c.layers;
        const FolderPlace place = PlaceOfStorage(location, Disks(), L"/dev");
        EXPECT_EQ(place.kind, c.kind) << c.what;
        EXPECT_EQ(place.extents, c.extents) << c.what;
        EXPECT_EQ(place.volumeKey, *c.volume ? NormaliseVolumeKey(c.volume) : std::wstring()) << c.what;
        // Unknown must come with a nonzero error, also where the location itself was given none,
        // so that a caller can always report a reason.
        if (c.kind == FolderPlace::Kind::Unknown) {
            EXPECT_NE(place.error, 0u) << c.what;
        }
    }
    // A location that failed to resolve passes its own error on unchanged.
    StorageLocation missing;
    missing.error = 2;
    const FolderPlace none = PlaceOfStorage(missing, Disks(), L"/dev");
    EXPECT_EQ(none.kind, FolderPlace::Kind::Unknown);
    EXPECT_EQ(none.error, 2u);
}

}  // namespace
}  // namespace velmora::engine::io
