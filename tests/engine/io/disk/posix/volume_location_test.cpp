// Where a folder lies on real devices: the path's resolved storage read as the disks of the
// enumeration (a loop partition and the disk of its backing file, memory file systems on none).
#include "engine/io/disk/volume_location.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/volume_paths.h"
#include "platform/unicode/utf.h"
#include "support/posix_loop.h"

namespace velmora::engine::io {
namespace volume_location_test {

TEST(VolumeLocation, AFolderOnALoopPartitionLiesThereAndOnTheBackingFilesDisk) {
    test::ScratchDir dir;
    const std::string image = (dir.path() / "disk.img").string();
    ASSERT_TRUE(test::loop::MakePartitionedImage(image, 16, {{2048, 8192}, {10240, 8192}}));
    const test::loop::Loop loop(image, {"-P"});
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    ASSERT_TRUE(loop.WaitForPartition(2));
    ASSERT_TRUE(test::RunQuietly({"mkfs.ext4", "-q", "-F", loop.Partition(2)}));
    const test::loop::Mount mount(loop.Partition(2), {"-t", "ext4"});
    if (!mount.ok()) VELMORA_SKIP_OR_FAIL("cannot mount ext4 here");
    // One listing for every question below, whatever other programs attach meanwhile.
    const SysfsSnapshot snapshot;
    const std::uint32_t disk = test::loop::DiskNumberOf(loop.device());
    ASSERT_NE(disk, kNoDiskNumber);

    const FolderPlace place = LocateFolder(platform::Utf8ToWide(mount.point()));
    ASSERT_EQ(place.kind, FolderPlace::Kind::OnDisks) << place.error;
    EXPECT_EQ(place.volumeKey, NormaliseVolumeKey(platform::Utf8ToWide(loop.Partition(2))));
    ASSERT_GE(place.extents.size(), 2u);
    EXPECT_EQ(place.extents[0], (DiskExtent{disk, 10240 * 512ull, 8192 * 512ull}));
    // The image file behind the loop device lies where the scratch folder does.
    const FolderPlace host = LocateFolder(platform::Utf8ToWide(dir.path().string()));
    ASSERT_EQ(host.kind, FolderPlace::Kind::OnDisks);
    for (const DiskExtent& extent : host.extents) {
        EXPECT_NE(std::find(place.extents.begin(), place.extents.end(), extent), place.extents.end());
    }

    bool complete = false;
    std::uint32_t error = 0;
    const std::vector<VolumePlace> volumes = ListVolumePlaces(complete, error);
    EXPECT_TRUE(complete);
    const auto first = std::find_if(volumes.begin(), volumes.end(),
                                    [&](const VolumePlace& v) { return v.name == platform::Utf8ToWide(loop.Partition(1)); });
    ASSERT_NE(first, volumes.end());
    EXPECT_EQ(first->extents, (std::vector<DiskExtent>{{disk, 2048 * 512ull, 8192 * 512ull}}));
    std::vector<DiskExtent> byKey;
    EXPECT_TRUE(VolumeExtentsOfKey(place.volumeKey, byKey, error));
    EXPECT_EQ(byKey, (std::vector<DiskExtent>{{disk, 10240 * 512ull, 8192 * 512ull}}));
}

TEST(VolumeLocation, MemoryFileSystemsLieOnNoDiskAndMissingFoldersNowhere) {
    const test::loop::Mount tmpfs("tmpfs", {"-t", "tmpfs", "-o", "size=1M"});
    if (!tmpfs.ok()) VELMORA_SKIP_OR_FAIL("cannot mount tmpfs here");
    const FolderPlace memory = LocateFolder(platform::Utf8ToWide(tmpfs.point()));
    EXPECT_EQ(memory.kind, FolderPlace::Kind::InMemory);
    EXPECT_TRUE(memory.extents.empty());
    const FolderPlace missing = LocateFolder(L"/nonexistent/velmora/folder");
    EXPECT_EQ(missing.kind, FolderPlace::Kind::Unknown);
    EXPECT_EQ(missing.error, 2u);
    // The system disk is the disk under "/".
    const std::vector<std::uint32_t> system = SystemDiskNumbers();
    const FolderPlace root = LocateFolder(L"/");
    if (root.kind == FolderPlace::Kind::OnDisks) {
        ASSERT_FALSE(system.empty());
        EXPECT_EQ(system[0], root.extents[0].diskNumber);
    }
}

}  // namespace
}  // namespace velmora::engine::io
