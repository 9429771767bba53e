#pragma once
// The single source of colours and UI fonts. Widgets store colour slots, never colours, and
// look them up at paint time, so a theme switch needs only a repaint. The system's dark flag
// and accent colour come through a ThemeSystem (the registry and DWM on Windows). UI thread.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/color.h"

namespace velmora::ui {

enum class ThemeMode : std::uint8_t { System = 0, Light = 1, Dark = 2 };

enum class ColorId : std::uint8_t {
    WindowBackground = 0, CaptionBackground, SidebarBackground, PageBackground, Surface, SurfaceHover,
    SurfacePressed, ControlFill, ControlFillHover, ControlFillPressed, ControlFillDisabled, ControlBorder,
    ControlBorderStrong, Divider, TextPrimary, TextSecondary, TextTertiary, TextDisabled, TextOnAccent, Accent,
    AccentHover, AccentPressed, SelectedBackground, Danger, DangerHover, Success, Warning, Info, RiskNone, RiskLow,
    RiskMedium, RiskHigh, RiskLocked, FocusRing, ScrollThumb, ScrollThumbHover, Scrim, Shadow, AccentFill,
    AccentFillHover, AccentFillPressed, Chart1, Chart2, Chart3, Chart4, Chart5, Chart6, Chart7, Chart8,
};
inline constexpr int kColorSlotCount = 49;

// Seven shades, 0 the lightest, 3 the accent itself, 6 the darkest; alphas 1.
using AccentPalette = std::array<ColorF, 7>;
using Palette = std::array<ColorF, kColorSlotCount>;

[[nodiscard]] AccentPalette DefaultAccentPalette();
// The seven shades lightened and darkened from one base colour.
[[nodiscard]] AccentPalette AccentPaletteFromColor(const ColorF& base);

// The raw values the system offers for the accent, each absent when it cannot be read.
struct AccentSources {
    std::optional<std::vector<std::uint8_t>> accentPalette;  // "AccentPalette" bytes (RGBA x 8)
    std::optional<std::uint32_t> accentColor;                // "AccentColor", 0xAABBGGRR
    std::optional<std::uint32_t> colorizationColor;          // DWM, 0xAARRGGBB
};
// The first usable source: the palette bytes (28 or more), then the DWM values, then the
// fixed palette.
[[nodiscard]] AccentPalette AccentPaletteFrom(const AccentSources& sources);

// The resolved 49 slots for a dark or light build with the given accent.
[[nodiscard]] Palette BuildPalette(bool dark, const AccentPalette& accent);
// The table colour of a slot (alpha as in the table); none for the derived slots.
[[nodiscard]] std::optional<ColorF> TableColor(ColorId id, bool dark);

// What the theme reads from the operating system. Without a backend: light, no accent.
class ThemeSystem {
public:
    virtual ~ThemeSystem() = default;
    virtual bool ReadSystemDarkMode() = 0;
    virtual AccentSources ReadAccentSources() = 0;
    // Whether the system's font collection has the family (decides the UI and mono fonts).
    virtual bool IsFontFamilyInstalled(const std::wstring& family) = 0;
};
// Installs the system reader (not owned; it must outlive its use). Null restores the default.
void SetThemeSystem(ThemeSystem* system);
[[nodiscard]] ThemeSystem& CurrentThemeSystem();

class Theme {
public:
    // The process-wide theme; the first call reads the system and builds the palette.
    static Theme& Get();
    // Start-up: the mode from the settings, a fresh read of the system, the font for the
    // language, and a language listener that keeps the font family current. Does not notify.
    static void Init();

    void SetMode(ThemeMode mode);
    [[nodiscard]] ThemeMode Mode() const { return mode_; }
    // After a system theme or colourisation change: rebuilds and notifies only on a real change.
    void Refresh();
    [[nodiscard]] ColorF Color(ColorId id) const;
    [[nodiscard]] bool Dark() const { return dark_; }
    [[nodiscard]] const AccentPalette& Accent() const { return accent_; }

    [[nodiscard]] static float FontSize(std::uint8_t style);
    const std::wstring& FontFamily();
    static std::wstring FontFamilyForLanguage();

    int Subscribe(std::function<void()> listener);
    void Unsubscribe(int id);
    // Calls the listeners in ascending id order. One removed during the pass is not called.
    void NotifyListeners();

    void SetBackdropActive(bool active) { backdropActive_ = active; }
    [[nodiscard]] bool BackdropActive() const { return backdropActive_; }
    void BeginPngRender() { renderingToPng_ = true; }
    void EndPngRender() { renderingToPng_ = false; }
    // True while a window paints itself into a PNG: translucent surfaces are painted opaque.
    [[nodiscard]] bool RenderingToPng() const { return renderingToPng_; }

private:
    Theme();
    void ReadSystem();
    void Rebuild();

    bool initialised_ = false;
    ThemeMode mode_ = ThemeMode::System;
    bool systemDark_ = false;
    AccentPalette accent_;
    Palette palette_{};
    bool dark_ = false;
    std::wstring fontFamily_ = L"Segoe UI";
    std::wstring fontLanguage_;
    std::map<int, std::function<void()>> listeners_;
    int nextListenerId_ = 1;
    int languageListenerId_ = 0;
    bool backdropActive_ = false;
    bool renderingToPng_ = false;
};

}  // namespace velmora::ui
