/*
 * Pins down the palette's exact colours, the choice of an accent from what the system offers, and
 * the behaviour of the shared Theme object. Palette and accent tests call free functions and touch
 * no state. The others go through Theme::Get(), which outlives each test, so whatever a test
 * switches on or subscribes must be undone before it ends. Where the system matters, a test sets
 * fields on a fake and calls Refresh, which makes the theme read them.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <set>

#include "core/language_manager.h"

namespace velmora::ui {
namespace theme_test {

// Installs itself on construction and answers from its public fields, so a test changes "the
// system" by assigning to them. One must exist before the theme is refreshed.
class FakeThemeSystem : public ThemeSystem {
public:
    FakeThemeSystem() { SetThemeSystem(this); }
    ~FakeThemeSystem() override {
        // Uninstalled first, so the SetMode and Refresh below no longer ask an object that is
        // being destroyed. They leave the shared theme light for the next test.
        SetThemeSystem(nullptr);
        Theme::Get().SetMode(ThemeMode::Light);
        Theme::Get().Refresh();
    }
    bool ReadSystemDarkMode() override { return dark; }
    AccentSources ReadAccentSources() override { return sources; }
    bool IsFontFamilyInstalled(const std::wstring& family) override { return installed.count(family) != 0; }
    bool dark = false;
    AccentSources sources;
    std::set<std::wstring> installed;
};

constexpr ColorF kWhite{1, 1, 1, 1};

TEST(Contrast, WhiteOnBlackAndTheDefaultAccent) {
    // The WCAG ratio adds 0.05 to both luminances: (1 + 0.05) / (0 + 0.05) = 21, the largest
    // possible value.
    EXPECT_NEAR(ContrastRatio(kWhite, ColorF{0, 0, 0, 1}), 21, 1e-3);
    const float accent = ContrastRatio(kWhite, ColorFromRgb(0x0078D4));
    EXPECT_GT(accent, 4.5f);
    EXPECT_LT(accent, 4.6f);
}

TEST(Palette, LightWithTheDefaultAccent) {
    const Palette p = BuildPalette(false, DefaultAccentPalette());
    auto at = [&](ColorId id) { return p[static_cast<std::size_t>(id)]; };
    EXPECT_EQ(at(ColorId::Accent), ColorFromRgb(0x0078D4));
    EXPECT_EQ(at(ColorId::TextOnAccent), kWhite);
    EXPECT_EQ(at(ColorId::AccentFill), ColorFromRgb(0x0078D4));
    EXPECT_EQ(at(ColorId::WindowBackground), ColorFromRgb(0xE9EFF6));
    EXPECT_EQ(at(ColorId::Scrim), (ColorF{0, 0, 0, 0.3f}));
    EXPECT_EQ(at(ColorId::Shadow), (ColorF{0.17f, 0.29f, 0.48f, 0.13f}));
    EXPECT_EQ(at(ColorId::Danger), at(ColorId::RiskHigh));
    const ColorF hover = MixColor(ColorFromRgb(0x0078D4), ColorFromRgb(0xE9EFF6), 0.12f);
    EXPECT_EQ(at(ColorId::AccentHover), hover);
    // Pressed scales the fill's channels down: green 0x78 is about 0.471, times 0.82 gives about
    // 0.386.
    EXPECT_FLOAT_EQ(at(ColorId::AccentFillPressed).g, ColorFromRgb(0x0078D4).g * 0.82f);
}

TEST(Palette, DarkUsesTheLighterShade) {
    const Palette p = BuildPalette(true, DefaultAccentPalette());
    auto at = [&](ColorId id) { return p[static_cast<std::size_t>(id)]; };
    // Only the accent itself moves to a lighter shade here. The fill's hover colour below is still
    // derived from 0078D4, as in the light palette.
    EXPECT_EQ(at(ColorId::Accent), ColorFromRgb(0x4CC2FF));
    EXPECT_EQ(at(ColorId::WindowBackground), ColorFromRgb(0x161C26));
    EXPECT_EQ(at(ColorId::Scrim), (ColorF{0, 0, 0, 0.5f}));
    EXPECT_EQ(at(ColorId::SelectedBackground), MixColor(ColorFromRgb(0x1C2430), ColorFromRgb(0x4CC2FF), 0.22f));
    const ColorF fill = ColorFromRgb(0x0078D4);
    // Hover goes a tenth of the way to white. The red of 0078D4 is 0, so 0.1 is expected.
    EXPECT_FLOAT_EQ(at(ColorId::AccentFillHover).r, fill.r + (1 - fill.r) * 0.1f);
}

TEST(Palette, PaleAccentTakesADarkerShadeAndDarkText) {
    // A yellow accent: white text never reaches 4.5 on shade 3.
    const AccentPalette yellow = AccentPaletteFromColor(ColorFromRgb(0xFFD800));
    const Palette p = BuildPalette(false, yellow);
    const ColorF fill = p[static_cast<std::size_t>(ColorId::AccentFill)];
    // Index 3 holds the base colour, lower indexes are lighter and higher ones darker. The fill
    // must have left the base for a shade that carries white text.
    EXPECT_NE(fill, yellow[3]);
    EXPECT_GE(ContrastRatio(kWhite, fill), 4.5f);
    // An accent too pale everywhere ends at shade 6, and its text is whichever contrasts more.
    AccentPalette pale;
    // All shades are equal, so looking for a darker one cannot help. White on F0F0F0 reaches only
    // about 1.1 while black reaches about 18.
    pale.fill(ColorFromRgb(0xF0F0F0));
    const Palette q = BuildPalette(false, pale);
    EXPECT_EQ(q[static_cast<std::size_t>(ColorId::TextOnAccent)], (ColorF{0, 0, 0, 1}));
}

TEST(AccentSourcesTest, FirstUsableSourceWins) {
    AccentSources s;
    EXPECT_EQ(AccentPaletteFrom(s), DefaultAccentPalette());
    // The top byte is dropped and the rest reads as red, green, blue.
    s.colorizationColor = 0xC4112233u;
    EXPECT_EQ(AccentPaletteFrom(s)[3], ColorFromRgb(0x112233));
    s.accentColor = 0xFF332211u;  // red in the low byte
    EXPECT_EQ(AccentPaletteFrom(s)[3], ColorFromRgb(0x112233));
    s.accentPalette = std::vector<std::uint8_t>(27, 0x80);  // too short: ignored
    EXPECT_EQ(AccentPaletteFrom(s)[3], ColorFromRgb(0x112233));
    // Four bytes per shade, so shade 3 starts at byte 12, with red, green and blue in that order.
    std::vector<std::uint8_t> bytes(32, 0);
    bytes[12] = 0xAA;
    bytes[13] = 0xBB;
    bytes[14] = 0xCC;
    s.accentPalette = bytes;
    EXPECT_EQ(AccentPaletteFrom(s)[3], ColorFromRgb(0xAABBCC));
    const AccentPalette derived = AccentPaletteFromColor(ColorFromRgb(0x000000));
    // From black, the lightest shade lies 60 percent of the way to white, and the darkest stays at
    // 0.
    EXPECT_FLOAT_EQ(derived[0].r, 0.6f);
    EXPECT_FLOAT_EQ(derived[6].r, 0);
}

TEST(ThemeModes, SystemLightDarkAndUnknown) {
    FakeThemeSystem system;
    system.dark = true;
    Theme& theme = Theme::Get();
    theme.Refresh();
    struct Case {
        std::uint8_t mode;
        bool dark;
    } const cases[] = {{0, true}, {1, false}, {2, true}, {7, false}};
    for (const Case& c : cases) {
        theme.SetMode(static_cast<ThemeMode>(c.mode));
        EXPECT_EQ(theme.Dark(), c.dark) << int(c.mode);
        EXPECT_EQ(theme.Color(ColorId::PageBackground), ColorFromRgb(c.dark ? 0x1C2430 : 0xF2F6FA)) << int(c.mode);
    }
    // An id beyond the palette yields the primary text colour.
    EXPECT_EQ(theme.Color(static_cast<ColorId>(200)), theme.Color(ColorId::TextPrimary));
}

TEST(ThemeModes, BackdropMakesTheBackgroundsTranslucentExceptInPng) {
    FakeThemeSystem system;
    Theme& theme = Theme::Get();
    theme.SetMode(ThemeMode::Light);
    theme.SetBackdropActive(true);
    // The window background turns fully transparent, while the page takes another tint at 55
    // percent and the caption keeps 45 percent.
    EXPECT_EQ(theme.Color(ColorId::WindowBackground).a, 0);
    EXPECT_EQ(theme.Color(ColorId::PageBackground), ColorFromRgb(0xEEF3F9, 0.55f));
    EXPECT_EQ(theme.Color(ColorId::CaptionBackground).a, 0.45f);
    // Between Begin and End the opaque colours return although the backdrop is still active.
    theme.BeginPngRender();
    EXPECT_EQ(theme.Color(ColorId::WindowBackground), ColorFromRgb(0xE9EFF6));
    EXPECT_EQ(theme.Color(ColorId::PageBackground), ColorFromRgb(0xF2F6FA));
    theme.EndPngRender();
    // The fake's destructor resets only the mode, so the backdrop has to be switched off here.
    theme.SetBackdropActive(false);
}

TEST(ThemeRefresh, SmallAccentMovesNotifyNobody) {
    FakeThemeSystem system;
    Theme& theme = Theme::Get();
    system.sources.accentColor = 0x00D47800u;  // 0078D4
    // Refreshed before subscribing, so that adopting this first accent is not counted.
    theme.Refresh();
    int calls = 0;
    const int id = theme.Subscribe([&] { ++calls; });
    system.sources.accentColor = 0x00D47800u;
    theme.Refresh();
    EXPECT_EQ(calls, 0);
    system.sources.accentColor = 0x00D47900u;  // one unit of green: a real change
    theme.Refresh();
    EXPECT_EQ(calls, 1);
    system.dark = true;
    theme.Refresh();
    EXPECT_EQ(calls, 2);
    // The fake is destroyed after `calls` and refreshes the theme once more; a listener left
    // behind could then write to a dead variable.
    theme.Unsubscribe(id);
}

TEST(ThemeListeners, AscendingOrderAndRemovalDuringANotification) {
    Theme& theme = Theme::Get();
    std::vector<int> order;
    // Captured by reference, because the second id is known only after the first listener has been
    // created.
    int second = 0;
    const int first = theme.Subscribe([&] {
        order.push_back(1);
        theme.Unsubscribe(second);
    });
    second = theme.Subscribe([&] { order.push_back(2); });
    const int third = theme.Subscribe([&] { order.push_back(3); });
    theme.NotifyListeners();
    // The second listener is removed before its turn and is not called, yet the third still is.
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    theme.Unsubscribe(first);
    theme.Unsubscribe(third);
}

TEST(ThemeFonts, FamilyPerLanguageAndSizes) {
    FakeThemeSystem system;
    struct Case {
        const wchar_t* language;
        const wchar_t* family;
    } const cases[] = {{L"zh-CN", L"Microsoft YaHei UI"}, {L"zh-TW", L"Microsoft JhengHei UI"},
                       {L"ja", L"Yu Gothic UI"},          {L"ko", L"Malgun Gothic"},
                       {L"de", L"Segoe UI"},              {L"en", L"Segoe UI"}};
    // The order matters: the last entry leaves English set, and the check for the Variable font
    // below relies on that.
    for (const Case& c : cases) {
        ASSERT_TRUE(app::SetLanguage(c.language));
        EXPECT_EQ(Theme::Get().FontFamily(), c.family) << std::wstring(c.language).size();
    }
    system.installed.insert(L"Segoe UI Variable Text");
    SetThemeSystem(&system);  // forgets what it asked before
    EXPECT_EQ(Theme::FontFamilyForLanguage(), L"Segoe UI Variable Text");
    const float sizes[] = {12, 14, 14, 16, 20, 28, 13, 14};
    for (std::uint8_t style = 0; style < 8; ++style) EXPECT_EQ(Theme::FontSize(style), sizes[style]);
}

}  // namespace
}  // namespace velmora::ui
