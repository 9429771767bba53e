#pragma once
// The main window's saved place, as plain arithmetic: the rectangle in pixels for a scale, the
// fit into a monitor's work area, and the values saved from a placement read back from the
// system. Saved values are DIPs (pixels at 96 dots per inch) and come from a file the user may
// edit: every sum is done in 64 bits and clamped to what a window rectangle can hold.
#include <cstdint>

#include "core/settings.h"

namespace velmora::shell {

struct PixelRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    [[nodiscard]] std::int64_t Width() const { return std::int64_t{right} - left; }
    [[nodiscard]] std::int64_t Height() const { return std::int64_t{bottom} - top; }
    bool operator==(const PixelRect&) const = default;
};

// Rounds to the nearest integer, halves away from zero, clamped to the 32-bit range.
[[nodiscard]] std::int32_t RoundToPixel(double value);

// left = round(x * s), top = round(y * s), right = left + round(width * s), bottom = top +
// round(height * s); a scale of 0 or less (or not a number) counts as 1.
[[nodiscard]] PixelRect ScaledWindowRect(const app::SettingsData& settings, float scale);

// The rectangle's size limited to the work area (negative sizes count as 0), moved left or up to
// end at the work area's right or bottom edge, else right or down to start at its left or top.
[[nodiscard]] PixelRect FitIntoWorkArea(const PixelRect& rect, const PixelRect& work);
// The same move without changing the size: the position a window of that size should take.
[[nodiscard]] PixelRect FitPositionIntoWorkArea(const PixelRect& rect, const PixelRect& work);

// What the system tells of a window when it closes.
struct PlacementReading {
    PixelRect normal;              // the restored rectangle, in workspace coordinates
    std::int32_t workOffsetX = 0;  // work area left/top minus monitor left/top
    std::int32_t workOffsetY = 0;
    std::uint32_t showCommand = 1;  // SW_SHOWNORMAL 1, SW_SHOWMINIMIZED 2, SW_SHOWMAXIMIZED 3
    std::uint32_t flags = 0;        // WPF_RESTORETOMAXIMIZED 2
    float scale = 1;                // the window's DPI / 96
};
// Writes x, y, width, height and maximized into `settings` when the normal rectangle has a size;
// false (settings untouched) otherwise.
bool StorePlacement(const PlacementReading& reading, app::SettingsData& settings);

// The show command the window opens with: a maximized saved placement turns an ordinary show
// (1, 5, 10) into SW_SHOWMAXIMIZED (3) when the placement was applied; others stay.
[[nodiscard]] int ShowCommandFor(int given, bool placementApplied, bool savedMaximized);

}  // namespace velmora::shell
