/*
 * Converts saved window settings to a pixel rectangle and a system placement back to settings. On
 * the way in, ScaledWindowRect applies the scale and the fit functions move the result into a work
 * area; on the way out, StorePlacement undoes the scale. No state is kept between calls.
 */
#include "shell/window_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::shell {
namespace {

constexpr double kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr double kMax32 = std::numeric_limits<std::int32_t>::max();

std::int32_t Clamp32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

double UsableScale(float scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// One axis of the fit: the size kept (or limited), the start moved into [low, high - size].
void FitAxis(std::int64_t start, std::int64_t size, std::int64_t low, std::int64_t high, std::int64_t& outStart) {
    // The far edge is tested first: start 1800 with size 400 and high 1920 moves to 1520. The
    // caller has already cut size to the work area's length, so with low not above high this move
    // does not pass low.
    if (start + size > high) {
        outStart = high - size;
    } else if (start < low) {
        outStart = low;
    } else {
        outStart = start;
    }
}

}  // namespace

std::int32_t RoundToPixel(double value) {
    // std::clamp lets NaN through and casting NaN to an integer is undefined, so it is caught
    // first; infinities are left to the clamp.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);  // halves away from zero
    return static_cast<std::int32_t>(std::clamp(rounded, kMin32, kMax32));
}

PixelRect ScaledWindowRect(const app::SettingsData& settings, float scale) {
    const double s = UsableScale(scale);
    PixelRect rect;
    rect.left = RoundToPixel(settings.windowX * s);
    rect.top = RoundToPixel(settings.windowY * s);
    // The width is rounded by itself, so it does not vary with the position: x 1 and width 101 at
    // scale 1.5 give left 2, width 152 and right 154.
    rect.right = Clamp32(std::int64_t{rect.left} + RoundToPixel(settings.windowWidth * s));
    rect.bottom = Clamp32(std::int64_t{rect.top} + RoundToPixel(settings.windowHeight * s));
    return rect;
}

PixelRect FitIntoWorkArea(const PixelRect& rect, const PixelRect& work) {
    const std::int64_t width = std::min(std::max<std::int64_t>(rect.Width(), 0), std::max<std::int64_t>(work.Width(), 0));
    const std::int64_t height =
        std::min(std::max<std::int64_t>(rect.Height(), 0), std::max<std::int64_t>(work.Height(), 0));
    std::int64_t left = 0;
    std::int64_t top = 0;
    FitAxis(rect.left, width, work.left, work.right, left);
    FitAxis(rect.top, height, work.top, work.bottom, top);
    return PixelRect{Clamp32(left), Clamp32(top), Clamp32(left + width), Clamp32(top + height)};
}

PixelRect FitPositionIntoWorkArea(const PixelRect& rect, const PixelRect& work) {
    const PixelRect fitted = FitIntoWorkArea(rect, work);
    // The original size goes back on, so a rectangle larger than the work area starts at its left
    // or top and runs past the other edge.
    return PixelRect{fitted.left, fitted.top, Clamp32(fitted.left + rect.Width()), Clamp32(fitted.top + rect.Height())};
}

bool StorePlacement(const PlacementReading& reading, app::SettingsData& settings) {
    const std::int64_t width = reading.normal.Width();
    const std::int64_t height = reading.normal.Height();
    if (width <= 0 || height <= 0) return false;
    const double scale = UsableScale(reading.scale);
    // A window minimized from the maximized state counts as maximized too, since restoring it
    // brings that state back.
    settings.windowMaximized = reading.showCommand == 3 || (reading.showCommand == 2 && (reading.flags & 2) != 0);
    // The offset is in pixels, so it is added before the division: left 100, offset 40 and scale
    // 1.25 give 112.
    settings.windowX = RoundToPixel((static_cast<double>(reading.normal.left) + reading.workOffsetX) / scale);
    settings.windowY = RoundToPixel((static_cast<double>(reading.normal.top) + reading.workOffsetY) / scale);
    settings.windowWidth = std::max(RoundToPixel(static_cast<double>(width) / scale), 0);
    settings.windowHeight = std::max(RoundToPixel(static_cast<double>(height) / scale), 0);
    return true;
}

int ShowCommandFor(int given, bool placementApplied, bool savedMaximized) {
    if (placementApplied && savedMaximized && (given == 1 || given == 5 || given == 10)) return 3;
    return given;
}

}  // namespace velmora::shell
