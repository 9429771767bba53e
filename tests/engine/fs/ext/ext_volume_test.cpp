// Opening ext volumes: what the opener answers for other formats, damaged and failing devices,
// backups of the superblock and the descriptor table, kinds and volume facts.
#include <gtest/gtest.h>

#include "engine/base/byte_view.h"
#include "engine/index/open_file_system.h"
#include "ext_test_support.h"

namespace velmora::test::ext {
namespace ext_volume_test {

using engine::ErrorCode;
using engine::StoreU16Le;
using engine::StoreU32Le;
using engine::Bitmap;
using fs::ext::ExtOptions;

// Error codes handed to the fault device, one for single bad sectors and one for losing the whole
// device. The second must come back unchanged in the result's detail.
constexpr std::uint32_t kCrcError = 23;
constexpr std::uint32_t kDeviceGone = 1167;

// Opens fixtures either as image files or, where a test changes bytes or makes reads fail, as
// in-memory copies. Every test here needs the generated volumes, so SetUp checks for them first.
class ExtVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FixtureExists(L"ext/manifest.txt")) VELMORA_SKIP_OR_FAIL("ext fixtures missing (tests/fixtures/gen/ext_volumes.sh)");
    }

    static std::shared_ptr<FaultDevice> Memory(std::shared_ptr<std::vector<std::uint8_t>> bytes) {
        return std::make_shared<FaultDevice>(std::move(bytes));
    }

    // Drops the volume and keeps only the result, for tests that care about the error code alone.
    static engine::Result OpenResult(std::shared_ptr<engine::io::BlockDevice> device, const ExtOptions& options = {}) {
        engine::Result result;
        (void)fs::ext::ExtVolume::Open(std::move(device), options, result);
        return result;
    }
};

TEST_F(ExtVolumeTest, OpenerTellsOtherFormatsFromFailingDevices) {
    auto zeros = std::make_shared<std::vector<std::uint8_t>>(1 << 20, 0);
    auto pattern = std::make_shared<std::vector<std::uint8_t>>(PatternBytes(0, 1 << 20));
    EXPECT_EQ(OpenResult(nullptr).code, ErrorCode::internal);
    EXPECT_EQ(OpenResult(Memory(zeros)).code, ErrorCode::unsupported);
    EXPECT_EQ(OpenResult(Memory(pattern)).code, ErrorCode::unsupported);

    // An unreadable superblock on a volume whose backups are not where a default layout keeps
    // them: not recognised, so another reader may still try (not a read error).
    auto failing = Memory(ImageBytes("ext4_4k.img"));
    // Sectors are 512 bytes here, so sector 2 is byte 1024, where the primary superblock starts.
    failing->FailSector(2, kCrcError);
    EXPECT_EQ(OpenResult(failing).code, ErrorCode::unsupported);
    // The same on a default layout opens through the first backup.
    auto rescued = Memory(ImageBytes("ext4_1k_nocsum.img"));
    rescued->FailSector(2, kCrcError);
    EXPECT_EQ(OpenResult(rescued).code, ErrorCode::ok);

    // Recognised, but neither descriptor table (block 2, and block 8194 in group 1) reads.
    auto unreadable = Memory(ImageBytes("ext2_1k.img"));
    // A 1 KiB block is two sectors: block 2 is sectors 4 and 5, block 8194 is 16388 and 16389.
    // Both superblocks stay readable, so the volume is recognised and the failure has to surface
    // as a read error.
    for (std::uint64_t sector : {4, 5, 16388, 16389}) unreadable->FailSector(sector, kCrcError);
    EXPECT_EQ(OpenResult(unreadable).code, ErrorCode::read_error);

    auto lost = Memory(ImageBytes("ext2_1k.img"));
    // Losing the device must not be mistaken for an unknown format or a bad sector, even when it
    // happens before anything was recognised.
    lost->LoseDeviceAfter(0, kDeviceGone);
    const engine::Result gone = OpenResult(lost);
    EXPECT_EQ(gone.code, ErrorCode::device_removed);
    EXPECT_EQ(gone.detail, kDeviceGone);
}

TEST_F(ExtVolumeTest, SuperblockValuesAndFeaturesDecideTheOpen) {
    struct Row {
        const char* what;
        std::uint64_t offset;  // within the image
        std::uint32_t value;
        // Size of the stored field in bytes; only a width of 4 is written.
        int width;
        ErrorCode expected;
        bool allowUnknown = false;
    };
    // Offsets are the superblock's start at 1024 plus the field's own offset. The rows for 0x60
    // replace the whole incompatible-feature field, so they keep 0x2 and 0x40 (file types and
    // extents) and add only the bit under test.
    const Row rows[] = {
        {"block size 2^13 KiB", 1024 + 0x18, 7, 4, ErrorCode::corrupt},
        {"no inodes per group", 1024 + 0x28, 0, 4, ErrorCode::corrupt},
        {"revision 2", 1024 + 0x4C, 2, 4, ErrorCode::corrupt},
        {"compression", 1024 + 0x60, 0x2 | 0x40 | 0x1, 4, ErrorCode::unsupported},
        {"unknown incompatible bit", 1024 + 0x60, 0x2 | 0x40 | 0x100000, 4, ErrorCode::unsupported},
        {"unknown bit allowed", 1024 + 0x60, 0x2 | 0x40 | 0x100000, 4, ErrorCode::ok, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // ext4_4k has no backup where a default layout would, so the primary decides.
        auto bytes = ImageBytes("ext4_4k.img");
        // Byte 0x65 is the second byte of the little-endian field at 0x64, so 0x04 here is flag
        // 0x400. Left on, the changed superblock would also fail its checksum and blur which check
        // gave the answer.
        bytes->at(1024 + 0x65) &= ~0x04;  // metadata_csum off: only the tested value matters
        if (row.width == 4) StoreU32Le(bytes->data() + row.offset, row.value);
        ExtOptions options;
        options.allowUnknownFeatures = row.allowUnknown ? 1 : 0;
        EXPECT_EQ(OpenResult(Memory(bytes), options).code, row.expected);
    }
}

TEST_F(ExtVolumeTest, SuperblockChecksumPrefersAGoodBackup) {
    auto bytes = ImageBytes("ext4_4k.img");
    bytes->at(1024 + 0x78) = 'X';  // the label: only the checksum notices
    auto preferred = OpenVolume(Memory(bytes));
    ASSERT_NE(preferred, nullptr);
    EXPECT_EQ(preferred->Info().label, L"");  // read from the backup in group 1

    ExtOptions noBackups;
    // With no backup to turn to, the damaged primary is accepted with its changed label, unless
    // strict checksums are asked for.
    noBackups.searchBackups = 0;
    auto tolerated = OpenVolume(Memory(bytes), noBackups);
    ASSERT_NE(tolerated, nullptr);
    EXPECT_EQ(tolerated->Info().label, L"X");
    noBackups.strictChecksums = 1;
    EXPECT_EQ(OpenResult(Memory(bytes), noBackups).code, ErrorCode::corrupt);
}

TEST_F(ExtVolumeTest, DamagedFixturesOpenThroughTheirBackups) {
    for (const char* image : {"ext4_1k_zeroed_sb.img", "ext4_4k_bad_gdt.img"}) {
        SCOPED_TRACE(image);
        auto volume = OpenVolume(OpenImage(image));
        ASSERT_NE(volume, nullptr);
        EXPECT_TRUE(volume->GroupValid(0));
        fs::ext::Inode root;
        // The root inode lives in group 0, so reading it shows that the recovered descriptor leads
        // to a real inode table.
        EXPECT_TRUE(volume->ReadInode(fs::ext::kRootInode, root, nullptr));
        EXPECT_TRUE(root.IsDirectory());
    }
}

TEST_F(ExtVolumeTest, BadInodeChecksumIsToleratedUnlessStrict) {
    // Looks a file up by its full path and returns kNoFileId when it is not listed.
    const auto find = [](const std::vector<fs::FsEntry>& entries) {
        for (const PathedEntry& p : EntryPaths(entries, fs::ext::kRootInode))
            if (p.path == "docs/readme.txt") return p.entry->id;
        return fs::kNoFileId;
    };
    auto lenient = OpenVolume(OpenImage("ext4_4k_bad_inode_csum.img"));
    ASSERT_NE(lenient, nullptr);
    // The file is live, so the deep pass is not needed to find it.
    const fs::FileId id = find(EnumerateAll(*lenient, false));
    ASSERT_NE(id, fs::kNoFileId);
    EXPECT_NE(lenient->Open(id), nullptr);

    ExtOptions strict;
    strict.strictChecksums = 1;
    auto checked = OpenVolume(OpenImage("ext4_4k_bad_inode_csum.img"), strict);
    ASSERT_NE(checked, nullptr);
    // Holds whether the strict listing leaves the file out, so that find returns kNoFileId, or
    // lists it and then refuses to open it.
    EXPECT_EQ(checked->Open(find(EnumerateAll(*checked, false))), nullptr);
}

TEST_F(ExtVolumeTest, KindsAndTheUnknownKindChain) {
    const std::pair<const char*, fs::FsKind> rows[] = {
        {"ext2_1k.img", fs::kFsExt2}, {"ext3_4k.img", fs::kFsExt3}, {"ext4_1k_nocsum.img", fs::kFsExt4}};
    for (const auto& [image, kind] : rows) {
        engine::Result result;
        // Asking for no particular kind makes the opener work out the format, so this also shows
        // that no other reader claims these images first.
        auto volume = engine::index::OpenFileSystemOfKind(OpenImage(image), fs::kFsUnknown, result);
        ASSERT_NE(volume, nullptr) << image;
        EXPECT_EQ(volume->Kind(), kind) << image;
        EXPECT_EQ(volume->RootId(), 2u);
    }
}

TEST_F(ExtVolumeTest, InfoAndAllocationAgreeWithTheSuperblock) {
    for (const char* image : {"ext2_1k.img", "ext4_4k.img", "ext4_bigalloc.img"}) {
        SCOPED_TRACE(image);
        auto volume = OpenVolume(OpenImage(image));
        ASSERT_NE(volume, nullptr);
        // Copied before the bitmaps are read. At this point freeBytes comes from the superblock's
        // counter; after the walk below it is compared with the counted clusters.
        const fs::FsInfo before = volume->Info();
        const auto& sb = volume->Superblock();
        EXPECT_EQ(before.totalBytes, sb.blocksCount * sb.BlockSize());
        EXPECT_EQ(before.clusterSize, sb.BlockSize() << sb.ClusterShift());
        EXPECT_EQ(before.freeBytes, sb.freeBlocks * sb.BlockSize());

        Bitmap bitmap;
        ASSERT_TRUE(volume->AllocationBitmap(bitmap));
        EXPECT_EQ(bitmap.bitCount, before.clusterCount);
        EXPECT_TRUE(bitmap.Test(0));  // the superblock's cluster
        std::uint64_t freeClusters = 0;
        std::uint64_t nextFree = 0;
        core::CancelToken cancel;
        EXPECT_TRUE(volume->ForEachFreeRun(
            [&](std::uint64_t first, std::uint64_t count) {
                // A run starting exactly at nextFree would touch the previous one and should have
                // been part of it, so equality fails too. For the first run the bound is 0,
                // because cluster 0 is in use.
                EXPECT_GT(first, nextFree == 0 ? 0 : nextFree);  // ascending and maximal
                for (std::uint64_t c = first; c < first + count; ++c) EXPECT_FALSE(bitmap.Test(c));
                nextFree = first + count;
                freeClusters += count;
                return true;
            },
            cancel));
        // Every cluster the bitmaps call free is counted; what a clean volume's superblock says.
        EXPECT_EQ(freeClusters * before.clusterSize, sb.freeBlocks * sb.BlockSize());
        // The superblock counts free blocks while the walk counts clusters, which differ under
        // bigalloc, so the comparisons are made in bytes.
        EXPECT_EQ(volume->Info().freeBytes, freeClusters * before.clusterSize);
        // The token stays cancelled, so this check has to come after the walks that must succeed.
        cancel.Cancel();
        EXPECT_FALSE(volume->ForEachFreeRun([](std::uint64_t, std::uint64_t) { return true; }, cancel));
    }
}

// A truncated image: the allocation map ends with the device, as the clusters past it are no
// space at all, free or used.
TEST_F(ExtVolumeTest, TheAllocationMapOfATruncatedImageEndsWithTheDevice) {
    for (const char* image : {"ext4_4k.img", "ext4_bigalloc.img"}) {
        SCOPED_TRACE(image);
        auto bytes = ImageBytes(image);
        // Cuts the image to five eighths while the superblock still claims the full size.
        bytes->resize(bytes->size() * 5 / 8);
        auto volume = OpenVolume(Memory(bytes));
        ASSERT_NE(volume, nullptr);
        const std::uint64_t clusterSize = volume->Info().clusterSize;
        // Rounds down: a cluster that is only partly on the device is not counted.
        const std::uint64_t onDevice = bytes->size() / clusterSize;
        // Makes sure the cut really removed clusters; otherwise the checks below would prove
        // nothing.
        ASSERT_LT(onDevice, volume->Info().clusterCount);
        Bitmap bitmap;
        ASSERT_TRUE(volume->AllocationBitmap(bitmap));
        EXPECT_EQ(bitmap.bitCount, onDevice);
        std::uint64_t freeClusters = 0;
        core::CancelToken cancel;
        EXPECT_TRUE(volume->ForEachFreeRun(
            [&](std::uint64_t first, std::uint64_t count) {
                EXPECT_LE(first + count, onDevice);
                freeClusters += count;
                return true;
            },
            cancel));
        // Free space is what the walk found on the device, not the superblock's figure for the
        // whole volume.
        EXPECT_EQ(volume->Info().freeBytes, freeClusters * clusterSize);
        EXPECT_LT(freeClusters, onDevice);
    }
}

TEST_F(ExtVolumeTest, AVolumeClaimingFarMoreThanTheDeviceGetsNoAllocationMap) {
    auto bytes = ImageBytes("ext2_1k.img");
    // Sets the block count to 40 million blocks of 1 KiB, about 38 GiB, on an image that holds
    // only a small part of that.
    StoreU32Le(bytes->data() + 1024 + 0x04, 40'000'000);
    bytes->at(1024 + 0x65) &= ~0x04;
    auto volume = OpenVolume(Memory(bytes));
    ASSERT_NE(volume, nullptr);
    Bitmap bitmap;
    EXPECT_FALSE(volume->AllocationBitmap(bitmap));
    // A refused map must leave the caller's bitmap empty.
    EXPECT_EQ(bitmap.bitCount, 0u);
    core::CancelToken cancel;
    // The token was never cancelled, so false here means that there is no allocation map to walk.
    EXPECT_FALSE(volume->ForEachFreeRun([](std::uint64_t, std::uint64_t) { return true; }, cancel));
    (void)EnumerateAll(*volume);  // walks what the device holds without trouble
}

}  // namespace
}  // namespace velmora::test::ext
