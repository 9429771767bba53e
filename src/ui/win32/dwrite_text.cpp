/*
 * Makes and keeps the DirectWrite objects that text needs, each built on the one before: factory,
 * text format, text layout. Drawing goes through DrawingLayout, which looks in a bounded cache of
 * recently used layouts and calls CreateTextLayout on a miss. Measuring calls CreateTextLayout
 * directly, so measured texts do not push drawing layouts out of that cache. A failure comes back
 * as null, false or nullopt and is not cached, so a later call tries again.
 */
#include "ui/win32/dwrite_text.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/language_manager.h"
#include "ui/theme.h"

namespace velmora::ui::win32 {

namespace {

std::map<TextFormatKey, ComPtr<IDWriteTextFormat>>& FormatCache() {
    static std::map<TextFormatKey, ComPtr<IDWriteTextFormat>> cache;
    return cache;
}

// Formats live as long as the process (the format cache is never emptied), so a format's address
// names its spec, language and family.
struct DrawingKey {
    IDWriteTextFormat* format = nullptr;
    std::uint32_t width = 0;   // the float's bits: only the very same box reuses a layout
    std::uint32_t height = 0;
    std::wstring text;
    bool operator==(const DrawingKey&) const = default;
};

// Hashes the same four fields that the defaulted comparison reads, so equal keys get equal hashes.
struct DrawingKeyHash {
    std::size_t operator()(const DrawingKey& key) const {
        std::size_t h = std::hash<std::wstring>{}(key.text);
        h ^= std::hash<const void*>{}(key.format) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= (static_cast<std::size_t>(key.width) << 32 | key.height) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

// Comparing bits makes equality exact: 0.0f and -0.0f count as different boxes, and a NaN matches
// itself.
std::uint32_t FloatBits(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// A least-recently-used cache: the list holds the entries in order of use, and the map finds a
// list node by key. Both must hold the same keys, so every insertion and eviction touches the two
// under the mutex.
class DrawingLayouts {
public:
    ComPtr<IDWriteTextLayout> Get(std::wstring_view text, const TextSpec& spec, float maxWidth, float maxHeight) {
        // Needed before the lookup because the format's address is part of the key.
        IDWriteTextFormat* format = TextFormatFor(spec);
        if (format == nullptr) return nullptr;
        if (text.size() > kDrawingLayoutLongest) return CreateTextLayout(text, spec, maxWidth, maxHeight);
        DrawingKey key{format, FloatBits(maxWidth), FloatBits(maxHeight), std::wstring(text)};
        // Held while a missing layout is made too, so two callers cannot both insert the same key.
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            // Splicing relinks the node without copying it, so the iterator stored in the index
            // stays valid.
            order_.splice(order_.begin(), order_, it->second);  // now the newest
            return it->second->second;
        }
        ComPtr<IDWriteTextLayout> layout = CreateTextLayout(text, spec, maxWidth, maxHeight);
        if (!layout) return nullptr;
        // The list takes a copy of the key first; the next line moves the original into the index
        // and leaves it empty.
        order_.emplace_front(key, layout);
        index_.emplace(std::move(key), order_.begin());
        if (order_.size() > kDrawingLayoutCapacity) {
            // The index entry goes first, because the key used to find it lives in the list node
            // that is popped next.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return layout;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return order_.size();
    }

private:
    using Entry = std::pair<DrawingKey, ComPtr<IDWriteTextLayout>>;
    std::mutex mutex_;
    std::list<Entry> order_;  // newest first
    std::unordered_map<DrawingKey, std::list<Entry>::iterator, DrawingKeyHash> index_;
};

DrawingLayouts& DrawingLayoutCache() {
    static DrawingLayouts cache;
    return cache;
}

}  // namespace

ComPtr<IDWriteTextLayout> DrawingLayout(std::wstring_view text, const TextSpec& spec, float maxWidth, float maxHeight) {
    return DrawingLayoutCache().Get(text, spec, maxWidth, maxHeight);
}

std::size_t DrawingLayoutCount() { return DrawingLayoutCache().Count(); }

IDWriteFactory* DWriteFactory() {
    static ComPtr<IDWriteFactory> factory;
    if (!factory) {
        DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                            reinterpret_cast<IUnknown**>(factory.ReleaseAndGetAddressOf()));
    }
    return factory.Get();
}

// Returns a borrowed pointer that the cache keeps alive; callers must not release it. On a hit the
// format comes back as first set up, so whatever is set below from the spec has to be told apart
// by the key.
IDWriteTextFormat* TextFormatFor(const TextSpec& spec) {
    TextFormatKey key = FormatKeyFor(spec);
    auto& cache = FormatCache();
    if (auto it = cache.find(key); it != cache.end()) return it->second.Get();
    IDWriteFactory* factory = DWriteFactory();
    if (factory == nullptr) return nullptr;
    ComPtr<IDWriteTextFormat> format;
    const auto weight = static_cast<DWRITE_FONT_WEIGHT>(FontWeightOf(spec.style));
    if (FAILED(factory->CreateTextFormat(key.family.c_str(), nullptr, weight, DWRITE_FONT_STYLE_NORMAL,
                                         DWRITE_FONT_STRETCH_NORMAL, Theme::FontSize(static_cast<std::uint8_t>(spec.style)),
                                         key.language.c_str(), &format))) {
        return nullptr;
    }
    format->SetWordWrapping(spec.wrap ? DWRITE_WORD_WRAPPING_WRAP : DWRITE_WORD_WRAPPING_NO_WRAP);
    static const DWRITE_TEXT_ALIGNMENT kAlign[] = {DWRITE_TEXT_ALIGNMENT_LEADING, DWRITE_TEXT_ALIGNMENT_CENTER,
                                                   DWRITE_TEXT_ALIGNMENT_TRAILING};
    static const DWRITE_PARAGRAPH_ALIGNMENT kParagraph[] = {
        DWRITE_PARAGRAPH_ALIGNMENT_NEAR, DWRITE_PARAGRAPH_ALIGNMENT_CENTER, DWRITE_PARAGRAPH_ALIGNMENT_FAR};
    // Alignment values above 2 are read as 2, which keeps the index inside the three-entry tables:
    // 3 gives trailing here and far below.
    format->SetTextAlignment(kAlign[std::min<int>(spec.halign, 2)]);
    format->SetParagraphAlignment(kParagraph[std::min<int>(spec.valign, 2)]);
    if (spec.ellipsis) {
        ComPtr<IDWriteInlineObject> sign;
        // Without a sign the format is still cached and used, only with no ellipsis.
        if (SUCCEEDED(factory->CreateEllipsisTrimmingSign(format.Get(), &sign))) {
            DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
            format->SetTrimming(&trimming, sign.Get());
        }
    }
    // Taken before the move, which leaves `format` empty.
    IDWriteTextFormat* raw = format.Get();
    cache.emplace(std::move(key), std::move(format));
    return raw;
}

ComPtr<IDWriteTextLayout> CreateTextLayout(std::wstring_view text, const TextSpec& spec, float maxWidth,
                                           float maxHeight) {
    IDWriteTextFormat* format = TextFormatFor(spec);
    IDWriteFactory* factory = DWriteFactory();
    if (format == nullptr || factory == nullptr) return nullptr;
    // May differ in length from `text`, so both the pointer and the size passed on come from this
    // string.
    const std::wstring laidOut = TextForLayout(text, spec);
    ComPtr<IDWriteTextLayout> layout;
    // Negative box sides become 0, since DirectWrite refuses them.
    if (FAILED(factory->CreateTextLayout(laidOut.data(), static_cast<UINT32>(laidOut.size()), format,
                                         std::max(maxWidth, 0.0f), std::max(maxHeight, 0.0f), &layout))) {
        return nullptr;
    }
    return layout;
}

bool IsFontFamilyInstalled(const std::wstring& family) {
    IDWriteFactory* factory = DWriteFactory();
    if (factory == nullptr) return false;
    ComPtr<IDWriteFontCollection> fonts;
    if (FAILED(factory->GetSystemFontCollection(&fonts, FALSE)) || !fonts) return false;
    UINT32 index = 0;
    BOOL exists = FALSE;
    // An unknown family is not an error: the call succeeds and clears `exists`, so both have to be
    // tested.
    return SUCCEEDED(fonts->FindFamilyName(family.c_str(), &index, &exists)) && exists;
}

std::optional<TextMetrics> DWriteTextEngine::Layout(std::wstring_view text, const TextSpec& spec, float maxWidth) {
    // The huge height leaves the width as the only limit, so the measured height is what the text
    // needs.
    ComPtr<IDWriteTextLayout> layout = CreateTextLayout(text, spec, maxWidth, 1e30f);
    DWRITE_TEXT_METRICS metrics{};
    if (!layout || FAILED(layout->GetMetrics(&metrics))) return std::nullopt;
    return TextMetrics{metrics.width, metrics.widthIncludingTrailingWhitespace, metrics.height};
}

}  // namespace velmora::ui::win32
