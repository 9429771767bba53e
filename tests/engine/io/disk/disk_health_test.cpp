/*
 * Checks how a 16-byte counter is narrowed to 64 bits, and how DiskHealth keeps its level and its
 * list of reasons in step as reasons are added.
 */
#include "engine/io/disk/disk_health.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/io/disk/disk_properties.h"

namespace velmora::engine::io {
namespace disk_health_test {

TEST(SaturateU128, LowCounterOrAllOnes) {
    std::uint8_t bytes[16] = {};
    bytes[0] = 1;
    EXPECT_EQ(SaturateU128(bytes), 1u);
    // Bytes 8 to 15 are the upper half: a bit in its first or last byte must give all ones, not a
    // wrapped low half.
    bytes[0] = 0;
    bytes[8] = 1;
    EXPECT_EQ(SaturateU128(bytes), 0xFFFFFFFFFFFFFFFFull);
    bytes[8] = 0;
    bytes[15] = 0x80;
    EXPECT_EQ(SaturateU128(bytes), 0xFFFFFFFFFFFFFFFFull);
    // Eight initialisers leave the upper half zero, so the value comes back exact, lowest byte
    // first.
    std::uint8_t full[16] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1};
    EXPECT_EQ(SaturateU128(full), 0xF123456789ABCDEFull);
}

// A reason goes to the front only when it raises the level: p and q at 2, then r at 3 gives r, p,
// q, and s, also at 3, is appended.
TEST(DiskHealthReasons, MostSevereFirstOthersInOrder) {
    const struct {
        std::vector<std::pair<std::uint8_t, const char*>> added;
        std::uint8_t level;
        std::vector<std::string> reasons;
    } rows[] = {
        {{{2, "a"}, {3, "b"}, {2, "c"}}, 3, {"b", "a", "c"}},
        {{{3, "x"}, {3, "y"}}, 3, {"x", "y"}},
        {{{2, "p"}, {2, "q"}, {3, "r"}, {3, "s"}}, 3, {"r", "p", "q", "s"}},
        {{}, 0, {}},
    };
    for (const auto& row : rows) {
        DiskHealth health;
        for (const auto& [severity, key] : row.added) health.AddReason(severity, key);
        EXPECT_EQ(health.level, row.level);
        EXPECT_EQ(health.reasons, row.reasons);
    }
}

TEST(DiskHealthReasons, ReaderThatGotDataStartsGood) {
    DiskHealth health;
    health.level = 1;
    health.AddReason(1, "engine.smart.reason.worn");
    EXPECT_EQ(health.level, 1);
    health.AddReason(2, "engine.smart.reason.spare");
    EXPECT_EQ(health.level, 2);
    EXPECT_EQ(health.reasons.front(), "engine.smart.reason.spare");
    EXPECT_EQ(health.temperature, -273);
    DiskHealth moved(std::move(health));
    EXPECT_EQ(moved.reasons.size(), 2u);
}

}  // namespace
}  // namespace velmora::engine::io
