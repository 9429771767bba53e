#pragma once
// The theme half of the start-up: the settings' mode, then the one the command line forces.
#include <optional>
#include <string_view>

#include "shell/launch_options.h"
#include "ui/theme.h"

namespace velmora::shell {

// "light" and "dark", exactly as written, force a mode; anything else ("system" and "Dark"
// included) leaves the settings' choice.
[[nodiscard]] std::optional<ui::ThemeMode> ForcedThemeMode(std::wstring_view value);

// Theme::Init (mode from the settings, the system's colours, the font for the current language),
// then the forced mode of the command line, if any, with the listeners told.
void ApplyLaunchTheme(const LaunchOptions& options);

}  // namespace velmora::shell
