// The quick pass on wiped disks whose volumes start off every 1 MiB boundary, made here with
// sgdisk and each file system's own formatter on a loop device of 512 or 4,096-byte sectors: some
// volumes a few sectors past a boundary after a gap, others right behind the volume before them.
// The quick pass finds each at its exact start and nothing at any other start, and every volume
// that TestDisk's Quick Search lists on the same disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "quick_search_references.h"
#include "support/posix_loop.h"

namespace velmora::engine::part {
namespace quick_search_odd_starts_test {

using test::Argv;
using test::ArgvText;
using test::RunQuietly;
using test::loop::Loop;

struct Volume {
    fs::FsKind kind;
    std::uint64_t start;    // in the disk's sectors
    std::uint64_t sectors;  // partition length
};

struct OddDisk {
    const char* name;
    std::uint32_t sectorSize;
    std::uint64_t megabytes;
    std::vector<Volume> volumes;
};

constexpr std::uint64_t kMiB512 = 2048;  // 512-byte sectors per MiB
constexpr std::uint64_t kMiB4k = 256;

// 512-byte sectors: FAT32, exFAT and XFS 11, 15 and 21 sectors past a 1 MiB boundary with gaps
// before them; NTFS right behind the XFS partition (721 sectors past a boundary) and ext4 100
// sectors behind the NTFS volume (1,154 past one).
const OddDisk kDisk512{"512",
                       512,
                       1152,
                       {{fs::kFsFat32, kMiB512 + 11, 200 * kMiB512},
                        {fs::kFsExFat, 300 * kMiB512 + 15, 200 * kMiB512},
                        {fs::kFsXfs, 600 * kMiB512 + 21, 320 * kMiB512 + 700},
                        {fs::kFsNtfs, 600 * kMiB512 + 21 + 320 * kMiB512 + 700, 100 * kMiB512 + 333},
                        {fs::kFsExt4, 600 * kMiB512 + 21 + 420 * kMiB512 + 1033 + 100, 100 * kMiB512}}};

// 4,096-byte sectors: NTFS, ext4, exFAT and FAT32 3 sectors past a 1 MiB boundary; XFS 5 sectors
// behind the exFAT partition (8 past a boundary).
const OddDisk kDisk4k{"4k",
                      4096,
                      1400,
                      {{fs::kFsNtfs, kMiB4k + 3, 64 * kMiB4k},
                       {fs::kFsExt4, 100 * kMiB4k + 3, 64 * kMiB4k},
                       {fs::kFsExFat, 200 * kMiB4k + 3, 64 * kMiB4k},
                       {fs::kFsXfs, 264 * kMiB4k + 8, 320 * kMiB4k},
                       {fs::kFsFat32, 1000 * kMiB4k + 3, 300 * kMiB4k}}};

Argv FormatCommand(const Volume& v, std::uint32_t ss, const std::string& node, int number) {
    const std::string label = "odd" + std::to_string(number);
    switch (v.kind) {
        // NTFS takes its partition start and geometry explicitly, as Windows writes them.
        case fs::kFsNtfs:
            return {"mkntfs", "-q", "-F", "-Q", "-s", std::to_string(ss), "-p", std::to_string(v.start),
                    "-H", "255", "-S", "63", "-L", label, node};
        case fs::kFsFat32: return {"mkfs.fat", "-F", "32", "-n", label, node};
        case fs::kFsExFat: return {"mkfs.exfat", "-L", label, node};
        case fs::kFsExt4: return {"mkfs.ext4", "-q", "-F", "-L", label, node};
        case fs::kFsXfs: return {"mkfs.xfs", "-q", "-f", "-K", "-L", label, node};
        default: return {"false"};
    }
}

// The disk as the image file `image`: a GPT by sgdisk on a loop device of the disk's sector size,
// each volume formatted through its partition node, then the table zapped.
void MakeDisk(const OddDisk& disk, const std::string& image) {
    ASSERT_TRUE(RunQuietly({"truncate", "-s", std::to_string(disk.megabytes) + "M", image}));
    const Loop loop(image, {"--sector-size", std::to_string(disk.sectorSize)});
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached (needs root)");
    Argv layout = {"sgdisk", "-a", "1"};
    for (std::size_t i = 0; i < disk.volumes.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        const Volume& v = disk.volumes[i];
        layout.insert(layout.end(), {"-n", n + ":" + std::to_string(v.start) + ":" + std::to_string(v.start + v.sectors - 1),
                                     "-t", n + ":0700"});
    }
    layout.push_back(loop.device());
    ASSERT_TRUE(RunQuietly(layout)) << ArgvText(layout);
    ASSERT_TRUE(loop.WaitForPartition(static_cast<int>(disk.volumes.size())));
    for (std::size_t i = 0; i < disk.volumes.size(); ++i) {
        const int number = static_cast<int>(i + 1);
        const Argv command = FormatCommand(disk.volumes[i], disk.sectorSize, loop.Partition(number), number);
        ASSERT_TRUE(RunQuietly(command)) << ArgvText(command);
    }
    ASSERT_TRUE(RunQuietly({"sgdisk", "--zap-all", loop.device()}));
}

TEST(QuickSearchOddStarts, EveryVolumeAtItsStartAndTestdisksQuickSearchList) {
    for (const char* tool :
         {"sgdisk", "partx", "mkntfs", "mkfs.fat", "mkfs.exfat", "mkfs.ext4", "mkfs.xfs", "testdisk"}) {
        if (!test::HaveProgram(tool)) VELMORA_SKIP_OR_FAIL(std::string(tool) + " missing");
    }
    for (const OddDisk* disk : {&kDisk512, &kDisk4k}) {
        SCOPED_TRACE(disk->name);
        const test::ScratchDir scratch;
        const std::string image = (scratch.path() / "disk.img").string();
        MakeDisk(*disk, image);
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
        const std::uint32_t ss = disk->sectorSize;
        const std::vector<FoundPartition> found = test::part::QuickSearchImage(image, ss);
        const auto foundAt = [&found](std::uint64_t start) {
            return std::find_if(found.begin(), found.end(),
                                [start](const FoundPartition& f) { return f.start == start; });
        };
        std::vector<std::uint64_t> starts;
        for (const Volume& v : disk->volumes) {
            starts.push_back(v.start * ss);
            const auto f = foundAt(v.start * ss);
            if (f == found.end()) {
                ADD_FAILURE() << "no volume found at sector " << v.start << " (kind " << int(v.kind) << ")";
                continue;
            }
            EXPECT_EQ(f->fsKind, v.kind) << v.start;
            EXPECT_EQ(f->backupOnly, 0) << v.start;
            EXPECT_LE(f->length, v.sectors * ss) << v.start;
            EXPECT_GT(f->length, v.sectors * ss - v.sectors * ss / 64) << v.start;
        }
        for (const FoundPartition& f : found) {
            EXPECT_TRUE(std::find(starts.begin(), starts.end(), f.start) != starts.end())
                << "a volume at sector " << f.start / ss << " (kind " << int(f.fsKind) << ") that no partition holds";
        }

        const auto testdisk = test::part::TestdiskQuickListOfImage(image, ss, true, scratch.path().string());
        ASSERT_TRUE(testdisk.has_value()) << "TestDisk left no log";
        EXPECT_FALSE(testdisk->empty());
        for (const test::part::TestdiskStart& t : *testdisk) {
            // A start TestDisk derives from a backup copy may lie off the volume; one it read from
            // the volume's own boot structure must be among ours.
            if (t.fromBackup) continue;
            EXPECT_TRUE(foundAt(t.sector * ss) != found.end()) << "TestDisk's start " << t.sector << " not found";
        }
    }
}

}  // namespace quick_search_odd_starts_test
}  // namespace velmora::engine::part
