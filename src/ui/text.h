#pragma once
// Every text a widget shows: UiText (a language key translated when measured or painted, or a
// literal), TextSpec (how a run is laid out) and MeasureText, the one measuring function of
// layout code. Measuring goes through a TextEngine (DirectWrite on Windows, a fixed-advance
// measurer in tests) behind a cache. UI thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/geometry.h"

namespace velmora::ui {

class UiText {
public:
    UiText() = default;
    UiText(const char* key) : key(key != nullptr ? key : "") {}  // NOLINT: keys read naturally
    UiText(std::string key) : key(std::move(key)) {}            // NOLINT
    UiText(std::wstring literal) : literal(std::move(literal)) {}  // NOLINT
    UiText(const wchar_t* literal) : literal(literal != nullptr ? literal : L"") {}  // NOLINT
    UiText(const UiText&) = default;
    UiText(UiText&&) noexcept = default;
    UiText& operator=(const UiText&) = default;
    UiText& operator=(UiText&&) noexcept = default;

    // The translation of the key when there is one, else the literal.
    [[nodiscard]] std::wstring Resolve() const;
    friend bool operator==(const UiText&, const UiText&) = default;

    std::string key;
    std::wstring literal;
};

enum class TextStyle : std::uint8_t { Caption = 0, Body, BodyStrong, Subtitle, Title, Display, Monospace };

struct TextSpec {
    TextStyle style = TextStyle::Body;
    std::uint8_t halign = 0;  // 0 leading, 1 centre, 2 trailing
    std::uint8_t valign = 0;  // 0 top, 1 centre, 2 bottom
    bool wrap = false;
    bool ellipsis = false;
    friend bool operator==(const TextSpec&, const TextSpec&) = default;
};

// 400 for Caption, Body and Monospace, 600 for the others (unknown styles included).
[[nodiscard]] int FontWeightOf(TextStyle style);
// "Cascadia Mono" when installed, else "Consolas"; decided once per process.
[[nodiscard]] const std::wstring& MonospaceFamily();
// The family of a style: the monospace one for Monospace, the theme's UI family otherwise.
[[nodiscard]] std::wstring FontFamilyOf(TextStyle style);

// The key of a cached text format; ordered by style, family, language, wrap, ellipsis, halign,
// valign.
struct TextFormatKey {
    TextSpec spec;
    std::wstring language;
    std::wstring family;
    [[nodiscard]] bool operator<(const TextFormatKey& other) const;
};
[[nodiscard]] TextFormatKey FormatKeyFor(const TextSpec& spec);

// Raw layout metrics as a text engine reports them.
struct TextMetrics {
    float width = 0;
    float widthIncludingTrailingWhitespace = 0;
    float height = 0;
};

class TextEngine {
public:
    virtual ~TextEngine() = default;
    // Lays the text out (leading, top, no ellipsis) with the spec's style and wrap flag in at
    // most `maxWidth`; nothing when no layout can be made.
    virtual std::optional<TextMetrics> Layout(std::wstring_view text, const TextSpec& spec, float maxWidth) = 0;
};
// Installs the engine (not owned) and empties the measure cache; null: every text measures 0x0.
void SetTextEngine(TextEngine* engine);
[[nodiscard]] TextEngine* CurrentTextEngine();

// Whole DIPs. An empty text has width 0 and the height of "Ag"; a non-wrapping measure counts
// trailing blanks; a wrapping one never exceeds maxWidth. Pass a huge value for no limit.
[[nodiscard]] SizeF MeasureText(std::wstring_view text, const TextSpec& spec, float maxWidth);
[[nodiscard]] std::size_t MeasureCacheSize();
inline constexpr std::size_t kMeasureCacheLimit = 4096;

[[nodiscard]] bool IsHangul(wchar_t ch);
[[nodiscard]] bool ContainsHangul(std::wstring_view text);
// Korean breaks at spaces, not between syllables: U+2060 between two non-blank characters of
// which one is Hangul.
[[nodiscard]] std::wstring InsertKoreanWordJoiners(std::wstring_view text);
// The text that is actually laid out: with word joiners for wrapped Korean text.
[[nodiscard]] std::wstring TextForLayout(std::wstring_view text, const TextSpec& spec);

}  // namespace velmora::ui
