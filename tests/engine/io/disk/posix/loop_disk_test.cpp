// A GPT image made by sgdisk and mkfs, attached read-only to a loop device, must be listed with its
// size, sector size and partitions, open by its number and read the same bytes as the file.
// Attaching needs root and a loop device; without them the test skips (fails in CI).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/open_source.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/posix/bad_file_mount.h"

namespace velmora::engine::io {
namespace loop_disk_test {

constexpr std::uint64_t kImageBytes = 64ull << 20;

struct LayoutRow {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

std::vector<LayoutRow> ReadLayout() {
    std::vector<LayoutRow> rows;
    const auto bytes = test::ReadFixture(L"gpt_two_partitions.txt");
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    int number = 0;
    LayoutRow row;
    while (in >> number >> row.first >> row.last) rows.push_back(row);
    return rows;
}

TEST(LoopDisk, ListedOpenedAndReadLikeTheImage) {
    if (!test::FixtureExists(L"gpt_two_partitions.img") || !test::FixtureExists(L"gpt_two_partitions.txt")) {
        VELMORA_SKIP_OR_FAIL("fixture gpt_two_partitions.img missing (needs sgdisk, mkfs.vfat, mkfs.ext4)");
    }
    const std::vector<LayoutRow> layout = ReadLayout();
    ASSERT_EQ(layout.size(), 2u);
    const test::ReadOnlyLoopDevice loop(platform::WideToUtf8(test::FixturePath(L"gpt_two_partitions.img")), 512, false,
                                        true);
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached on this machine");

    Result error;
    const std::vector<DiskInfo> disks = EnumerateDisks(&error);
    const std::wstring devicePath = platform::Utf8ToWide(loop.device());
    const auto found =
        std::find_if(disks.begin(), disks.end(), [&](const DiskInfo& d) { return d.devicePath == devicePath; });
    ASSERT_NE(found, disks.end()) << loop.device() << " not listed";
    EXPECT_TRUE(std::is_sorted(disks.begin(), disks.end(),
                               [](const DiskInfo& a, const DiskInfo& b) { return a.number < b.number; }));
    EXPECT_EQ(found->size, kImageBytes);
    EXPECT_EQ(found->sectorSize, 512u);
    EXPECT_GE(found->physicalSectorSize, 512u);
    EXPECT_EQ(found->isReadOnly, 1);
    EXPECT_EQ(found->isVirtual, 1);
    EXPECT_EQ(found->busKind, BusKind::Virtual);
    ASSERT_EQ(found->volumes.size(), 2u) << "partitions of " << loop.device() << " not seen in sysfs";
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(found->volumes[i].offset, layout[i].first * 512);
        EXPECT_EQ(found->volumes[i].length, (layout[i].last - layout[i].first + 1) * 512);
    }

    // Attached read-only: an opener that asked for write access would fail here.
    const OpenResult opened = OpenDisk(found->number);
    ASSERT_TRUE(opened.result.ok()) << opened.result.detail;
    ASSERT_NE(opened.device, nullptr);
    const auto& device = *opened.device;
    EXPECT_EQ(device.Size(), kImageBytes);
    EXPECT_EQ(device.SectorSize(), 512u);
    const SourceInfo& info = device.Info();
    EXPECT_EQ(info.kind, SourceKind::Disk);
    EXPECT_EQ(info.diskNumber, found->number);
    EXPECT_EQ(info.path, devicePath);
    EXPECT_EQ(info.parentDiskNumber, found->number);
    EXPECT_EQ(info.id, DiskIdentity(found->model, found->serial, kImageBytes));
    // Without a serial, what tells this loop device's content from another's is its image.
    const std::filesystem::path imageFile =
        std::filesystem::canonical(platform::WideToUtf8(test::FixturePath(L"gpt_two_partitions.img")));
    EXPECT_EQ(found->backingFile, platform::Utf8ToWide(imageFile.string()));
    EXPECT_EQ(info.backingFile, found->backingFile);

    const std::vector<std::uint8_t> image = test::ReadFixture(L"gpt_two_partitions.img");
    ASSERT_EQ(image.size(), kImageBytes);
    std::vector<std::uint8_t> bytes(image.size());
    EXPECT_EQ(opened.device->Read(0, bytes.data(), bytes.size()), (ReadResult{0, 0}));
    EXPECT_TRUE(bytes == image);
    // An unaligned piece inside the ext4 partition goes through the bounce path.
    const std::uint64_t at = layout[1].first * 512 + 1024 + 3;
    std::vector<std::uint8_t> piece(777);
    EXPECT_EQ(opened.device->Read(at, piece.data(), piece.size()), (ReadResult{0, 0}));
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), image.begin() + static_cast<std::ptrdiff_t>(at)));
}

}  // namespace
}  // namespace velmora::engine::io
