/*
 * Checks the icon data and the small path language it is written in. IconGlyph turns an id into
 * parts with path texts, and ParseIconPath turns such a text into commands with absolute
 * coordinates, so a bad icon shows up as a parse failure or an end point outside the 24-unit box.
 * Paths made by code are compared as text or run through the same parser, and a table pins down
 * the syntax.
 */
#include "ui/icons.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::ui {
namespace icons_test {

TEST(IconSet, EveryIconParsesAndStaysInItsBox) {
    for (std::uint16_t id = 1; id <= kLastIconId; ++id) {
        const IconShape& shape = IconGlyph(static_cast<IconId>(id));
        ASSERT_FALSE(shape.parts.empty()) << id;
        bool filledSeen = false;
        for (const IconPath& part : shape.parts) {
            EXPECT_FALSE(filledSeen && !part.filled) << "stroked parts come first, icon " << id;
            filledSeen = filledSeen || part.filled;
            const auto commands = ParseIconPath(part.path);
            ASSERT_TRUE(commands.has_value()) << id << ": " << part.path;
            ASSERT_FALSE(commands->empty()) << id;
            for (const PathCommand& c : *commands) {
                // Where the x of the end point sits in v, by command kind: at 0 for a move or
                // line, 4 for a cubic, 2 for a quadratic, 5 for an arc, nowhere for a close. The
                // order must follow the numbering of the kinds. Control points are not checked.
                const int xs[] = {0, 0, 4, 2, 5, -1};
                const int xi = xs[c.kind];
                if (xi < 0) continue;
                EXPECT_GE(c.v[xi], 0) << id;
                EXPECT_LE(c.v[xi], 24) << id;
                EXPECT_GE(c.v[xi + 1], 0) << id;
                EXPECT_LE(c.v[xi + 1], 24) << id;
            }
        }
    }
    EXPECT_EQ(IconGlyph(IconId::Close).strokeWidth, 1.5f);
    EXPECT_EQ(IconGlyph(IconId::Check).strokeWidth, 2.0f);
    EXPECT_EQ(IconGlyph(IconId::Home).strokeWidth, 1.6f);
}

TEST(IconSet, NoneAndUnknownIdsHaveNoParts) {
    EXPECT_TRUE(IconGlyph(IconId::None).parts.empty());
    // 56 must stay past the last icon; once an icon takes this id, the test needs a higher number.
    EXPECT_TRUE(IconGlyph(static_cast<IconId>(56)).parts.empty());
    EXPECT_TRUE(IconGlyph(static_cast<IconId>(0xFFFF)).parts.empty());
}

TEST(IconSet, GeneratedPieces) {
    EXPECT_EQ(RoundedRectPath(4.5f, 4.5f, 15, 15, 2),
              "M6.5 4.5 H17.5 A2 2 0 0 1 19.5 6.5 V17.5 A2 2 0 0 1 17.5 19.5 H6.5 A2 2 0 0 1 4.5 17.5 V6.5 "
              "A2 2 0 0 1 6.5 4.5Z");
    // Two half circles, from 12 - 3 = 9 to 15 and back, because an arc that ends where it starts
    // draws nothing.
    EXPECT_EQ(CirclePath(12, 12, 3), "M9 12 A3 3 0 1 1 15 12 A3 3 0 1 1 9 12Z");
    const std::string gear = GearPath();
    EXPECT_EQ(gear.rfind("M", 0), 0u);
    EXPECT_EQ(gear.back(), 'Z');
    const auto commands = ParseIconPath(gear);
    ASSERT_TRUE(commands.has_value());
    EXPECT_EQ(commands->size(), 33u);  // 32 points and the close
    EXPECT_NEAR((*commands)[0].v[0], 12 + 7 * std::sin(-0.33), 0.01);
}

struct ParseCase {
    const char* path;
    bool valid;
    std::vector<PathCommand> expected;
};

TEST(IconPathParser, SyntaxTable) {
    using C = PathCommand;
    // Expected values are absolute. In the second row 3 4 is relative to 1 2 and gives 4 6; in 113
    // the two arc flags are single digits, leaving 3 as x; after Z the pen is back at 2 2, so l1 1
    // ends at 3 3.
    const ParseCase cases[] = {
        {"M1 2 3 4", true, {{C::Move, {1, 2}}, {C::Line, {3, 4}}}},
        {"m1 2 3 4", true, {{C::Move, {1, 2}}, {C::Line, {4, 6}}}},
        {"M1,2L+3-4", true, {{C::Move, {1, 2}}, {C::Line, {3, -4}}}},
        {"M1 1 H5 V.5 h1 v-1", true,
         {{C::Move, {1, 1}}, {C::Line, {5, 1}}, {C::Line, {5, 0.5f}}, {C::Line, {6, 0.5f}}, {C::Line, {6, -0.5f}}}},
        {"M0 0 A2 2 0 113 4", true, {{C::Move, {0, 0}}, {C::Arc, {2, 2, 0, 1, 1, 3, 4}}}},
        {"M1 1 a-2 2 0 0 1 1 1", true, {{C::Move, {1, 1}}, {C::Arc, {2, 2, 0, 0, 1, 2, 2}}}},
        {"M1 1 c1 1 2 2 3 3 q1 1 2 2", true,
         {{C::Move, {1, 1}}, {C::Cubic, {2, 2, 3, 3, 4, 4}}, {C::Quadratic, {5, 5, 6, 6}}}},
        {"M2 2 L4 4 Z l1 1", true, {{C::Move, {2, 2}}, {C::Line, {4, 4}}, {C::Close, {}}, {C::Line, {3, 3}}}},
        {"", true, {}},
        {"L1 2", false, {}},
        {"M1 2 S3 4 5 6", false, {}},
        {"M1 2 Z 3 4", false, {}},
        {"1 2", false, {}},
        {"M1", false, {}},
        {"M0 0 A1 1 0 2 1 3 4", false, {}},
        {"M1 2 #", false, {}},
    };
    for (const ParseCase& c : cases) {
        const auto result = ParseIconPath(c.path);
        ASSERT_EQ(result.has_value(), c.valid) << c.path;
        if (!c.valid) continue;
        ASSERT_EQ(result->size(), c.expected.size()) << c.path;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ((*result)[i].kind, c.expected[i].kind) << c.path << " #" << i;
            // Compares all seven slots, so those that a command does not use must be 0.
            for (int k = 0; k < 7; ++k) EXPECT_FLOAT_EQ((*result)[i].v[k], c.expected[i].v[k]) << c.path << " #" << i;
        }
    }
}

TEST(IconPathParser, ReaderStopsAtNonNumbers) {
    PathReader reader{" , 1.5e1x", 0};
    float v = 0;
    // Skips blanks and a comma, reads 1.5e1 as 15 and stops at the x, where the next read fails.
    ASSERT_TRUE(reader.ReadNumber(v));
    EXPECT_EQ(v, 15);
    EXPECT_FALSE(reader.ReadNumber(v));
    PathReader dot{".", 0};
    EXPECT_FALSE(dot.ReadNumber(v));
}

}  // namespace
}  // namespace velmora::ui
