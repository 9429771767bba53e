/*
 * Starts the theme, then lets the command line override its mode; Init must run first, because it
 * sets the mode from the settings.
 */
#include "shell/launch_theme.h"

namespace velmora::shell {

std::optional<ui::ThemeMode> ForcedThemeMode(std::wstring_view value) {
    if (value == L"light") return ui::ThemeMode::Light;
    if (value == L"dark") return ui::ThemeMode::Dark;
    return std::nullopt;
}

void ApplyLaunchTheme(const LaunchOptions& options) {
    ui::Theme::Init();
    if (const std::optional<ui::ThemeMode> forced = ForcedThemeMode(options.theme)) ui::Theme::Get().SetMode(*forced);
}

}  // namespace velmora::shell
