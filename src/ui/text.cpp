/*
 * Turns text styles into fonts and measures text through a replaceable engine, with a cache in
 * front of it. MeasureText reduces the spec to what it measures by, builds a key that also holds
 * the theme's font family and the language, and asks the engine only on a miss. A change of theme
 * font or language thus leads to new keys, while a change of engine needs the clearing in
 * SetTextEngine. Separately, TextForLayout prepares Korean text so that wrapped lines break at
 * blanks. The engine pointer and the cache are shared without a lock.
 */
#include "ui/text.h"

#include <cmath>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "core/language_manager.h"
#include "ui/theme.h"

namespace velmora::ui {

namespace {

constexpr float kNoLimit = 1e30f;
constexpr wchar_t kWordJoiner = 0x2060;

TextEngine* g_engine = nullptr;

std::unordered_map<std::wstring, SizeF>& MeasureCache() {
    static std::unordered_map<std::wstring, SizeF> cache;
    return cache;
}

bool IsBlank(wchar_t ch) { return ch == L'\t' || ch == L'\n' || ch == L'\r' || ch == L' ' || ch == 0x3000; }

std::wstring MeasureKey(std::wstring_view text, const TextSpec& spec, float maxWidth) {
    std::uint32_t bits = 0;
    // The width enters the key as its exact bits, which avoids any loss from printing a float in
    // decimal.
    std::memcpy(&bits, &maxWidth, sizeof bits);
    std::wstring key;
    key.reserve(text.size() + 48);
    key.append(text);
    key.push_back(0x1F);
    key.push_back(static_cast<wchar_t>(L'A' + static_cast<int>(spec.style)));
    key.push_back(spec.wrap ? L'W' : L'S');
    key.append(std::to_wstring(bits));
    key.push_back(0x1F);
    key.append(Theme::Get().FontFamily());
    key.push_back(0x1F);
    key.append(app::CurrentLanguage());
    return key;
}

}  // namespace

// A keyed text is looked up at each call, so it follows the language; the literal serves only when
// there is no key.
std::wstring UiText::Resolve() const { return key.empty() ? literal : app::Tr(key); }

int FontWeightOf(TextStyle style) {
    switch (style) {
        case TextStyle::Caption:
        case TextStyle::Body:
        case TextStyle::Monospace: return 400;
        default: return 600;
    }
}

const std::wstring& MonospaceFamily() {
    // Probed once and then kept, so a font installed while the program runs is not noticed.
    static const std::wstring family =
        CurrentThemeSystem().IsFontFamilyInstalled(L"Cascadia Mono") ? L"Cascadia Mono" : L"Consolas";
    return family;
}

std::wstring FontFamilyOf(TextStyle style) {
    return style == TextStyle::Monospace ? MonospaceFamily() : Theme::Get().FontFamily();
}

bool TextFormatKey::operator<(const TextFormatKey& o) const {
    // Both tuples must list the same fields in the same order, or this is no valid ordering for a
    // sorted container.
    return std::tie(spec.style, family, language, spec.wrap, spec.ellipsis, spec.halign, spec.valign) <
           std::tie(o.spec.style, o.family, o.language, o.spec.wrap, o.spec.ellipsis, o.spec.halign, o.spec.valign);
}

TextFormatKey FormatKeyFor(const TextSpec& spec) {
    std::wstring family = FontFamilyOf(spec.style);
    return TextFormatKey{spec, app::CurrentLanguage(), std::move(family)};
}

void SetTextEngine(TextEngine* engine) {
    g_engine = engine;
    MeasureCache().clear();
}

TextEngine* CurrentTextEngine() { return g_engine; }

SizeF MeasureText(std::wstring_view text, const TextSpec& spec, float maxWidth) {
    if (text.empty()) {
        // An empty text still takes up a line's height. The probe is not empty, so this recurses
        // just once.
        const SizeF probe = MeasureText(L"Ag", spec, maxWidth);
        return SizeF{0, probe.height};
    }
    // Alignment and ellipsis stay at their defaults, so specs that differ only in those share one
    // cache entry.
    TextSpec measuring;
    measuring.style = spec.style;
    measuring.wrap = spec.wrap;
    if (!(maxWidth < kNoLimit)) maxWidth = kNoLimit;  // NaN included

    std::wstring key = MeasureKey(text, measuring, maxWidth);
    auto& cache = MeasureCache();
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    SizeF size;
    if (g_engine != nullptr) {
        if (std::optional<TextMetrics> metrics = g_engine->Layout(text, measuring, maxWidth)) {
            // Wrapped text is never reported wider than the limit before rounding up; a single
            // line also counts its trailing blanks. A width of 40.2 becomes 41, so the text is not
            // cut by a fraction.
            const float width = measuring.wrap ? std::min(maxWidth, metrics->width)
                                               : metrics->widthIncludingTrailingWhitespace;
            size = SizeF{std::ceil(width), std::ceil(metrics->height)};
        }
    }
    // Drops everything at the limit instead of tracking age, so the cache cannot grow beyond it.
    if (cache.size() >= kMeasureCacheLimit) cache.clear();
    cache.emplace(std::move(key), size);
    return size;
}

std::size_t MeasureCacheSize() { return MeasureCache().size(); }

bool IsHangul(wchar_t ch) {
    return (ch >= 0x1100 && ch <= 0x11FF) || (ch >= 0x3130 && ch <= 0x318F) || (ch >= 0xA960 && ch <= 0xA97F) ||
           (ch >= 0xAC00 && ch <= 0xD7FF);
}

bool ContainsHangul(std::wstring_view text) {
    for (wchar_t ch : text) {
        if (IsHangul(ch)) return true;
    }
    return false;
}

std::wstring InsertKoreanWordJoiners(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0) {
            const wchar_t prev = text[i - 1];
            const wchar_t ch = text[i];
            // A joiner forbids a line break at its place. For two syllables, a blank and a third,
            // one joiner goes between the first two and none beside the blank. Existing joiners
            // are left alone, so a second run adds nothing.
            if (!IsBlank(prev) && !IsBlank(ch) && prev != kWordJoiner && ch != kWordJoiner &&
                (IsHangul(prev) || IsHangul(ch))) {
                out.push_back(kWordJoiner);
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::wstring TextForLayout(std::wstring_view text, const TextSpec& spec) {
    // Text on a single line needs no joiners. Where they are added the result is longer, so its
    // character positions no longer match those of the input.
    if (spec.wrap && app::CurrentLanguage() == L"ko" && ContainsHangul(text)) return InsertKoreanWordJoiners(text);
    return std::wstring(text);
}

}  // namespace velmora::ui
