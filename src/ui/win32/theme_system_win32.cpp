/*
 * Reads the user's colour settings from the registry and DWM, and connects the toolkit to its
 * Windows implementations. InstallBackend hands static objects to the toolkit's setters and then
 * refreshes the theme. Values that cannot be read stay unset in the results instead of raising an
 * error.
 */
#include "ui/win32/theme_system_win32.h"

#include <windows.h>
#include <dwmapi.h>

#include "ui/win32/dwrite_text.h"
#include "ui/win32/native_edit.h"
#include "ui/win32/pickers_win32.h"
#include "ui/win32/preview_decoder.h"

namespace velmora::ui::win32 {

namespace {

constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// The type flag makes a value of another registry type fail like a missing one, so both give
// nullopt.
std::optional<DWORD> ReadDword(const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Dark needs the value to be present and 0; a missing value counts as light.
bool Win32ThemeSystem::ReadSystemDarkMode() {
    const std::optional<DWORD> light = ReadDword(kPersonalize, L"AppsUseLightTheme");
    return light.has_value() && *light == 0;
}

AccentSources Win32ThemeSystem::ReadAccentSources() {
    AccentSources sources;
    // Room for 64 bytes. A longer value makes the read fail and leaves the palette unset, while a
    // shorter one, say 32 bytes, trims the vector to 32.
    std::vector<std::uint8_t> bytes(64);
    DWORD size = static_cast<DWORD>(bytes.size());
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Accent",
                     L"AccentPalette", RRF_RT_REG_BINARY, nullptr, bytes.data(), &size) == ERROR_SUCCESS) {
        bytes.resize(std::min<DWORD>(size, 64));
        sources.accentPalette = std::move(bytes);
    }
    if (const std::optional<DWORD> accent = ReadDword(L"Software\\Microsoft\\DWM", L"AccentColor")) {
        sources.accentColor = *accent;
    }
    DWORD colorization = 0;
    BOOL opaque = FALSE;
    if (SUCCEEDED(DwmGetColorizationColor(&colorization, &opaque))) sources.colorizationColor = colorization;
    return sources;
}

bool Win32ThemeSystem::IsFontFamilyInstalled(const std::wstring& family) {
    // The qualifier picks the free function; without it the method would call itself.
    return win32::IsFontFamilyInstalled(family);
}

// Repeated calls return at once. The refresh stays last, when the theme system is already in
// place, and the static objects last as long as the process.
void InstallBackend() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    static Win32ThemeSystem system;
    static DWriteTextEngine engine;
    static WicPreviewBackend previews;
    SetThemeSystem(&system);
    SetTextEngine(&engine);
    SetPreviewImageBackend(&previews);
    InstallNativeEdit();
    static CommonItemPickers pickers;
    SetPickerBackend(&pickers);
    Theme::Get().Refresh();
}

}  // namespace velmora::ui::win32
