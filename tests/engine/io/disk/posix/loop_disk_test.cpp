// A GPT image made by sgdisk and mkfs, attached read-only to a loop device, must be listed with its
// size, sector size and partitions, open as listed and read the same bytes as the file.
// Attaching needs root and a loop device; without them the test skips (fails in CI).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/sysfs_disks.h"
#include "engine/io/open_source.h"
#include "platform/unicode/utf.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/posix/bad_file_mount.h"
#include "support/posix_loop.h"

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

    // Attached read-only: an opener that asked for write access would fail here. Opened as listed:
    // by the time of a second listing, other programs' loop devices may have moved its number.
    const OpenResult opened = OpenListedDisk(*found);
    ASSERT_TRUE(opened.result.ok()) << opened.result.detail;
    ASSERT_NE(opened.device, nullptr);
    const auto& device = *opened.device;
    SCOPED_TRACE("opened " + platform::WideToUtf8(device.Info().path) + " (" + device.Info().id + ") over \"" +
                 platform::WideToUtf8(device.Info().backingFile) + "\"");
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

// Three images of one size, each with bytes of its own, and the loop devices attached over them.
struct ComingAndGoing {
    static constexpr std::uint64_t kBytes = 1ull << 20;
    test::ScratchDir scratch;
    std::string images[3];
    std::unique_ptr<test::loop::Loop> before;  // attached first, so listed before `disk`
    std::unique_ptr<test::loop::Loop> disk;    // the disk listed and then opened
    std::vector<std::unique_ptr<test::loop::Loop>> others;

    // The pattern from another place for each image, so that no two images hold the same bytes.
    static std::vector<std::uint8_t> Content(int image) { return test::PatternBytes(image * 1000003ull, kBytes); }

    ComingAndGoing() {
        for (int i = 0; i < 3; ++i) {
            images[i] = (scratch.path() / ("image" + std::to_string(i) + ".img")).string();
            scratch.WriteFile("image" + std::to_string(i) + ".img", Content(i));
        }
        before = std::make_unique<test::loop::Loop>(images[1]);
        disk = std::make_unique<test::loop::Loop>(images[0]);
    }
    [[nodiscard]] bool ok() const { return !before->device().empty() && !disk->device().empty(); }
    [[nodiscard]] const DiskInfo* Listed(const std::vector<DiskInfo>& disks) const {
        for (const DiskInfo& listed : disks) {
            if (listed.devicePath == disk->Wide()) return &listed;
        }
        return nullptr;
    }
};

// What an open of the listed disk gave: that disk, read whole, or a refusal; never another disk.
void ExpectListedOrRefused(const OpenResult& opened, const DiskInfo& listed, bool listedStays) {
    if (!opened.device) {
        EXPECT_FALSE(listedStays) << "the listed disk, still attached, was refused: " << int(opened.result.code) << " "
                                  << opened.result.detail;
        EXPECT_EQ(opened.result.code, ErrorCode::device_removed) << opened.result.detail;
        return;
    }
    const SourceInfo& info = opened.device->Info();
    // Which disk answered, so that a failure names it.
    SCOPED_TRACE("opened " + platform::WideToUtf8(info.path) + " (" + info.id + ") over \"" +
                 platform::WideToUtf8(info.backingFile) + "\", listed " + platform::WideToUtf8(listed.devicePath) +
                 " over \"" + platform::WideToUtf8(listed.backingFile) + "\"");
    EXPECT_EQ(info.path, listed.devicePath);
    EXPECT_EQ(info.backingFile, listed.backingFile);
    std::vector<std::uint8_t> bytes(ComingAndGoing::kBytes);
    EXPECT_EQ(opened.device->Read(0, bytes.data(), bytes.size()), (ReadResult{0, 0}));
    EXPECT_TRUE(bytes == ComingAndGoing::Content(0)) << "another disk's bytes";
}

// Other programs attach and detach loop devices all the while: between the listing of the disks
// and the open of one of them, disks listed before it come and go (which moves its number), and
// it may itself go and another image take its place. The disk opened as listed, by the listing's
// entry or by its number in that listing, is the listed disk, or nothing: never what sits at its
// place or number by then.
TEST(LoopDisk, AnOpenAfterDisksCameAndWentGivesTheListedDiskOrRefuses) {
    if (::geteuid() != 0) VELMORA_SKIP_OR_FAIL("loop devices need root");
    struct Case {
        const char* what;
        std::function<void(ComingAndGoing&)> meanwhile;
        bool listedStays;
    };
    const Case cases[] = {
        {"nothing changed", [](ComingAndGoing&) {}, true},
        {"a disk listed before it detached, another attached",
         [](ComingAndGoing& m) {
             m.before.reset();
             m.others.push_back(std::make_unique<test::loop::Loop>(m.images[2]));
         },
         true},
        {"it detached, and another image of its size attached in its place",
         [](ComingAndGoing& m) {
             const std::string node = m.disk->device();
             m.disk.reset();
             m.others.push_back(std::make_unique<test::loop::Loop>(test::loop::Loop::AtNode{node}, m.images[2]));
         },
         false},
        {"it detached, its place left empty", [](ComingAndGoing& m) { m.disk.reset(); }, false},
    };
    for (const Case& c : cases) {
        for (const bool byNumber : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byNumber ? ", opened by its number" : ", opened as listed"));
            ComingAndGoing machine;
            if (!machine.ok()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
            // A number names a disk within the listing it came from; the snapshot keeps that one.
            const SysfsSnapshot oneListing;
            const std::vector<DiskInfo> disks = EnumerateDisks(nullptr);
            const DiskInfo* listed = machine.Listed(disks);
            ASSERT_NE(listed, nullptr) << machine.disk->device() << " not listed";
            c.meanwhile(machine);
            const OpenResult opened = byNumber ? OpenDisk(listed->number) : OpenListedDisk(*listed);
            ExpectListedOrRefused(opened, *listed, c.listedStays);
        }
    }
}

}  // namespace
}  // namespace velmora::engine::io
