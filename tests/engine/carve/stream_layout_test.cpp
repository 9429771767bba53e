/*
 * Checks the arithmetic that lets a carving pass treat scattered device ranges as one continuous
 * stream. Raw ranges are normalised into sorted, disjoint extents; a layout built on such extents
 * converts between device offsets and stream positions. The scan plan is kept in device offsets,
 * while the search for the next position takes and returns stream positions, so those tests
 * convert at each step. Segments are then read across extent borders from an in-memory device.
 */
#include <gtest/gtest.h>

#include <vector>

#include "carve_test_support.h"
#include "engine/carve/segment.h"
#include "engine/carve/stream_layout.h"

namespace velmora::engine::carve::detail {
namespace stream_layout_test {

using Ranges = std::vector<ByteRange>;

TEST(CarveStreamLayout, FromRangesNormalises) {
    struct Case {
        Ranges in;
        std::uint64_t device;
        Ranges out;
    };
    // An empty list stands for the whole device. Otherwise ranges are sorted, touching or
    // overlapping ones join, and a one-byte gap keeps them apart. On 1000 bytes, {900, 200} is
    // clipped to 100 and {2000, 5} vanishes. In the last case start plus length would wrap past 64
    // bits, yet the range must still be clipped to 10.
    const std::vector<Case> cases = {
        {{{0, 100}, {100, 50}}, 1000, {{0, 150}}},
        {{{0, 100}, {50, 100}}, 1000, {{0, 150}}},
        {{{0, 100}, {101, 10}}, 1000, {{0, 100}, {101, 10}}},
        {{}, 1ull << 30, {{0, 1ull << 30}}},
        {{}, 0, {}},
        {{{500, 0}, {2000, 5}, {900, 200}, {10, 20}}, 1000, {{10, 20}, {900, 100}}},
        {{{~0ull - 10, 100}}, ~0ull, {{~0ull - 10, 10}}},
    };
    for (const Case& c : cases) EXPECT_EQ(StreamLayout::FromRanges(c.in, c.device), c.out);
}

TEST(CarveStreamLayout, Conversions) {
    const StreamLayout layout({{1000, 500}, {5000, 500}});
    EXPECT_EQ(layout.Total(), 1000u);
    EXPECT_EQ(layout.PhysicalToLogical(1200), 200u);
    // An offset in the gap 1500..5000 maps to where the next extent starts in the stream.
    EXPECT_EQ(layout.PhysicalToLogical(2000), 500u);
    EXPECT_EQ(layout.PhysicalToLogical(9000), 1000u);
    EXPECT_EQ(layout.PhysicalToLogical(10), 0u);
    EXPECT_EQ(layout.LogicalToPhysical(600), 5100u);
    // The stream's end maps to the end of the last extent, 5000 + 500.
    EXPECT_EQ(layout.LogicalToPhysical(1000), 5500u);
    EXPECT_EQ(layout.LogicalToPhysical(499), 1499u);
    const std::vector<fs::FileExtent> r = layout.Ranges(450, 100);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (fs::FileExtent{1450, 50, 0}));
    EXPECT_EQ(r[1], (fs::FileExtent{5000, 50, 0}));
    EXPECT_TRUE(layout.Ranges(1000, 10).empty());
    EXPECT_EQ(layout.Ranges(990, 100).size(), 1u);

    // Built directly from no extents, a layout holds nothing, unlike FromRanges, which reads an
    // empty list as the whole device.
    const StreamLayout empty(std::vector<ByteRange>{});
    EXPECT_EQ(empty.PhysicalToLogical(5), 0u);
    EXPECT_EQ(empty.LogicalToPhysical(5), 0u);
    EXPECT_TRUE(empty.Ranges(0, 5).empty());
}

TEST(CarveStreamLayout, ScanSegments) {
    // Default step 0 becomes 512; an offset of 1000 gives phase 488.
    EXPECT_EQ(BuildScanSegments({{0, 4096}}, {}, 0, 1000), (std::vector<ScanRange>{{0, 4096, 512, 488}}));
    // A geometry entry in the middle of an extent splits it in three.
    const std::vector<ScanRange> split = BuildScanSegments({{0, 100000}}, {{40000, 20000, 4096, 2048}}, 512, 0);
    // Results hold begin and end, whereas the inputs hold offset and length: 40000 + 20000 gives
    // 60000.
    EXPECT_EQ(split, (std::vector<ScanRange>{{0, 40000, 512, 0}, {40000, 60000, 4096, 2048}, {60000, 100000, 512, 0}}));
    // Touching ranges with the same grid join; entries of size 0 or length 0 are dropped.
    const std::vector<ScanRange> joined =
        BuildScanSegments({{0, 1000}, {2000, 1000}}, {{0, 3000, 512, 0}, {500, 10, 0, 0}, {600, 0, 512, 0}}, 512, 0);
    EXPECT_EQ(joined, (std::vector<ScanRange>{{0, 1000, 512, 0}, {2000, 3000, 512, 0}}));
    const std::vector<ScanRange> merged = BuildScanSegments({{0, 8192}}, {{0, 4096, 512, 0}}, 512, 0);
    EXPECT_EQ(merged, (std::vector<ScanRange>{{0, 8192, 512, 0}}));
}

TEST(CarveStreamLayout, NextScanPosition) {
    const StreamLayout layout({{1000, 3000}, {8192, 8192}});
    const std::vector<ScanRange> plan = BuildScanSegments(layout.Extents(), {}, 4096, 0);
    EXPECT_EQ(NextScanPosition(layout, plan, 0), layout.PhysicalToLogical(8192));  // 1000..4000 holds no boundary
    EXPECT_EQ(NextScanPosition(layout, plan, layout.PhysicalToLogical(8192)), layout.PhysicalToLogical(8192));
    EXPECT_EQ(NextScanPosition(layout, plan, layout.PhysicalToLogical(8193)), layout.PhysicalToLogical(12288));
    // The next multiple of 4096 is 16384, already the end of the last extent, so the total is
    // returned.
    EXPECT_EQ(NextScanPosition(layout, plan, layout.PhysicalToLogical(12289)), layout.Total());
    EXPECT_EQ(NextScanPosition(layout, plan, layout.Total() + 5), layout.Total());
}

TEST(CarveStreamLayout, MakeSegmentTailsAndEnd) {
    const auto device = test::carve::MemoryDevice(test::carve::NoiseBytes(64 * 1024, 3));
    const StreamLayout layout({{0, 10000}, {20000, 10000}});
    auto s = MakeSegment(*device, layout, 9000, 2000, 100);
    EXPECT_EQ(s->length, 2000u);
    EXPECT_EQ(s->tail, 100u);
    ASSERT_EQ(s->pieces.size(), 2u);
    EXPECT_EQ(s->pieces[1].deviceOffset, 20000u);
    EXPECT_EQ(s->pieces[1].logicalStart, 10000u);
    const std::vector<std::uint8_t> bytes = test::carve::NoiseBytes(64 * 1024, 3);
    EXPECT_EQ(s->data[0], bytes[9000]);
    EXPECT_EQ(s->data[1000], bytes[20000]);
    // Only 50 of the stream's 20000 bytes remain, leaving none for a tail.
    s = MakeSegment(*device, layout, 19950, 1000, 100);
    EXPECT_EQ(s->length, 50u);
    EXPECT_EQ(s->tail, 0u);
    s = MakeSegment(*device, layout, 20000, 10, 10);
    EXPECT_EQ(s->length, 0u);
    EXPECT_TRUE(s->data.empty());
}

TEST(CarveStreamLayout, SaturatingCounts) {
    EXPECT_EQ(SaturatingAdd(1, 2), 3u);
    // A plain 32-bit sum would wrap to 0x10.
    EXPECT_EQ(SaturatingAdd(0xFFFFFFF0u, 0x20), 0xFFFFFFFFu);
    EXPECT_EQ(SaturatingAdd(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velmora::engine::carve::detail
