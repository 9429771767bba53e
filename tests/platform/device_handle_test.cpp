/*
 * Runs DeviceHandle over small scratch files with computed contents, so the right byte at each
 * offset is known. Calls return a Win32 code, 0 for success, and hand results back through
 * references or buffers. In each test the scratch directory is declared before the handle, so the
 * handle closes first.
 */
#include "platform/device_handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/file.h"
#include "support/fixtures.h"

namespace velmora::platform {
namespace device_handle_test {

// Byte i is 3 * i + 1, cut to 8 bits; index 2 holds 7. The values repeat after 256 bytes, so data
// read from a slightly wrong offset does not match.
std::vector<std::uint8_t> Counting(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return bytes;
}

TEST(DeviceHandleTest, ReadsExactlyOrReportsTheEnd) {
    test::ScratchDir scratch;
    scratch.WriteFile("f.bin", Counting(5000));
    DeviceHandle handle;
    ASSERT_EQ(DeviceHandle::Open(scratch.Wide(L"f.bin"), false, handle), 0u);
    std::uint64_t size = 0;
    EXPECT_EQ(handle.GetSize(size), 0u);
    EXPECT_EQ(size, 5000u);

    std::vector<std::uint8_t> buffer(1000);
    // 4000 + 1000 ends exactly at the file's end, which still counts as a full read.
    EXPECT_EQ(handle.ReadAt(4000, buffer.data(), 1000), 0u);
    const std::vector<std::uint8_t> all = Counting(5000);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(all.begin() + 4000, all.end()));
    // 38 is the end-of-file code. 4500 + 1000 passes the end at 5000, and a read that cannot be
    // filled is an error, not a shorter success.
    EXPECT_EQ(handle.ReadAt(4500, buffer.data(), 1000), 38u);  // short, then nothing more
    EXPECT_EQ(handle.ReadAt(5000, buffer.data(), 10), 38u);
    EXPECT_EQ(handle.ReadAt(0, buffer.data(), 0), 0u);
}

// The in-kernel copy lands at the target's position and moves it; Windows leaves it to the
// caller's reads and writes (50, nothing written).
TEST(DeviceHandleTest, CopyToFileAppendsAtThePositionOrIsRefused) {
    test::ScratchDir scratch;
    scratch.WriteFile("f.bin", Counting(5000));
    DeviceHandle handle;
    ASSERT_EQ(DeviceHandle::Open(scratch.Wide(L"f.bin"), false, handle), 0u);
    File target;
    FileOpenOptions write;
    write.access = FileAccess::ReadWrite;
    write.disposition = FileDisposition::CreateAlways;
    ASSERT_EQ(File::Open(scratch.Wide(L"copy.bin"), write, target), 0u);
    // Starts at a value no copy here gives, so a refusal has to set it to 0 itself.
    std::uint64_t copied = 99;
    const std::uint32_t first = handle.CopyToFile(1000, 3000, target.NativeHandle(), copied);
    if (first == 50) {
        EXPECT_EQ(copied, 0u);
        std::uint64_t size = 1;
        EXPECT_EQ(target.GetSize(size), 0u);
        EXPECT_EQ(size, 0u);
        return;
    }
    ASSERT_EQ(first, 0u);
    EXPECT_EQ(copied, 3000u);
    // No target offset is passed: these 10 bytes follow the first 3000 because that copy moved the
    // target's position.
    EXPECT_EQ(handle.CopyToFile(0, 10, target.NativeHandle(), copied), 0u);
    // 10 bytes are left after 4990; they are copied and counted even though the call reports the
    // end.
    EXPECT_EQ(handle.CopyToFile(4990, 100, target.NativeHandle(), copied), 38u);  // the source ends
    EXPECT_EQ(copied, 10u);
    const std::vector<std::uint8_t> all = Counting(5000);
    std::vector<std::uint8_t> expected(all.begin() + 1000, all.begin() + 4000);
    expected.insert(expected.end(), all.begin(), all.begin() + 10);
    expected.insert(expected.end(), all.begin() + 4990, all.end());
    // One byte more than the expected 3020, so surplus output would show up in the count read.
    std::vector<std::uint8_t> written(expected.size() + 1);
    std::uint64_t got = 0;
    ASSERT_EQ(target.ReadAt(0, written.data(), written.size(), got), 0u);
    written.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(written, expected);
}

TEST(DeviceHandleTest, OpenFailuresAreWin32Codes) {
    test::ScratchDir scratch;
    DeviceHandle handle;
    // 2 is file not found, 3 path not found, and 6 below an invalid handle, which a read on an
    // unopened handle gives.
    EXPECT_EQ(DeviceHandle::Open(scratch.Wide(L"missing.bin"), false, handle), 2u);
    EXPECT_FALSE(handle.IsOpen());
    EXPECT_EQ(DeviceHandle::Open(L"", false, handle), 3u);
    std::vector<std::uint8_t> buffer(4);
    EXPECT_EQ(handle.ReadAt(0, buffer.data(), 4), 6u);
}

TEST(DeviceHandleTest, MovesOwnership) {
    test::ScratchDir scratch;
    scratch.WriteFile("f.bin", Counting(16));
    DeviceHandle first;
    ASSERT_EQ(DeviceHandle::Open(scratch.Wide(L"f.bin"), false, first), 0u);
    DeviceHandle second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    EXPECT_TRUE(second.IsOpen());
    std::uint8_t byte = 0;
    EXPECT_EQ(second.ReadAt(2, &byte, 1), 0u);
    EXPECT_EQ(byte, 7);
}

}  // namespace
}  // namespace velmora::platform
