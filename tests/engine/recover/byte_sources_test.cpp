#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/recover/byte_source.h"
#include "engine/recover/extent_source.h"
#include "support/fault_device.h"

namespace velmora::engine::recover {
namespace byte_sources_test {

using fs::FileExtent;

TEST(MemorySource, ReadsServesZerosAndEndStatus) {
    std::vector<std::uint8_t> bytes(10);
    std::iota(bytes.begin(), bytes.end(), 1);
    auto source = MakeMemorySource(std::move(bytes));
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(source->Size(), 10u);

    std::vector<std::uint8_t> out(4, 0xAA);
    EXPECT_EQ(source->ReadAt(8, out.data(), 4), (ReadResult{0, 38}));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 10, 0, 0}));
    out.assign(4, 0xAA);
    EXPECT_EQ(source->ReadAt(10, out.data(), 4), (ReadResult{0, 38}));
    EXPECT_EQ(out, std::vector<std::uint8_t>(4, 0));
    out.assign(4, 0xAA);
    EXPECT_EQ(source->ReadAt(0, out.data(), 0), (ReadResult{0, 0}));
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(source->ReadAt(2, out.data(), 3), (ReadResult{0, 0}));
    EXPECT_EQ(out[0], 3);
}

// A device of pattern bytes, so every byte read tells where it came from.
std::shared_ptr<test::FaultDevice> PatternDevice(std::uint64_t size = 1 << 20) {
    test::FaultDeviceGeometry geometry;
    geometry.size = size;
    return std::make_shared<test::FaultDevice>(geometry);
}

std::vector<std::uint8_t> Read(ByteSource& source, std::uint64_t offset, std::uint64_t length, ReadResult& result) {
    std::vector<std::uint8_t> out(length, 0xAA);
    result = source.ReadAt(offset, out.data(), length);
    return out;
}

TEST(ExtentSource, PlacesPiecesInFileOrderWithSparseAndTail) {
    auto device = PatternDevice();
    // 1000 bytes at 4096, 500 sparse, 300 at 100000; data size 2000 (200 bytes of tail zeros).
    auto source = MakeExtentSource(device, {{4096, 1000, 0}, {0, 500, 1}, {100000, 300, 0}}, 2000);
    ASSERT_EQ(source->Size(), 2000u);
    ReadResult result;
    std::vector<std::uint8_t> expected = test::PatternBytes(4096, 1000);
    expected.resize(1500, 0);
    const auto third = test::PatternBytes(100000, 300);
    expected.insert(expected.end(), third.begin(), third.end());
    expected.resize(2000, 0);
    EXPECT_EQ(Read(*source, 0, 2000, result), expected);
    EXPECT_EQ(result, (ReadResult{0, 0}));

    // Straddling the data size: bytes before it, zeros after, status 38.
    auto tail = Read(*source, 1900, 200, result);
    EXPECT_EQ(result.status, 38u);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; }));
    auto mid = Read(*source, 1450, 100, result);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(mid.begin() + 50, mid.end()), test::PatternBytes(100000, 50));
}

TEST(ExtentSource, SparsePiecesAndPastEndNeverTouchTheDevice) {
    auto device = PatternDevice();
    auto source = MakeExtentSource(device, {{0, 0, 0}, {0, 4096, 1}, {8192, 512, 0}}, 4096 + 512);
    ReadResult result;
    device->ClearCalls();
    auto zeros = Read(*source, 0, 4096, result);
    EXPECT_TRUE(device->Calls().empty());
    EXPECT_EQ(zeros, std::vector<std::uint8_t>(4096, 0));
    Read(*source, 5000, 10, result);
    EXPECT_EQ(result, (ReadResult{0, 38}));
    EXPECT_TRUE(device->Calls().empty());
}

TEST(ExtentSource, FirstEmptyPieceSkippedAndLastFailureWins) {
    auto device = PatternDevice();
    device->FailSector(0, 23);
    device->FailSector(4, 1117);
    auto source = MakeExtentSource(device, {{0, 0, 0}, {0, 512, 0}, {2048, 512, 0}}, 1024);
    ReadResult result;
    Read(*source, 0, 512, result);
    EXPECT_EQ(result, (ReadResult{1, 23}));
    Read(*source, 0, 1024, result);
    EXPECT_EQ(result, (ReadResult{2, 1117}));
}

TEST(ExtentSource, OverflowingPiecesAreCutAndNoDeviceGivesStatus6) {
    const std::uint64_t max = ~std::uint64_t{0};
    auto source = MakeExtentSource(nullptr, {{max - 10, 100, 0}, {0, 100, 0}}, 200);
    ReadResult result;
    auto bytes = Read(*source, 0, 20, result);
    EXPECT_EQ(result.status, 6u);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(20, 0));
    // The first piece was clamped to 10 bytes; the second continues at file offset 10.
    Read(*source, 10, 100, result);
    EXPECT_EQ(result.status, 6u);
}

// Data a reader knows of but cannot find: zeros, read from nowhere, counted as zero-filled sectors
// of the device's sector size (on the file's own grid) and told as made-up bytes; holes and the
// tail past the pieces are zeros the format declares and count nothing.
TEST(ExtentSource, MissingPiecesAreMadeUpZerosCountedAsZeroFilled) {
    test::FaultDeviceGeometry geometry;
    geometry.size = 1 << 20;
    geometry.sectorSize = 4096;
    auto device = std::make_shared<test::FaultDevice>(geometry);
    // 8 KiB stored, 12 KiB missing, 4 KiB hole, 1 KiB missing; 30 KiB of data (5 KiB of tail).
    auto source = MakeExtentSource(
        device, {{8192, 8192, 0, 0}, {0, 12288, 1, 1}, {0, 4096, 1, 0}, {0, 1024, 1, 1}}, 30 * 1024);
    EXPECT_EQ(source->MadeUpBytes(), 13u * 1024);
    ReadResult result;
    device->ClearCalls();
    std::vector<std::uint8_t> expected = test::PatternBytes(8192, 8192);
    expected.resize(30 * 1024, 0);
    EXPECT_EQ(Read(*source, 0, 30 * 1024, result), expected);
    EXPECT_EQ(result, (ReadResult{3 + 1, 0}));
    EXPECT_EQ(device->Calls().size(), 1u) << "only the stored piece is read";
    Read(*source, 8192 + 100, 200, result);  // inside one sector of the missing piece
    EXPECT_EQ(result, (ReadResult{1, 0}));
    Read(*source, 20 * 1024, 10 * 1024, result);  // the hole, the last missing KiB, the tail
    EXPECT_EQ(result, (ReadResult{1, 0}));
    Read(*source, 25 * 1024, 8 * 1024, result);  // the tail and past the data
    EXPECT_EQ(result, (ReadResult{0, 38}));

    // Never one stored piece that neighbours could be read with.
    io::BlockDevice* on = nullptr;
    std::uint64_t at = 0;
    EXPECT_FALSE(source->StoredInOnePiece(on, at));
    // A data size that ends inside the missing piece makes up only what it serves.
    EXPECT_EQ(MakeExtentSource(device, {{8192, 8192, 0, 0}, {0, 12288, 1, 1}}, 10 * 1024)->MadeUpBytes(), 2048u);
    EXPECT_EQ(MakeExtentSource(device, {{8192, 8192, 0, 0}, {0, 4096, 1, 0}}, 30 * 1024)->MadeUpBytes(), 0u);
    // Without a device, missing pieces still read as made-up zeros (no status 6 for them).
    auto lost = MakeExtentSource(nullptr, {{0, 2000, 1, 1}}, 2000);
    auto zeros = Read(*lost, 0, 2000, result);
    EXPECT_EQ(result, (ReadResult{4, 0}));
    EXPECT_EQ(zeros, std::vector<std::uint8_t>(2000, 0));
    // A read whose stored piece fails outright still looks failed: no count passes it off as
    // salvaged.
    device->LoseDeviceAfter(0, 1167);
    Read(*source, 0, 30 * 1024, result);
    EXPECT_EQ(result, (ReadResult{0, 1167}));
}

}  // namespace
}  // namespace velmora::engine::recover
