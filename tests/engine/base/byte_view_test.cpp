/*
 * Checks that reads through a bounds-checked byte view honour byte order and give 0 instead of
 * touching memory outside it, and that its range tests survive 64-bit overflow.
 */
#include "engine/base/byte_view.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmora::engine {
namespace byte_view_test {

TEST(ByteView, LoadsInsideAndZeroOutside) {
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const ByteView view(bytes, sizeof bytes);
    EXPECT_EQ(LoadU32Le(view, 0), 0x04030201u);
    EXPECT_EQ(LoadU32Be(view, 0), 0x01020304u);
    EXPECT_EQ(LoadU64Le(view, 1), 0x0908070605040302ull);
    EXPECT_EQ(LoadU64Be(view, 1), 0x0203040506070809ull);
    EXPECT_EQ(view.LoadU16Le(7), 0x0908u);
    // A value that sticks out by one byte, starts at the end, or starts far beyond reads as 0.
    EXPECT_EQ(LoadU64Le(view, 2), 0u);
    EXPECT_EQ(LoadU32Be(view, 9), 0u);
    // Offset plus 8 wraps round to 4, which a plain sum check would take for inside the 9 bytes.
    EXPECT_EQ(LoadU64Be(view, UINT64_MAX - 3), 0u);
    EXPECT_EQ(view.LoadU8(9), 0u);
    EXPECT_EQ(LoadU32Le(ByteView(nullptr, 100), 0), 0u);
}

TEST(ByteView, FitsRejectsWrapAround) {
    const std::uint8_t bytes[16] = {};
    const ByteView view(bytes, sizeof bytes);
    EXPECT_TRUE(view.Fits(0, 16));
    EXPECT_TRUE(view.Fits(16, 0));
    EXPECT_FALSE(view.Fits(1, 16));
    // 8 + UINT64_MAX wraps to 7, below the length of 16; the next sum wraps to 1.
    EXPECT_FALSE(view.Fits(8, UINT64_MAX));
    EXPECT_FALSE(view.Fits(UINT64_MAX, 2));
    EXPECT_EQ(view.Sub(10, 100).length, 6u);
    EXPECT_EQ(view.Sub(20, 1).length, 0u);
}

}  // namespace
}  // namespace velmora::engine
