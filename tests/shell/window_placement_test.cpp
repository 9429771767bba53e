/*
 * Checks the arithmetic between saved window settings and screen pixels on plain structures, so no
 * real window is opened. Saved DIPs become pixels through the scale, a rectangle is then moved or
 * shrunk into a work area, and StorePlacement takes a reading back to DIPs. The first and third
 * tests use the same numbers in opposite directions, so a change to the scaling has to hold both
 * ways. The last test settles when a saved maximized state replaces the caller's show command.
 */
#include "shell/window_placement.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velmora::shell {
namespace window_placement_test {

app::SettingsData Saved(int x, int y, int width, int height) {
    app::SettingsData settings;
    settings.windowX = x;
    settings.windowY = y;
    settings.windowWidth = width;
    settings.windowHeight = height;
    return settings;
}

TEST(WindowPlacement, SavedRectangleScalesWithHalvesAwayFromZero) {
    EXPECT_EQ(ScaledWindowRect(Saved(100, 50, 1000, 660), 1.5f), (PixelRect{150, 75, 1650, 1065}));
    // The size is scaled by itself and added to the scaled corner: top 1.5 becomes 2, height 7.5
    // becomes 8, so the bottom is 10. Scaling the bottom edge 6 directly would give 9.
    EXPECT_EQ(ScaledWindowRect(Saved(-3, 1, 3, 5), 1.5f), (PixelRect{-5, 2, 0, 10}));  // -4.5 -> -5, 4.5 -> 5
    EXPECT_EQ(ScaledWindowRect(Saved(10, 10, 100, 100), 0.0f), (PixelRect{10, 10, 110, 110}));  // 0 counts as 1
    // A hand-edited file cannot make the rectangle wrap around.
    const int big = std::numeric_limits<int>::max();
    // Doubling the corner and adding the size both leave the int range, so each result has to stop
    // at the largest int.
    const PixelRect huge = ScaledWindowRect(Saved(big, big, big, big), 2.0f);
    EXPECT_EQ(huge.left, big);
    EXPECT_EQ(huge.right, big);
}

TEST(WindowPlacement, FitIntoTheWorkAreaMovesAndShrinks) {
    const PixelRect work{0, 0, 1920, 1040};
    struct Case {
        const char* what;
        PixelRect rect;
        PixelRect fitted;
    };
    const std::vector<Case> cases = {
        {"inside stays", {100, 100, 1200, 900}, {100, 100, 1200, 900}},
        {"right of a detached monitor: ends at the right edge", {3000, 100, 4200, 900}, {720, 100, 1920, 900}},
        {"left and above: starts at the corner", {-500, -300, 700, 500}, {0, 0, 1200, 800}},
        {"larger than the work area: as large as it", {-10, -10, 3000, 2000}, {0, 0, 1920, 1040}},
        {"negative size counts as 0", {500, 500, 400, 400}, {500, 500, 500, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FitIntoWorkArea(c.rect, work), c.fitted);
    }
    // A second monitor to the left with a taskbar on top.
    EXPECT_EQ(FitIntoWorkArea(PixelRect{-2000, -50, -900, 700}, PixelRect{-1920, 40, 0, 1080}),
              (PixelRect{-1920, 40, -820, 790}));
    // The final position fit keeps the window's size even when it is larger.
    EXPECT_EQ(FitPositionIntoWorkArea(PixelRect{-10, -10, 3000, 2000}, work), (PixelRect{0, 0, 3010, 2010}));
}

TEST(WindowPlacement, StoredPlacementIsInDipsAndKnowsMaximized) {
    app::SettingsData settings;
    PlacementReading reading;
    reading.normal = PixelRect{150, 75, 1650, 1065};
    reading.scale = 1.5f;
    ASSERT_TRUE(StorePlacement(reading, settings));
    EXPECT_EQ(settings.windowX, 100);
    EXPECT_EQ(settings.windowY, 50);
    EXPECT_EQ(settings.windowWidth, 1000);  // 1500 pixels at 150 % are 1000 DIPs
    EXPECT_EQ(settings.windowHeight, 660);
    EXPECT_FALSE(settings.windowMaximized);

    reading.showCommand = 2;  // minimised while maximized
    reading.flags = 2;
    reading.workOffsetX = 48;  // a taskbar on the left: workspace coordinates are shifted
    ASSERT_TRUE(StorePlacement(reading, settings));
    EXPECT_TRUE(settings.windowMaximized);
    // (150 + 48) / 1.5 is 132: the offset is added in pixels, before the division by the scale.
    EXPECT_EQ(settings.windowX, 132);
    // The same show command without the flag is a plain minimised window, so the maximized state
    // stored above has to be cleared again.
    reading.showCommand = 2;
    reading.flags = 0;
    ASSERT_TRUE(StorePlacement(reading, settings));
    EXPECT_FALSE(settings.windowMaximized);

    app::SettingsData untouched = Saved(1, 2, 3, 4);
    // Left equals right, so the width is 0: the reading is refused and the settings keep their
    // earlier values.
    reading.normal = PixelRect{10, 10, 10, 500};
    EXPECT_FALSE(StorePlacement(reading, untouched));
    EXPECT_EQ(untouched.windowWidth, 3);
}

TEST(WindowPlacement, SavedMaximizedOpensMaximizedOnlyForOrdinaryShows) {
    EXPECT_EQ(ShowCommandFor(1, true, true), 3);
    EXPECT_EQ(ShowCommandFor(5, true, true), 3);
    EXPECT_EQ(ShowCommandFor(10, true, true), 3);
    EXPECT_EQ(ShowCommandFor(7, true, true), 7);   // started minimised by the caller
    EXPECT_EQ(ShowCommandFor(1, false, true), 1);  // no placement applied
    EXPECT_EQ(ShowCommandFor(1, true, false), 1);
}

}  // namespace window_placement_test
}  // namespace velmora::shell
