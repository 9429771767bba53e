#include "platform/device_handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/fixtures.h"

namespace velmora::platform {
namespace device_handle_test {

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
    EXPECT_EQ(handle.ReadAt(4000, buffer.data(), 1000), 0u);
    const std::vector<std::uint8_t> all = Counting(5000);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(all.begin() + 4000, all.end()));
    EXPECT_EQ(handle.ReadAt(4500, buffer.data(), 1000), 38u);  // short, then nothing more
    EXPECT_EQ(handle.ReadAt(5000, buffer.data(), 10), 38u);
    EXPECT_EQ(handle.ReadAt(0, buffer.data(), 0), 0u);
}

TEST(DeviceHandleTest, OpenFailuresAreWin32Codes) {
    test::ScratchDir scratch;
    DeviceHandle handle;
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
