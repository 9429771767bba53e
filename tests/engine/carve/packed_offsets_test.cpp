#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/carve/packed_offsets.h"

namespace velmora::engine::carve {
namespace packed_offsets_test {

// Offsets of every kind of distance (one byte, several, the widest) before, at and past the marks
// kept every 64 offsets: each is found and its neighbours are not; they come back in order.
TEST(PackedOffsets, EveryOffsetAddedIsFoundAndNoOther) {
    std::vector<std::uint64_t> many;
    for (std::uint64_t i = 0, at = 7; i < 1000; ++i, at += 1 + (i * i * 2654435761u) % 5000) many.push_back(at);
    struct Case {
        std::string label;
        std::vector<std::uint64_t> offsets;
    };
    const std::vector<Case> cases = {
        {"none", {}},
        {"zero alone", {0}},
        {"near and far", {3, 4, 130, 20000, 1ull << 40, (1ull << 63) + 5, ~std::uint64_t{0} - 1}},
        {"a thousand", many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PackedOffsets list;
        for (const std::uint64_t at : c.offsets) EXPECT_TRUE(list.Add(at)) << at;
        EXPECT_EQ(list.Count(), c.offsets.size());
        EXPECT_EQ(list.Empty(), c.offsets.empty());
        const std::set<std::uint64_t> added(c.offsets.begin(), c.offsets.end());
        for (const std::uint64_t at : c.offsets) {
            EXPECT_TRUE(list.Contains(at)) << at;
            for (const std::uint64_t beside : {at - 1, at + 1}) {
                if (added.count(beside) == 0) {
                    EXPECT_FALSE(list.Contains(beside)) << beside;
                }
            }
        }
        EXPECT_FALSE(list.Contains(~std::uint64_t{0}));
        std::vector<std::uint64_t> back;
        list.ForEach([&back](std::uint64_t at) {
            back.push_back(at);
            return true;
        });
        EXPECT_EQ(back, c.offsets);
        if (!c.offsets.empty()) {
            EXPECT_EQ(list.Last(), c.offsets.back());
            // Only offsets past the last one are taken.
            EXPECT_FALSE(list.Add(c.offsets.back()));
            EXPECT_EQ(list.Count(), c.offsets.size());
        }
    }
}

}  // namespace packed_offsets_test
}  // namespace velmora::engine::carve
