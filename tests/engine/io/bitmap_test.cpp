/*
 * Checks the bitmap's range setting and run listing at the edges: empty maps, word borders, counts
 * near the 64-bit limit and windows that cut a run. Runs are gathered as pairs of first bit and
 * length, then compared with literal values or with a slow walk that tests each bit. Every bitmap
 * is sized with Reset before it is used.
 */
#include "engine/io/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace velmora::engine {
namespace bitmap_test {

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Runs Collect(const Bitmap& bitmap, bool set, std::uint64_t from, std::uint64_t to) {
    Runs runs;
    bitmap.ForEachRun(set, [&](std::uint64_t first, std::uint64_t count) { runs.emplace_back(first, count); }, from, to);
    return runs;
}

TEST(Bitmap, EmptyBitmapDoesNothing) {
    Bitmap bitmap;
    bitmap.Reset(0);
    EXPECT_TRUE(bitmap.words.empty());
    bitmap.SetRange(0, 10);
    EXPECT_TRUE(Collect(bitmap, false, 0, 100).empty());
    EXPECT_TRUE(Collect(bitmap, true, 0, 100).empty());
}

TEST(Bitmap, SetRangeIsCutAtTheBitCount) {
    Bitmap bitmap;
    bitmap.Reset(65);
    ASSERT_EQ(bitmap.words.size(), 2u);
    // Bits 60 to 69 are asked for but only 60 to 64 exist: four land at the top of word 0 and one
    // in word 1.
    bitmap.SetRange(60, 10);
    EXPECT_EQ(bitmap.words[0], 0xF000000000000000ull);
    EXPECT_EQ(bitmap.words[1], 1ull);  // bit 64 only: nothing past bitCount
    EXPECT_EQ(Collect(bitmap, true, 0, 65), (Runs{{60, 5}}));
}

TEST(Bitmap, HugeCountSetsToTheEndWithoutWrapping) {
    Bitmap bitmap;
    bitmap.Reset(200);
    // 130 + UINT64_MAX wraps to 129, an end before the start. Cutting the count first leaves 200 -
    // 130 = 70 bits.
    bitmap.SetRange(130, UINT64_MAX);
    EXPECT_EQ(Collect(bitmap, true, 0, UINT64_MAX), (Runs{{130, 70}}));
    bitmap.SetRange(UINT64_MAX, UINT64_MAX);  // first beyond the end: no effect
    EXPECT_EQ(Collect(bitmap, false, 0, 200), (Runs{{0, 130}}));
}

TEST(Bitmap, RunsInsideAWindow) {
    Bitmap bitmap;
    bitmap.Reset(100);
    EXPECT_EQ(Collect(bitmap, false, 0, bitmap.bitCount), (Runs{{0, 100}}));
    bitmap.Reset(20);
    bitmap.SetRange(0, 10);
    // The set run 0 to 9 is cut by the window 5 to 15, so it is reported from bit 5 with length 5.
    EXPECT_EQ(Collect(bitmap, true, 5, 15), (Runs{{5, 5}}));
    EXPECT_EQ(Collect(bitmap, false, 5, 15), (Runs{{10, 5}}));
}

TEST(Bitmap, EmptyCallbackThrowsAtFirstCall) {
    Bitmap bitmap;
    bitmap.Reset(10);
    const std::function<void(std::uint64_t, std::uint64_t)> empty;
    EXPECT_THROW(bitmap.ForEachRun(false, empty, 0, 10), std::bad_function_call);
}

TEST(Bitmap, RunsMatchABitByBitWalkOnRandomPatterns) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 50; ++round) {
        Bitmap bitmap;
        const std::uint64_t n = rng() % 700;
        bitmap.Reset(n);
        // Starts may lie up to 9 bits past the end, and the added 10 keeps the modulus from being
        // zero when n is 0.
        for (int k = 0; k < 8; ++k) bitmap.SetRange(rng() % (n + 10), rng() % 150);
        const std::uint64_t from = n ? rng() % n : 0;
        const std::uint64_t to = from + rng() % (n + 20);
        for (bool set : {true, false}) {
            Runs expected;
            // The window may end past the bitmap, so the reference walk stops at n, as ForEachRun
            // must.
            for (std::uint64_t i = from; i < std::min(to, n); ++i) {
                if (bitmap.Test(i) != set) continue;
                if (!expected.empty() && expected.back().first + expected.back().second == i) {
                    ++expected.back().second;
                } else {
                    expected.emplace_back(i, 1);
                }
            }
            EXPECT_EQ(Collect(bitmap, set, from, to), expected) << "round " << round;
        }
    }
}

}  // namespace
TEST(Bitmap, CountsThatCannotBeHeldAreRefused) {
    // Rounding UINT64_MAX - 62 up to whole words by adding 63 wraps to 0, while UINT64_MAX - 63
    // just avoids the wrap. The last value is one bit above 2^43, which would take 1 TiB of words.
    const std::uint64_t refused[] = {UINT64_MAX, UINT64_MAX - 62, UINT64_MAX - 63, (std::uint64_t{1} << 43) + 1};
    for (const std::uint64_t n : refused) {
        Bitmap bitmap;
        // Sized first, so that a refused Reset has old contents to drop rather than finding the
        // map already empty.
        ASSERT_TRUE(bitmap.Reset(100));
        EXPECT_FALSE(bitmap.Reset(n)) << n;
        EXPECT_EQ(bitmap.bitCount, 0u) << n;
        EXPECT_TRUE(bitmap.words.empty()) << n;
        bitmap.SetRange(0, UINT64_MAX);
        EXPECT_FALSE(bitmap.Test(n - 1));
        int calls = 0;
        bitmap.ForEachRun(false, [&](std::uint64_t, std::uint64_t) { ++calls; }, 0, UINT64_MAX);
        EXPECT_EQ(calls, 0);
    }
    Bitmap fits;
    EXPECT_TRUE(fits.Reset(65));
    EXPECT_EQ(fits.words.size(), 2u);
}

}  // namespace velmora::engine
