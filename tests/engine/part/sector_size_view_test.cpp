// A device read with another logical sector size than it reports.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/part/sector_size_view.h"
#include "support/fault_device.h"

namespace velmora::engine::part {
namespace sector_size_view_test {

// The identity is fixed so that the tests can check which parts of it a view keeps and which it
// changes.
std::shared_ptr<test::FaultDevice> Disk(std::uint64_t size) {
    io::SourceInfo info;
    info.kind = io::SourceKind::Disk;
    info.id = "disk:model|serial|1000000";
    info.path = L"\\\\.\\PhysicalDrive3";
    return std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{size}, info);
}

TEST(SectorSizeView, PresentsWholeSectorsOfTheChosenSize) {
    const auto disk = Disk(1000000);
    const auto view = MakeSectorSizeView(disk, 4096);
    ASSERT_NE(view, nullptr);
    // 1000000 / 4096 leaves 244 whole sectors, 244 * 4096 = 999424; the last 576 bytes of the disk
    // fall outside the view.
    EXPECT_EQ(view->Size(), 999424u);
    EXPECT_EQ(view->SectorSize(), 4096u);
    EXPECT_EQ(view->PhysicalSectorSize(), 4096u);
    EXPECT_EQ(view->Info().id, "disk:model|serial|1000000#ss4096");
    EXPECT_EQ(view->Info().path, disk->Info().path);
    EXPECT_EQ(view->Info().kind, io::SourceKind::Disk);

    for (const bool tolerant : {false, true}) {
        // The 0xEE fill shows that the read itself wrote the zeros. It starts 2048 bytes before
        // the view's end, so half the buffer is data and half is zeroed, though the disk goes on
        // for 576 bytes.
        std::vector<std::uint8_t> buffer(4096, 0xEE);
        const io::ReadResult r =
            tolerant ? view->ReadTolerant(997376, buffer.data(), 4096) : view->Read(997376, buffer.data(), 4096);
        EXPECT_EQ(r.status, io::kStatusEndOfData);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 2048), test::PatternBytes(997376, 2048));
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 2048, buffer.end()), std::vector<std::uint8_t>(2048, 0));
    }

    // Forgets the reads above, so the empty call list proves that a read at the view's end never
    // reaches the disk.
    disk->ClearCalls();
    std::vector<std::uint8_t> past(512, 0xEE);
    EXPECT_EQ(view->Read(999424, past.data(), 512).status, io::kStatusEndOfData);
    EXPECT_EQ(past, std::vector<std::uint8_t>(512, 0));
    EXPECT_TRUE(disk->Calls().empty());
}

TEST(SectorSizeView, TheDevicesOwnSizeAndUnusableSizes) {
    const auto disk = Disk(1 << 20);
    // The disk already has 512-byte sectors, so the same object comes back, its id without a
    // suffix.
    EXPECT_EQ(MakeSectorSizeView(disk, 512), disk);
    EXPECT_EQ(disk->Info().id.find("#ss"), std::string::npos);
    // Zero, less than 512, no power of two, and 128 KiB: each gives null instead of a view.
    for (const std::uint32_t size : {0u, 256u, 3000u, 131072u}) EXPECT_EQ(MakeSectorSizeView(disk, size), nullptr);
    EXPECT_EQ(MakeSectorSizeView(nullptr, 4096), nullptr);
}

TEST(SectorSizeView, AFailureOfTheDeviceStaysTheResult) {
    const auto disk = Disk(1000000);
    // Sector 1950 starts at byte 998400, between the read's start at 997376 and the view's end at
    // 999424. The read also crosses that end, so error 5 must win over the end-of-data status.
    disk->FailSector(1950, 5);  // inside the readable part of the last view sector
    const auto view = MakeSectorSizeView(disk, 4096);
    std::vector<std::uint8_t> buffer(4096);
    EXPECT_EQ(view->Read(997376, buffer.data(), 4096).status, 5u);
    // Byte 5120, inside the view's second sector; one failed 512-byte sector counts as one
    // zero-filled sector.
    disk->FailSector(10, 23);
    std::vector<std::uint8_t> sector(4096);
    const io::ReadResult r = view->Read(4096, sector.data(), 4096);
    EXPECT_EQ(r.zeroFilledSectors, 1u);
    EXPECT_EQ(view->BadRanges(), disk->BadRanges());
}

}  // namespace
}  // namespace velmora::engine::part
