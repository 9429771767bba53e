// The disk list as the home page loads it, over real loop disks made by sgdisk, sfdisk and the
// mkfs tools, found through sysfs like any disk of the machine; one of them has an unfinished
// saved scan beside it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/path.h"
#include "engine/index/file_index.h"
#include "engine/session/session_store.h"
#include "pages/disk_card_model.h"
#include "pages/disk_loader.h"
#include "pages/page_widgets.h"
#include "core/language_manager.h"
#include "support/fixtures.h"
#include "support/posix_loop.h"
#include "support/ui/fixed_text_engine.h"

namespace velmora::pages {
namespace disk_loader_loop_test {

using test::RunQuietly;

// A 96 MiB GPT disk: an EFI system partition with FAT32 and a Linux partition with ext4.
bool MakeGptDisk(const std::string& image) {
    return RunQuietly({"truncate", "-s", "96M", image}) &&
           RunQuietly({"sgdisk", "-n", "1:2048:83967", "-t", "1:ef00", "-n", "2:83968:0", "-t", "2:8300", image}) &&
           RunQuietly({"mkfs.vfat", "-F", "32", "-S", "512", "-s", "1", "--offset", "2048", image, "40960"}) &&
           RunQuietly({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(83968ull * 512), image, "10M"});
}

// A 32 MiB MBR disk with one FAT16 partition.
bool MakeMbrDisk(const std::string& image) {
    return RunQuietly({"truncate", "-s", "32M", image}) &&
           RunQuietly({"sfdisk", "-q", image}, {.inputText = "start=2048, size=40960, type=6\n"}) &&
           RunQuietly({"mkfs.vfat", "-F", "16", "-S", "512", "--offset", "2048", image, "20480"});
}

const DiskSnapshot* Find(const DiskLoadResult& result, const test::loop::Loop& loop) {
    for (const DiskSnapshot& snapshot : result.disks) {
        if (snapshot.info.devicePath == loop.Wide()) return &snapshot;
    }
    return nullptr;
}

bool SaveSession(const std::wstring& folder, const std::string& sourceId, bool finished) {
    engine::session::SessionHeader header;
    header.sourceId = sourceId;
    header.finished = finished;
    auto index = std::make_shared<engine::index::FileIndex>();
    return engine::session::SessionStore(folder).Save(header, *index).ok();
}

TEST(DiskLoaderLoop, LoopDisksAreListedOpenedAndPresented) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    test::ScratchDir dir;
    const std::string gpt = (dir.path() / "gpt.img").string();
    const std::string mbr = (dir.path() / "mbr.img").string();
    if (!MakeGptDisk(gpt) || !MakeMbrDisk(mbr)) VELMORA_SKIP_OR_FAIL("sgdisk, sfdisk or a mkfs tool failed");
    const test::loop::Loop gptLoop(gpt);
    const test::loop::Loop mbrLoop(mbr);
    if (gptLoop.device().empty() || mbrLoop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");

    // Sessions beside the disks: an unfinished scan of the GPT disk, a finished one of the MBR disk.
    const std::wstring sessions = dir.Wide(L"sessions");
    std::filesystem::create_directories(dir.path() / "sessions");
    const auto gptDevice = test::loop::OpenLoopDisk(gptLoop);
    const auto mbrDevice = test::loop::OpenLoopDisk(mbrLoop);
    ASSERT_TRUE(gptDevice && mbrDevice);
    ASSERT_TRUE(SaveSession(sessions, gptDevice->Info().id, false));
    ASSERT_TRUE(SaveSession(sessions, mbrDevice->Info().id, true));

    DiskLoaderFns fns = DefaultDiskLoader();
    fns.HasSession = [&](const std::string& id) { return HasUnfinishedSession(sessions, id); };
    const DiskLoadResult result = LoadAllDisks(fns);
    const DiskSnapshot* a = Find(result, gptLoop);
    const DiskSnapshot* b = Find(result, mbrLoop);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(a->device && b->device);
    EXPECT_TRUE(a->openResult.ok());
    EXPECT_EQ(a->device->Info().id, gptDevice->Info().id);
    EXPECT_TRUE(a->hasSession);
    EXPECT_FALSE(b->hasSession);  // a finished scan is no unfinished session
    ASSERT_TRUE(a->hasTable);
    EXPECT_EQ(a->table.scheme, engine::part::TableScheme::Gpt);
    EXPECT_EQ(b->table.scheme, engine::part::TableScheme::Mbr);

    const DiskCardModel gptModel = MakeDiskCardModel(*a);
    ASSERT_EQ(gptModel.rows.size(), 2u);
    EXPECT_EQ(gptModel.rows[0].name, L"EFI system partition");
    EXPECT_EQ(gptModel.rows[0].fsKind, engine::fs::kFsFat32);
    EXPECT_EQ(gptModel.rows[1].name, L"ext4");
    EXPECT_EQ(gptModel.rows[1].start, 83968ull * 512);
    // Linux reports a loop device as a virtual disk.
    EXPECT_EQ(gptModel.tags, (std::vector<DiskTag>{DiskTag::Virtual, DiskTag::UnfinishedScan}));
    EXPECT_NE(gptModel.subtitle.find(L"GPT"), std::wstring::npos);
    const DiskCardModel mbrModel = MakeDiskCardModel(*b);
    ASSERT_EQ(mbrModel.rows.size(), 1u);
    EXPECT_EQ(mbrModel.rows[0].name, L"FAT16");
    // Below the partition: unallocated space of at least 8 MiB shows as a hatched block.
    ASSERT_EQ(mbrModel.segments.size(), 2u);
    EXPECT_TRUE(mbrModel.segments[1].hatched);
    EXPECT_EQ(mbrModel.segmentRows, (std::vector<std::int32_t>{0, -1}));

    // The card of a real disk, and a slice of its Linux partition as the source of a task.
    test::FixedTextEngine text;
    DiskCard card(*a, gptModel);
    EXPECT_EQ(card.bar->Segments().size(), gptModel.segments.size());
    const auto slice = OpenPartitionSlice(*a, gptModel, 1);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->Size(), a->device->Size() - 83968ull * 512 - 33 * 512);
    std::vector<std::uint8_t> superblock(1024);
    ASSERT_EQ(slice->Read(1024, superblock.data(), superblock.size()).status, 0u);
    EXPECT_EQ(superblock[56] | superblock[57] << 8, 0xEF53);  // the ext4 magic, read through the slice

    // The same image opened as a file is listed as an image.
    const DiskSnapshot image = MakeImageSnapshot(platform::Utf8ToWide(mbr), fns);
    ASSERT_TRUE(image.device);
    EXPECT_TRUE(image.isImage);
    EXPECT_EQ(image.info.layout, 2);
    EXPECT_EQ(MakeDiskCardModel(image).title, L"mbr.img");
    const DiskSnapshot missing = MakeImageSnapshot(dir.Wide(L"none.img"), fns);
    EXPECT_FALSE(missing.device);
    EXPECT_EQ(missing.openResult.code, engine::ErrorCode::not_found);
    DiskLoaderFns noImages;
    EXPECT_EQ(MakeImageSnapshot(dir.Wide(L"x.img"), noImages).openResult.code, engine::ErrorCode::unsupported);
}

}  // namespace disk_loader_loop_test
}  // namespace velmora::pages
