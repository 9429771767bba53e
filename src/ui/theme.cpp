/*
 * Turns the system's dark flag and accent sources, together with a chosen mode, into a fixed
 * palette of resolved colours, and picks the UI font for the current language. ReadSystem stores
 * the raw inputs, Rebuild derives the dark flag and the palette from them, and Color reads the
 * result, so a changed input shows up only after a Rebuild. SetMode and Refresh then call the
 * listeners, which already see the new palette. The free functions are the pure part: they take
 * sources, shades or a mode and touch no Theme state.
 */
#include "ui/theme.h"

#include <cmath>
#include <optional>

#include "core/language_manager.h"
#include "core/settings.h"
#include "core/text.h"

namespace velmora::ui {

namespace {

// One alpha serves both modes. Records are found by their slot number, not by position, since the
// table has gaps.
struct TableRecord {
    std::uint8_t slot;
    std::uint32_t light;
    std::uint32_t dark;
    float alpha;
};

// Slots 18-22 and 36-40 are derived from the accent and the mode in BuildPalette.
constexpr TableRecord kColorTable[] = {
    {0, 0xE9EFF6, 0x161C26, 1}, {1, 0xE9EFF6, 0x161C26, 1}, {2, 0xEEF3F9, 0x19202B, 1},
    {3, 0xF2F6FA, 0x1C2430, 1}, {4, 0xFFFFFF, 0x232C3A, 1}, {5, 0xF7FAFD, 0x2A3445, 1},
    {6, 0xEEF3F8, 0x202836, 1}, {7, 0xFFFFFF, 0x2A3444, 1}, {8, 0xF2F6FB, 0x323D4F, 1},
    {9, 0xE7EDF5, 0x263040, 1}, {10, 0xEDF1F6, 0x222A36, 1}, {11, 0xDCE4EE, 0x344055, 1},
    {12, 0x8593A6, 0x8E9BB0, 1}, {13, 0xE1E8F0, 0x2C3647, 1}, {14, 0x1E2A3A, 0xF1F5FA, 1},
    {15, 0x56677C, 0xB7C2D1, 1}, {16, 0x8693A5, 0x8E9AAD, 1}, {17, 0xA6B1BF, 0x66728A, 1},
    {23, 0xC42B1C, 0xFF99A4, 1}, {24, 0xB12619, 0xFFB3BB, 1}, {25, 0x0F7B0F, 0x6CCB5F, 1},
    {26, 0x9D5D00, 0xFCE100, 1}, {27, 0x0063B1, 0x76B9ED, 1}, {28, 0x8A8A8A, 0x8C8C8C, 1},
    {29, 0x0F7B0F, 0x6CCB5F, 1}, {30, 0xB36B00, 0xFFB900, 1}, {31, 0xC42B1C, 0xFF99A4, 1},
    {32, 0x56657A, 0xA3B8D6, 1}, {33, 0x1A1A1A, 0xFFFFFF, 1}, {34, 0x8A8A8A, 0x9D9D9D, 1},
    {35, 0x5D5D5D, 0xCFCFCF, 1}, {36, 0, 0, 0},               {37, 0, 0, 0},
    {41, 0x3B7DDD, 0x5E9BF0, 1}, {42, 0x14A098, 0x34C3B8, 1}, {43, 0x8B5CF6, 0xA48BF8, 1},
    {44, 0xE09A16, 0xF2B544, 1}, {45, 0xDB4F94, 0xEE7DB3, 1}, {46, 0x3FA34D, 0x63C571, 1},
    {47, 0x6E7D92, 0x8C9AB0, 1}, {48, 0x1A9FCC, 0x45C0E6, 1},
};
// 49 slots less the eight without a record (18-22 and 38-40) gives 41. The check catches a lost or
// extra row, not a slot number used twice.
static_assert(std::size(kColorTable) == 41);

constexpr std::uint32_t kDefaultAccent[7] = {0x99EBFF, 0x4CC2FF, 0x0091F8, 0x0078D4, 0x0067C0, 0x003E92, 0x001A68};
constexpr ColorF kWhite{1, 1, 1, 1};
constexpr ColorF kBlack{0, 0, 0, 1};

// Undoes the sRGB curve for one channel in 0..1, as the WCAG contrast formula needs: linear near
// black, a power curve above. A channel of 0.5 becomes about 0.214.
float Linearise(float c) {
    return c <= 0.03928f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The weights add up to 1, so white gives 1 and black 0. Alpha is ignored: a translucent colour is
// rated as if opaque.
float Luminance(const ColorF& c) {
    return 0.2126f * Linearise(c.r) + 0.7152f * Linearise(c.g) + 0.0722f * Linearise(c.b);
}

// The factor is the share that is kept, so a caller darkens by 15% with 1 - 0.15f.
ColorF ScaleRgb(ColorF c, float factor) { return ColorF{c.r * factor, c.g * factor, c.b * factor, c.a}; }
// The factor is the share of the way to white: 0.5 lightened by 0.4 becomes 0.7. Alpha stays as it
// was.
ColorF LightenRgb(ColorF c, float factor) {
    return ColorF{c.r + (1 - c.r) * factor, c.g + (1 - c.g) * factor, c.b + (1 - c.b) * factor, c.a};
}

// Distance of two shades on the 0..255 scale.
float ShadeDistance(const ColorF& a, const ColorF& b) {
    const float dr = (a.r - b.r) * 255.0f;
    const float dg = (a.g - b.g) * 255.0f;
    const float db = (a.b - b.b) * 255.0f;
    // One channel that differs by a single 8-bit step gives a distance of 1. Alpha does not count.
    return std::sqrt(dr * dr + dg * dg + db * db);
}

class NoThemeSystem final : public ThemeSystem {
public:
    bool ReadSystemDarkMode() override { return false; }
    AccentSources ReadAccentSources() override { return {}; }
    bool IsFontFamilyInstalled(const std::wstring&) override { return false; }
};

ThemeSystem* g_themeSystem = nullptr;
// Whether "Segoe UI Variable Text" is installed, asked once per installed system reader.
std::optional<bool> g_variableTextInstalled;

}  // namespace

// The order of the arguments does not matter. The result runs from 1 for equal luminance to 21 for
// black and white (1.05 / 0.05); the added 0.05 also keeps the divisor above zero.
float ContrastRatio(const ColorF& first, const ColorF& second) {
    const float a = Luminance(first);
    const float b = Luminance(second);
    const float lighter = a > b ? a : b;
    const float darker = a > b ? b : a;
    return (lighter + 0.05f) / (darker + 0.05f);
}

AccentPalette DefaultAccentPalette() {
    AccentPalette palette;
    for (int i = 0; i < 7; ++i) palette[i] = ColorFromRgb(kDefaultAccent[i]);
    return palette;
}

// The base lands in index 3 with its alpha forced to 1. A channel of 0.5 gives 0.8, 0.7, 0.6, 0.5,
// 0.425, 0.3 and 0.175.
AccentPalette AccentPaletteFromColor(const ColorF& base) {
    const ColorF c{base.r, base.g, base.b, 1};
    return AccentPalette{LightenRgb(c, 0.6f), LightenRgb(c, 0.4f), LightenRgb(c, 0.2f), c,
                         ScaleRgb(c, 1 - 0.15f), ScaleRgb(c, 1 - 0.4f), ScaleRgb(c, 1 - 0.65f)};
}

AccentPalette AccentPaletteFrom(const AccentSources& sources) {
    // Seven shades of four bytes need 28. A shorter array is not read in part but falls through to
    // the next source.
    if (sources.accentPalette && sources.accentPalette->size() >= 28) {
        const std::vector<std::uint8_t>& bytes = *sources.accentPalette;
        AccentPalette palette;
        for (std::size_t i = 0; i < 7; ++i) {
            // The fourth byte of an entry is skipped and the alpha set to 1; an eighth entry is
            // never read.
            palette[i] = ColorF{bytes[4 * i] / 255.0f, bytes[4 * i + 1] / 255.0f, bytes[4 * i + 2] / 255.0f, 1};
        }
        return palette;
    }
    if (sources.accentColor) {
        const std::uint32_t v = *sources.accentColor;  // red in the low byte
        // 0xFFD47800 unpacks to red 0x00, green 0x78 and blue 0xD4; the top byte is dropped.
        return AccentPaletteFromColor(
            ColorF{(v & 0xFF) / 255.0f, ((v >> 8) & 0xFF) / 255.0f, ((v >> 16) & 0xFF) / 255.0f, 1});
    }
    // This value already has red above green above blue, so masking off the alpha byte is enough.
    if (sources.colorizationColor) return AccentPaletteFromColor(ColorFromRgb(*sources.colorizationColor & 0xFFFFFF));
    return DefaultAccentPalette();
}

std::optional<ColorF> TableColor(ColorId id, bool dark) {
    for (const TableRecord& record : kColorTable) {
        if (record.slot == static_cast<std::uint8_t>(id)) return ColorFromRgb(dark ? record.dark : record.light, record.alpha);
    }
    return std::nullopt;
}

Palette BuildPalette(bool dark, const AccentPalette& accent) {
    Palette p{};
    // Must run before the derived slots below: they read WindowBackground and PageBackground back
    // out of the palette.
    for (const TableRecord& record : kColorTable) p[record.slot] = ColorFromRgb(dark ? record.dark : record.light, record.alpha);
    auto at = [&](ColorId id) -> ColorF& { return p[static_cast<std::size_t>(id)]; };
    at(ColorId::Scrim) = dark ? ColorF{0, 0, 0, 0.5f} : ColorF{0, 0, 0, 0.3f};
    at(ColorId::Shadow) = dark ? ColorF{0, 0, 0, 0.4f} : ColorF{0.17f, 0.29f, 0.48f, 0.13f};

    ColorF a = accent[1];
    if (!dark) {
        const bool readable = ContrastRatio(kWhite, accent[3]) >= 4.5f || ContrastRatio(kBlack, accent[3]) >= 4.5f;
        a = readable ? accent[3] : accent[4];
    }
    const ColorF background = at(ColorId::WindowBackground);
    at(ColorId::Accent) = a;
    at(ColorId::AccentHover) = MixColor(a, background, 0.12f);
    at(ColorId::AccentPressed) = MixColor(a, background, 0.24f);
    at(ColorId::SelectedBackground) = MixColor(at(ColorId::PageBackground), a, dark ? 0.22f : 0.13f);

    // Takes the first shade from the accent towards the darkest on which white text reaches 4.5:1,
    // and the darkest when none does. The fixed palette stops at once: white on 0x0078D4 gives
    // about 4.53.
    ColorF fill = accent[6];
    for (int i = 3; i <= 6; ++i) {
        if (ContrastRatio(kWhite, accent[i]) >= 4.5f) {
            fill = accent[i];
            break;
        }
    }
    at(ColorId::AccentFill) = fill;
    // A dark build lightens the fill on hover and darkens it when pressed; a light build darkens
    // for both, more strongly when pressed. Alpha moves towards opaque by the same share, which
    // leaves an opaque fill at 1.
    if (dark) {
        const ColorF hover = LightenRgb(fill, 0.1f);
        const ColorF pressed = ScaleRgb(fill, 1 - 0.15f);
        at(ColorId::AccentFillHover) = ColorF{hover.r, hover.g, hover.b, fill.a + (1 - fill.a) * 0.1f};
        at(ColorId::AccentFillPressed) = ColorF{pressed.r, pressed.g, pressed.b, fill.a + (1 - fill.a) * 0.15f};
    } else {
        const ColorF hover = ScaleRgb(fill, 1 - 0.08f);
        const ColorF pressed = ScaleRgb(fill, 1 - 0.18f);
        at(ColorId::AccentFillHover) = ColorF{hover.r, hover.g, hover.b, fill.a + (1 - fill.a) * 0.08f};
        at(ColorId::AccentFillPressed) = ColorF{pressed.r, pressed.g, pressed.b, fill.a + (1 - fill.a) * 0.18f};
    }
    const float whiteContrast = ContrastRatio(kWhite, fill);
    // White wins as soon as it reaches 4.5, even where black contrasts a little more: on 0x0078D4
    // it is 4.53 against 4.64. Below 4.5 the higher contrast decides, with a tie going to white.
    at(ColorId::TextOnAccent) = (whiteContrast >= 4.5f || whiteContrast >= ContrastRatio(kBlack, fill)) ? kWhite : kBlack;
    return p;
}

void SetThemeSystem(ThemeSystem* system) {
    g_themeSystem = system;
    // Another reader may report other fonts, so the cached answer is dropped. The theme itself is
    // not re-read here; Init or Refresh does that.
    g_variableTextInstalled.reset();
}

ThemeSystem& CurrentThemeSystem() {
    static NoThemeSystem none;
    return g_themeSystem != nullptr ? *g_themeSystem : none;
}

Theme::Theme() : accent_(DefaultAccentPalette()) {}

Theme& Theme::Get() {
    static Theme theme;
    if (!theme.initialised_) {
        // Set before the work, so a call to Get from within the set-up returns the theme instead
        // of starting over.
        theme.initialised_ = true;
        theme.ReadSystem();
        theme.fontFamily_ = FontFamilyForLanguage();
        theme.Rebuild();
    }
    return theme;
}

void Theme::Init() {
    Theme& theme = Get();
    theme.mode_ = static_cast<ThemeMode>(app::GetSettings().theme);
    theme.ReadSystem();
    theme.fontFamily_ = FontFamilyForLanguage();
    theme.Rebuild();
    // Zero means not yet subscribed, which keeps a repeated Init from adding a second listener.
    if (theme.languageListenerId_ == 0) {
        const int id = app::SubscribeLanguage([] {
            Theme& t = Get();
            t.fontLanguage_ = app::CurrentLanguage();
            t.fontFamily_ = FontFamilyForLanguage();
        });
        // A returned id of 0 is stored as -1, so that it does not read as "not subscribed" next
        // time.
        theme.languageListenerId_ = id == 0 ? -1 : id;
    }
}

// Stores the inputs only; dark_ and palette_ stay stale until Rebuild runs.
void Theme::ReadSystem() {
    ThemeSystem& system = CurrentThemeSystem();
    systemDark_ = system.ReadSystemDarkMode();
    accent_ = AccentPaletteFrom(system.ReadAccentSources());
}

void Theme::Rebuild() {
    // The system flag counts only in System mode. It is kept in the other modes too, so a return
    // to System needs no new read.
    dark_ = mode_ == ThemeMode::Dark || (mode_ == ThemeMode::System && systemDark_);
    palette_ = BuildPalette(dark_, accent_);
}

// Notifies even when the mode is unchanged. The rebuild comes first because listeners may look up
// colours at once.
void Theme::SetMode(ThemeMode mode) {
    mode_ = mode;
    Rebuild();
    NotifyListeners();
}

void Theme::Refresh() {
    ThemeSystem& system = CurrentThemeSystem();
    const bool newDark = system.ReadSystemDarkMode();
    const AccentPalette newAccent = AccentPaletteFrom(system.ReadAccentSources());
    // With the dark flag unchanged, a shade has to move by at least 0.5 on the 0..255 scale, so
    // float noise does not cause a repaint while a single 8-bit step does.
    if (newDark == systemDark_) {
        const bool moved = ShadeDistance(newAccent[3], accent_[3]) >= 0.5f ||
                           ShadeDistance(newAccent[4], accent_[4]) >= 0.5f ||
                           ShadeDistance(newAccent[1], accent_[1]) >= 0.5f;
        if (!moved) {
            accent_ = newAccent;
            return;
        }
    }
    systemDark_ = newDark;
    accent_ = newAccent;
    Rebuild();
    NotifyListeners();
}

ColorF Theme::Color(ColorId id) const {
    const auto index = static_cast<std::size_t>(id);
    // With a backdrop the first four slots bypass the palette: the window background turns fully
    // transparent, caption and sidebar get alpha 0.45 and the page 0.55. A PNG render takes the
    // opaque table colours instead.
    if (backdropActive_ && !renderingToPng_ && index <= 3) {
        if (index == 0) return ColorF{0, 0, 0, 0};
        return ColorFromRgb(dark_ ? 0x161C26 : 0xEEF3F9, index == 3 ? 0.55f : 0.45f);
    }
    // Keeps an id beyond the last slot from reading past the array.
    if (index >= kColorSlotCount) return palette_[static_cast<std::size_t>(ColorId::TextPrimary)];
    return palette_[index];
}

// The numbers follow the order of TextStyle in text.h. Body (1), BodyStrong (2) and unknown values
// share the default of 14.
float Theme::FontSize(std::uint8_t style) {
    switch (style) {
        case 0: return 12;
        case 3: return 16;
        case 4: return 20;
        case 5: return 28;
        case 6: return 13;
        default: return 14;
    }
}

// Compares the language on each call, so the family is right even before Init has subscribed. The
// reference is to a member that a later language change overwrites; copy it to keep the old value.
const std::wstring& Theme::FontFamily() {
    std::wstring language = app::CurrentLanguage();
    if (language != fontLanguage_) {
        fontLanguage_ = std::move(language);
        fontFamily_ = FontFamilyForLanguage();
    }
    return fontFamily_;
}

// The whole code must match once lower-cased: "zh-CN" does, "ja-JP" does not. The four listed
// languages return before the installed-font query.
std::wstring Theme::FontFamilyForLanguage() {
    const std::wstring code = core::ToLowerInvariant(app::CurrentLanguage());
    if (code == L"zh-cn") return L"Microsoft YaHei UI";
    if (code == L"zh-tw") return L"Microsoft JhengHei UI";
    if (code == L"ja") return L"Yu Gothic UI";
    if (code == L"ko") return L"Malgun Gothic";
    if (!g_variableTextInstalled) {
        g_variableTextInstalled = CurrentThemeSystem().IsFontFamilyInstalled(L"Segoe UI Variable Text");
    }
    return *g_variableTextInstalled ? L"Segoe UI Variable Text" : L"Segoe UI";
}

// Ids start at 1, rise and are not reused, so a stale id cannot remove a later listener.
int Theme::Subscribe(std::function<void()> listener) {
    const int id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void Theme::Unsubscribe(int id) { listeners_.erase(id); }

void Theme::NotifyListeners() {
    // Ids, not callbacks, are copied: a listener that closes a window unsubscribes it, and the
    // closed window must not be called later in the same pass.
    std::vector<int> ids;
    // A listener added during the pass is not in this list and is first called by the next one.
    ids.reserve(listeners_.size());
    for (const auto& entry : listeners_) ids.push_back(entry.first);
    for (int id : ids) {
        auto it = listeners_.find(id);
        if (it == listeners_.end() || !it->second) continue;
        // The copy keeps the callable alive while it runs, even if the listener unsubscribes
        // itself and its map entry is erased.
        std::function<void()> callback = it->second;
        callback();
    }
}

}  // namespace velmora::ui
