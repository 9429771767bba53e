#include "shell/launch_options.h"

#include <cmath>
#include <cstdlib>

namespace velmora {

std::string NarrowToAscii(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t unit : text) out.push_back(static_cast<unsigned>(unit) < 128 ? static_cast<char>(unit) : '?');
    return out;
}

float ScaleFromText(std::wstring_view text) {
    // strtod reads the leading number as atof does; the process never changes the C locale, so
    // the decimal point is '.'.
    const std::string narrow = NarrowToAscii(text);
    const double value = std::strtod(narrow.c_str(), nullptr);
    const auto scale = static_cast<float>(value);
    // A NaN, an infinity or a value beyond float would otherwise reach the renderer as a size.
    if (!std::isfinite(scale) || scale <= 0.1f) return 1.0f;
    return scale;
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
            if (value) options.scale = ScaleFromText(*value);
        } else if (name == L"--source") {
            if (value) options.source = *value;
        } else if (name == L"--demo") {
            if (value) options.demo = NarrowToAscii(*value);
        } else {
            consumed = false;
        }
        if (consumed && hasValue) ++i;
    }
    return options;
}

void ResetInactiveOptions(LaunchOptions& options) { options.source.clear(); }

}  // namespace velmora
