// Imaging targets on real file systems: on the source itself (its disk, the volume of a source
// image, a link leading there), on FAT (the 4 GiB - 1 file limit) and on a volume that fills up
// during the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../image_test_support.h"
#include "engine/io/open_source.h"
#include "platform/unicode/utf.h"
#include "support/posix/bad_file_mount.h"
#include "support/posix/fuse_tool_mount.h"
#include "support/posix_loop.h"

namespace velmora::engine::image {
namespace targets_posix_test {

constexpr std::uint64_t kMiB = 1 << 20;

class ImageTargets : public ::testing::Test {
protected:
    ImageTargets() : workFolder_(test::ToWide(work_.path())), policy_(static_cast<std::uint32_t>(kMiB)) {}

    test::ScratchDir scratch_;
    test::ScratchDir work_;
    test::ScopedWorkFolder workFolder_;
    test::ScopedReadPolicy policy_;
};

struct OnSourceCase {
    std::string name;
    std::wstring target;
    std::shared_ptr<io::BlockDevice> source;
};

TEST_F(ImageTargets, OnTheSourceRefusedByCheckAndRun) {
    // A disk (a loop device over an ext4 image) with its file system mounted.
    const std::string diskImage = (scratch_.path() / "disk.ext4").string();
    ASSERT_TRUE(test::RunQuietly({"truncate", "-s", "16M", diskImage}));
    ASSERT_TRUE(test::RunQuietly({"mkfs.ext4", "-q", "-F", diskImage}));
    const test::loop::Loop loop(diskImage);
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    const test::loop::Mount mounted(loop.device());
    if (!mounted.ok()) VELMORA_SKIP_OR_FAIL("the ext4 volume could not be mounted");
    const std::shared_ptr<io::BlockDevice> disk = test::loop::OpenLoopDisk(loop);
    ASSERT_TRUE(disk);
    const std::filesystem::path link = scratch_.path() / "into-source";
    std::filesystem::create_directory_symlink(mounted.point(), link);

    // An image file as the source: its own volume may not take the image.
    scratch_.WriteFile("source.img", test::PatternBytes(0, 2 * kMiB));
    io::OpenResult image = io::OpenPath(scratch_.Wide(L"source.img"));
    ASSERT_TRUE(image.result.ok());

    const std::vector<OnSourceCase> cases = {
        {"on the source's disk", platform::Utf8ToWide(mounted.point() + "/disk.img"), disk},
        {"through a link onto the source's disk", test::ToWide(link / "disk.img"), disk},
        {"beside the source image", scratch_.Wide(L"copy.img"), image.device},
    };
    for (const OnSourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageOptions options;
        options.target = c.target;
        const ImageCheck check = CheckImageJob(c.source, options);
        EXPECT_EQ(check.block, BlockReason::TargetRefused);
        EXPECT_NE(check.target.code, safety::TargetCode::kOk);
        std::string message;
        EXPECT_EQ(CreateImage(c.source, options, {}, {}, message).code, ErrorCode::target_on_source);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(platform::WideToUtf8(c.target))));
    }
}

// A loop device over a file served by a FUSE mount that does not tell where its bytes lie: no
// target on a disk can be cleared, and the run says so instead of claiming the target is on the
// source; a memory file system lies on no disk and takes the image.
TEST_F(ImageTargets, ALoopOverAnUntoldFuseFile) {
    const std::filesystem::path backing = scratch_.path() / "backing.img";
    scratch_.WriteFile("backing.img", test::PatternBytes(0, 2 * kMiB));
    const test::BadFileMount mount(backing, {}, "disk.img", {}, "velmora_untold");
    if (!mount.ok()) VELMORA_SKIP_OR_FAIL(mount.error());
    const test::ReadOnlyLoopDevice loop(mount.File(), 512, true);
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    const io::OpenResult opened = io::OpenPath(platform::Utf8ToWide(loop.device()));
    ASSERT_TRUE(opened.result.ok()) << opened.result.detail;
    const test::loop::Mount memory("tmpfs", {"-t", "tmpfs", "-o", "size=8m"});
    if (!memory.ok()) VELMORA_SKIP_OR_FAIL("a tmpfs could not be mounted");

    ImageOptions onDisk;
    onDisk.target = scratch_.Wide(L"disk-copy.img");
    const ImageCheck refused = CheckImageJob(opened.device, onDisk);
    EXPECT_EQ(refused.block, BlockReason::TargetRefused);
    EXPECT_EQ(refused.target.code, safety::TargetCode::kUnresolvable);
    std::string message;
    EXPECT_EQ(CreateImage(opened.device, onDisk, {}, {}, message).code, ErrorCode::unsupported);

    ImageOptions inMemory;
    inMemory.target = platform::Utf8ToWide(memory.point() + "/disk.img");
    const ImageCheck cleared = CheckImageJob(opened.device, inMemory);
    EXPECT_EQ(cleared.block, BlockReason::None) << int(cleared.target.code) << " " << cleared.target.detail;
    ASSERT_EQ(test::RunImage(opened.device, inMemory).result, Result::Ok());
    EXPECT_TRUE(test::ReadFileBytes(inMemory.target) == test::PatternBytes(0, 2 * kMiB));
}

TEST_F(ImageTargets, FatTakesFilesUpTo4GiBMinusOne) {
    if (!test::HaveProgram("fusefat")) VELMORA_SKIP_OR_FAIL("fusefat (package fusefat) missing");
    const std::string fatImage = (scratch_.path() / "fat.img").string();
    ASSERT_TRUE(test::RunQuietly({"truncate", "-s", "64M", fatImage}));
    ASSERT_TRUE(test::RunQuietly({"mkfs.vfat", "-F", "32", fatImage}));
    const std::filesystem::path point = scratch_.path() / "fat";
    std::filesystem::create_directory(point);
    // Named after its image, so that the target check can follow the mount to the disk below.
    test::FuseToolMount fat({"fusefat", "-f", "-o", "rw+,subtype=fusefat,fsname=" + fatImage, fatImage, point.string()},
                            point);
    if (!fat.ok()) VELMORA_SKIP_OR_FAIL(fat.error());

    const auto source = test::PatternSource(5ull << 30);
    for (const std::uint64_t length : {0xFFFFFFFFull, 0x100000000ull}) {
        SCOPED_TRACE(length);
        ImageOptions options;
        options.target = test::ToWide(point / "disk.img");
        options.length = length;
        const ImageCheck check = CheckImageJob(source, options);
        EXPECT_EQ(check.sizeLimit, kFatFileLimit);
        if (length > kFatFileLimit) {
            EXPECT_EQ(check.block, BlockReason::FileTooLarge);
            std::string message;
            EXPECT_EQ(CreateImage(source, options, {}, {}, message), Result::Error(ErrorCode::too_large, 223));
        } else {
            EXPECT_NE(check.block, BlockReason::FileTooLarge);
        }
    }
    // Elsewhere there is no such limit.
    ImageOptions elsewhere;
    elsewhere.target = scratch_.Wide(L"big.img");
    elsewhere.length = 0x100000000ull;
    EXPECT_EQ(CheckImageJob(source, elsewhere).sizeLimit, 0u);
    EXPECT_TRUE(fat.Unmount());
}

TEST_F(ImageTargets, AFullTargetGivesOutOfSpaceThenContinuesToTheSameDigest) {
    const test::loop::Mount tmpfs("tmpfs", {"-t", "tmpfs", "-o", "size=8m"});
    if (!tmpfs.ok()) VELMORA_SKIP_OR_FAIL("a tmpfs could not be mounted");
    const std::uint64_t size = 6 * kMiB;
    const auto source = test::PatternSource(size);
    ImageOptions options;
    options.target = platform::Utf8ToWide(tmpfs.point() + "/disk.img");
    const std::string filler = tmpfs.point() + "/filler";
    bool filled = false;
    // Once the run has begun, something else takes the room it counted on.
    const test::ImagingOutcome full = test::RunImage(source, options, {}, [&](const ImageStatus&) {
        if (filled) return;
        filled = true;
        (void)test::RunQuietly({"dd", "if=/dev/zero", "of=" + filler, "bs=1M", "count=6", "status=none"});
    });
    EXPECT_EQ(full.result, Result::Error(ErrorCode::out_of_space, 112));
    ImageMapHeader header;
    SpanMap spans;
    ASSERT_EQ(ReadImageMap(options.target + kMapSuffix, header, spans), MapReadResult::Loaded);
    EXPECT_FALSE(header.complete);

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    options.resume = true;
    const test::ImagingOutcome continued = test::RunImage(source, options);
    ASSERT_EQ(continued.result, Result::Ok());
    EXPECT_EQ(continued.message, test::DigestHexOf(test::PatternBytes(0, size)));
    VELMORA_EXPECT_SHA256SUM("pattern-6MiB", continued.message);
    EXPECT_TRUE(test::ReadFileBytes(options.target) == test::PatternBytes(0, size));
}

TEST_F(ImageTargets, AFullWorkFolderLeavesNoShortKey) {
    const test::loop::Mount tmpfs("tmpfs", {"-t", "tmpfs", "-o", "size=64k"});
    if (!tmpfs.ok()) VELMORA_SKIP_OR_FAIL("a tmpfs could not be mounted");
    const std::string filler = tmpfs.point() + "/filler";
    (void)test::RunQuietly({"dd", "if=/dev/zero", "of=" + filler, "bs=4k", "count=64", "status=none"});
    StateKey key{};
    EXPECT_FALSE(LoadStateKey(platform::Utf8ToWide(tmpfs.point()), key));
    const std::string keyFile = tmpfs.point() + "/state.key";
    EXPECT_EQ(std::filesystem::exists(keyFile) ? std::filesystem::file_size(keyFile) : 0u, 0u);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    // With room again the key is made: a failed attempt does not block later ones.
    EXPECT_TRUE(LoadStateKey(platform::Utf8ToWide(tmpfs.point()), key));
    EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);
}

}  // namespace
}  // namespace velmora::engine::image
