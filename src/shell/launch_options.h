#pragma once
// The command line of one run. The first page, the language and the theme take effect, and so do
// the showcase options: --gallery shows the widget gallery instead of the main window, --demo
// stages a demo state, --screenshot renders the window once to a PNG file at --scale instead of
// showing it. The source option is read (so that its value is not taken for another argument) and
// then set back to its default. A run with --gallery or --screenshot stays out of the single
// instance: it neither hands over to a running program nor keeps a later start from running.
#include <span>
#include <string>
#include <string_view>

namespace velmora {

struct LaunchOptions {
    bool gallery = false;
    std::string page;       // --page, ASCII
    std::wstring language;  // --lang
    std::wstring theme;     // --theme: "light" and "dark" count, anything else keeps the settings'
    std::wstring screenshot;
    float scale = 1.0f;
    std::wstring source;
    std::string demo;  // ASCII
    // The --scale value as written when it asked for more than kLargestScale (the run says so in
    // its log); empty otherwise.
    std::wstring cappedScale;
};

// The largest picture scale: the gallery's tallest picture (1100 x 12,000 DIPs) is then 4,400 x
// 48,000 pixels, some 845 MB while it is drawn.
inline constexpr float kLargestScale = 4.0f;

// Every UTF-16 unit below 128 as one byte, every other unit (each half of a pair too) as '?'.
[[nodiscard]] std::string NarrowToAscii(std::wstring_view text);

// The arguments after the program's own name. Option names are compared whole and with case;
// an option that needs a value and is the last argument is ignored like an unknown one; a later
// occurrence replaces an earlier one.
[[nodiscard]] LaunchOptions ParseLaunchArguments(std::span<const std::wstring> arguments);

// What C's atof makes of the text (the leading decimal number, 0 when there is none), as a
// scale: 1 for 0.1 or less and for NaN, kLargestScale for anything above it (infinity too).
[[nodiscard]] float ScaleFromText(std::wstring_view text);

// Sets the options that take no effect in this version (the source) back to their defaults.
void ResetInactiveOptions(LaunchOptions& options);

// Whether the run takes part in the single instance: only when it shows the main window, that is
// without --gallery and without --screenshot.
[[nodiscard]] bool ClaimsSingleInstance(const LaunchOptions& options);

// The log line of a capped --scale value.
[[nodiscard]] std::wstring ScaleCappedText(std::wstring_view asked);

}  // namespace velmora
