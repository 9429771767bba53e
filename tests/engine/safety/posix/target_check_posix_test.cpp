// The target check on this machine: an ext4 image attached to a loop device and mounted, a
// tmpfs as another device, links into both, and a partition's node opened by its path. Needs
// root (mount, losetup); skips without.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/io/open_source.h"
#include "engine/safety/target_check.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/posix_loop.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::safety {
namespace target_check_posix_test {

namespace fsys = std::filesystem;

std::wstring W(const fsys::path& path) { return platform::Utf8ToWide(path.string()); }

// Builds a source by hand that is its own parent: parentPath repeats path, and parentKind holds
// the number of the same kind. The check can then be asked about a device or image without opening
// it.
io::SourceInfo Source(io::SourceKind kind, const std::string& path) {
    io::SourceInfo s;
    s.kind = kind;
    s.path = platform::Utf8ToWide(path);
    s.parentPath = s.path;
    s.parentKind = static_cast<std::uint32_t>(kind);
    return s;
}

// Three file systems take part: the one holding the scratch folder and the image file, the ext4
// inside that image, and a tmpfs. Each case pairs a source with a folder on one of them and
// expects the code for how the two are related.
TEST(TargetCheckOnThisMachine, LoopMountedImageTmpfsAndLinks) {
    if (!test::HaveProgram("mkfs.ext4")) VELMORA_SKIP_OR_FAIL("mkfs.ext4 missing (e2fsprogs)");
    test::ScratchDir scratch;
    const fsys::path image = scratch.path() / "disk.img";
    const fsys::path mnt = scratch.path() / "mnt";
    const fsys::path shm = scratch.path() / "shm";
    ASSERT_TRUE(test::RunQuietly({"truncate", "-s", "16M", image.string()}));
    ASSERT_TRUE(test::RunQuietly({"mkfs.ext4", "-q", "-F", image.string()}));
    const test::LoopDevice loop(image);
    if (!loop.ok()) GTEST_SKIP() << "no loop device could be attached on this machine";
    // Locals are destroyed in reverse order, so the mounts go before the loop device, and the loop
    // device before the scratch folder that holds its image. Keep the declarations in this order.
    const test::DeviceMount mounted(loop.device(), mnt);
    const test::TmpfsMount memory(shm, "8M");
    if (!mounted.ok() || !memory.ok()) GTEST_SKIP() << "mounting needs root";
    // The folders are made only after both mounts are up. Made earlier, those under mnt and shm
    // would lie in the folders beneath the mount points and be hidden by the mounts.
    fsys::create_directory(mnt / "out");
    fsys::create_directory(shm / "out");
    fsys::create_directory(scratch.path() / "out");
    // The two links cross file systems in opposite directions: into-mnt lies beside the image but
    // leads onto the source disk, while into-root lies on the tmpfs but leads beside the image.
    // Judging a target by where its link lies would give the wrong code for both.
    fsys::create_directory_symlink(mnt / "out", scratch.path() / "into-mnt");
    fsys::create_directory_symlink(scratch.path() / "out", shm / "into-root");

    // One loop device is described twice, as a disk and as a volume. The same folder, mnt/out,
    // must then give kSameDisk for the first and kInsideSource for the second.
    const io::SourceInfo disk = Source(io::SourceKind::Disk, loop.device());
    const io::SourceInfo volume = Source(io::SourceKind::Volume, loop.device());
    const io::SourceInfo raw = Source(io::SourceKind::RawImage, image.string());
    struct Case {
        const char* what;
        // A reference, so the three sources above must outlive the table.
        const io::SourceInfo& source;
        fsys::path target;
        std::uint8_t expected;
    };
    // A target need not exist yet: mnt/out/new is judged by its existing parent, while
    // shm/none/new lacks the parent too and gives kNotFound. For the raw image, mnt/out is refused
    // although it is on another mount than the image file, because that mount's bytes are stored
    // in the image.
    const Case cases[] = {
        {"on the source disk", disk, mnt / "out", TargetCode::kSameDisk},
        {"a folder still to be made there", disk, mnt / "out" / "new", TargetCode::kSameDisk},
        {"through a link into it", disk, scratch.path() / "into-mnt", TargetCode::kSameDisk},
        {"another device", disk, shm / "out", TargetCode::kOk},
        {"inside the source volume", volume, mnt / "out", TargetCode::kInsideSource},
        {"beside the image", raw, scratch.path() / "out", TargetCode::kSameVolumeAsImage},
        {"through a link beside the image", raw, shm / "into-root", TargetCode::kSameVolumeAsImage},
        {"inside the image, mounted", raw, mnt / "out", TargetCode::kSameVolumeAsImage},
        {"image, another device", raw, shm / "out", TargetCode::kOk},
        {"missing parent", disk, shm / "none" / "new", TargetCode::kNotFound},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckTarget(c.source, W(c.target)).code, c.expected) << c.what;

    std::uint64_t free = 0;
    // The folder not-yet does not exist, so the answer must come from the file system that would
    // hold it. A figure above 7 MiB and at most 8 MiB fits the tmpfs, which was mounted with a
    // size of 8M.
    ASSERT_TRUE(QueryFreeSpace(W(shm / "out" / "not-yet"), free));
    EXPECT_GT(free, 7u << 20);
    EXPECT_LE(free, 8u << 20);
    // On failure the output is set to 0, so the figure from the call before does not linger.
    EXPECT_FALSE(QueryFreeSpace(L"", free));
    EXPECT_EQ(free, 0u);
}

// A partition's /dev node opened by its path is read as an image of the node's bytes (it is no
// disk of the listing), yet what lies on it is the file system it holds, not the folder of the node.
TEST(TargetCheckOnThisMachine, APartitionOpenedByItsNodeIsJudgedByWhatItHolds) {
    if (!test::HaveProgram("mkfs.ext4")) VELMORA_SKIP_OR_FAIL("mkfs.ext4 missing (e2fsprogs)");
    test::ScratchDir scratch;
    const std::string image = (scratch.path() / "disk.img").string();
    // Two partitions are needed: the first becomes the source, and the second offers a target that
    // shares the disk but not the file system.
    ASSERT_TRUE(test::loop::MakePartitionedImage(image, 24, {{2048, 16384}, {18432, 28672}}));
    // The -P option of losetup has the kernel scan the image's partition table, which is what
    // creates the partition nodes used below.
    const test::loop::Loop loop(image, {"-P"});
    if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached on this machine";
    // The nodes may appear some time after the attach, so both are awaited before mkfs.ext4 is
    // given their paths.
    ASSERT_TRUE(loop.WaitForPartition(1) && loop.WaitForPartition(2));
    ASSERT_TRUE(test::RunQuietly({"mkfs.ext4", "-q", "-F", loop.Partition(1)}));
    ASSERT_TRUE(test::RunQuietly({"mkfs.ext4", "-q", "-F", loop.Partition(2)}));
    const test::loop::Mount first(loop.Partition(1));
    const test::loop::Mount second(loop.Partition(2));
    if (!first.ok() || !second.ok()) GTEST_SKIP() << "mounting needs root";
    fsys::create_directory(fsys::path(first.point()) / "out");
    fsys::create_directory(fsys::path(second.point()) / "out");
    fsys::create_directory(scratch.path() / "out");

    // The source comes from the real open path this time, since the kind that a partition's node
    // receives there is part of what is tested.
    const io::OpenResult opened = io::OpenPath(platform::Utf8ToWide(loop.Partition(1)));
    ASSERT_TRUE(opened.device);
    // The opened result stays in scope to the end of the test, so the device outlives the checks
    // that use its info.
    const io::SourceInfo& partition = opened.device->Info();
    // The cases below only mean something for this kind: a raw image is otherwise judged by the
    // folder its file lies in, and here that would be the folder of the node.
    ASSERT_EQ(partition.kind, io::SourceKind::RawImage);
    struct Case {
        const char* what;
        fsys::path target;
        std::uint8_t expected;
    };
    // The last target lies beside disk.img, which gave kSameVolumeAsImage in the test above when
    // the image file itself was the source. Here the source is the partition's node, so the same
    // place is kOk.
    const Case cases[] = {
        {"on the file system it holds", fsys::path(first.point()) / "out", TargetCode::kInsideSource},
        {"on another partition of its disk", fsys::path(second.point()) / "out", TargetCode::kSameDisk},
        {"beside the disk's image file", scratch.path() / "out", TargetCode::kOk},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckTarget(partition, W(c.target)).code, c.expected) << c.what;
}

}  // namespace
}  // namespace velmora::engine::safety
