// Virtual disks whose volume holds files of its own: qemu-img's monolithic sparse VMDK and dynamic
// VHDX of a FAT volume holding a JPEG on the 4 KiB grid (tests/fixtures/gen/vdisk_carve.sh), a
// disk that is one FAT16 volume and one with a FAT32 partition behind an MBR. Whole, the disk is
// one sound entry of its whole length, read back byte for byte: the picture is a file its volume
// names where it stands, the disk's own content. Cut in its blocks, with a whole JPEG at the cut
// and random bytes behind up to past its stated end (so its tables still name blocks there), the
// JPEG gets its entry and the disk is not called sound: no trailer tells a cut disk from a whole
// one, and nothing in its volume names that JPEG.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace vdisk_inner_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint8_t kSound = 0;

struct Disk {
    std::string fixture;  // NAME.inner beside it lists the picture its volume holds
    std::string format;
    std::uint64_t cut;  // a cluster inside its blocks, after its tables
};

const std::vector<Disk>& Disks() {
    static const std::vector<Disk> disks = {
        // The disk's only grain, from 64 KiB, holds the volume's tables and both files.
        {"vdisk_carve/fat16_jpeg.vmdk", "vmdk", 73728},
        {"vdisk_carve/fat32_part_jpeg.vmdk", "vmdk", 196608},
        // One block of 8 MiB from 8 MiB on.
        {"vdisk_carve/fat16_jpeg.vhdx", "vhdx", 8 * 1024 * 1024 + 8192},
        {"vdisk_carve/fat32_part_jpeg.vhdx", "vhdx", 8 * 1024 * 1024 + 65536},
    };
    return disks;
}

TEST(InnerDisks, AWholeDiskKeepsThePictureItsVolumeHoldsOnEitherGrid) {
    for (const Disk& disk : Disks()) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(disk.fixture));
        const std::vector<std::uint64_t> inner = InnerOffsets(disk.fixture);
        if (file.empty() || inner.empty()) {
            VELMORA_SKIP_OR_FAIL(disk.fixture + " or its list of inner files missing (tests/fixtures/make_all.sh)");
        }
        ASSERT_TRUE(AnyOnGrid(inner, kCluster)) << disk.fixture << ": the picture lies off the grid";
        for (const std::uint32_t grid : {512u, 4096u}) {
            ExpectOneSoundEntry(disk.fixture + " on the " + std::to_string(grid) + "-byte grid", file,
                                {disk.format, "jpg"}, grid, 83);
        }
    }
}

TEST(InnerDisks, ACutDiskGivesUpTheWholeFileAtItsCut) {
    const Bytes jpeg = ReadFixture(L"carve_inner/jpeg_behind.jpg");
    if (jpeg.empty()) VELMORA_SKIP_OR_FAIL("fixture carve_inner/jpeg_behind.jpg missing (tests/fixtures/make_all.sh)");
    for (const Disk& disk : Disks()) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(disk.fixture));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(disk.fixture + " missing (tests/fixtures/make_all.sh)");
        ASSERT_LT(disk.cut + jpeg.size(), file.size()) << disk.fixture;
        const std::string what = disk.fixture + " cut at " + std::to_string(disk.cut);
        Bytes image = NoiseBytes(kHolderAt + file.size() + 4 * kCluster, 89);
        Put(image, kHolderAt, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(disk.cut)));
        const std::uint64_t behindAt = kHolderAt + disk.cut;
        Put(image, behindAt, jpeg);
        CarveSession session(MemoryDevice(image));
        ASSERT_TRUE(session.Run(RequestFor({disk.format, "jpg"}, kCluster)).ok()) << what;
        const std::vector<CarvedFile> files = session.Files();
        const CarvedFile* behind = session.FileAt(behindAt);
        ASSERT_NE(behind, nullptr) << what << ": no entry for the JPEG at the cut" << Listing(files);
        EXPECT_EQ(behind->size, jpeg.size()) << what;
        EXPECT_EQ(behind->kind, kSound) << what;
        EXPECT_EQ(behind->hints & (Hint::kPartialStructure | Hint::kMayBeCut), 0) << what;
        EXPECT_TRUE(session.Read(*behind) == jpeg) << what;
        // FileAt's answer lasts until it is asked again.
        const std::optional<CarvedFile> outer =
            session.FileAt(kHolderAt) != nullptr ? std::optional<CarvedFile>(*session.FileAt(kHolderAt)) : std::nullopt;
        if (outer) {
            EXPECT_NE(outer->kind, kSound) << what << Listing(files);
        }
    }
}

}  // namespace vdisk_inner_test
}  // namespace velmora::test::carve
