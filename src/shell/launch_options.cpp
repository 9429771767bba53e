/*
 * Turns the command line into LaunchOptions in one pass from left to right and answers small
 * questions about the result. Parsing reports no errors: unknown names are skipped, and a scale
 * that cannot be used becomes 1. The scale and the note about capping both rest on ScaleValue, so
 * they agree on what was asked.
 */
#include "shell/launch_options.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace velmora {

std::string NarrowToAscii(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t unit : text) out.push_back(static_cast<unsigned>(unit) < 128 ? static_cast<char>(unit) : '?');
    return out;
}

namespace {

// strtod reads the leading number as atof does; the process never changes the C locale, so the
// decimal point is '.'.
double ScaleValue(std::wstring_view text) {
    const std::string narrow = NarrowToAscii(text);
    return std::strtod(narrow.c_str(), nullptr);
}

}  // namespace

float ScaleFromText(std::wstring_view text) {
    const double value = ScaleValue(text);
    // Compared as double: a value beyond float must not be cast to one, and the picture's pixel
    // sizes come from the result.
    if (std::isnan(value) || value <= 0.1) return 1.0f;
    // Exactly 4 passes through, "9" becomes 4, and "1e999", which strtod reads as infinity,
    // becomes 4 too.
    if (value > kLargestScale) return kLargestScale;
    return static_cast<float>(value);
}

LaunchOptions ParseLaunchArguments(std::span<const std::wstring> arguments) {
    LaunchOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring& name = arguments[i];
        if (name == L"--gallery") {
            options.gallery = true;
            continue;
        }
        const bool hasValue = i + 1 < arguments.size();
        const std::wstring* value = hasValue ? &arguments[i + 1] : nullptr;
        bool consumed = true;
        if (name == L"--page") {
            if (value) options.page = NarrowToAscii(*value);
        } else if (name == L"--lang") {
            if (value) options.language = *value;
        } else if (name == L"--theme") {
            if (value) options.theme = *value;
        } else if (name == L"--screenshot") {
            if (value) options.screenshot = *value;
        } else if (name == L"--scale") {
            if (value) {
                options.scale = ScaleFromText(*value);
                // Written on every --scale, so a later value within the limit clears the note:
                // "--scale 9 --scale 2" leaves scale 2 and no note.
                options.cappedScale = ScaleValue(*value) > kLargestScale ? *value : std::wstring();
            }
        } else if (name == L"--source") {
            if (value) options.source = *value;
        } else if (name == L"--demo") {
            if (value) options.demo = NarrowToAscii(*value);
        } else {
            consumed = false;
        }
        // The value is skipped even when it looks like an option: "--lang --gallery" sets the
        // language to "--gallery" and leaves the gallery off. After an unknown name, the next
        // argument is read as a name.
        if (consumed && hasValue) ++i;
    }
    return options;
}

void ResetInactiveOptions(LaunchOptions& options) { options.source.clear(); }

bool ClaimsSingleInstance(const LaunchOptions& options) { return !options.gallery && options.screenshot.empty(); }

std::wstring ScaleCappedText(std::wstring_view asked) {
    // The cast gives "4" instead of "4.000000"; a fractional limit would lose its decimals here.
    const std::wstring largest = std::to_wstring(static_cast<int>(kLargestScale));
    return L"--scale " + std::wstring(asked) + L" is above the largest scale " + largest +
           L"; the picture is made at scale " + largest;
}

}  // namespace velmora
