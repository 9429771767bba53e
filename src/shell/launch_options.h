#pragma once
// The command line of one run. Only the first page, the language and the theme take effect; the
// gallery, screenshot, scale, source and demo options are read (so that their values are not
// taken for other arguments) and then set back to their defaults.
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
};

// Every UTF-16 unit below 128 as one byte, every other unit (each half of a pair too) as '?'.
[[nodiscard]] std::string NarrowToAscii(std::wstring_view text);

// The arguments after the program's own name. Option names are compared whole and with case;
// an option that needs a value and is the last argument is ignored like an unknown one; a later
// occurrence replaces an earlier one.
[[nodiscard]] LaunchOptions ParseLaunchArguments(std::span<const std::wstring> arguments);

// What C's atof makes of the text (the leading decimal number, 0 when there is none), as a
// scale: 1 for 0.1 or less and for values that are not finite.
[[nodiscard]] float ScaleFromText(std::wstring_view text);

// Sets the options that take no effect in this version (the source) back to their defaults.
void ResetInactiveOptions(LaunchOptions& options);

}  // namespace velmora
