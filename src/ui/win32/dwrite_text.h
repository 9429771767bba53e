#pragma once
// DirectWrite behind the toolkit's text services: one shared factory, text formats cached per
// spec, language and family, layouts for drawing, and the TextEngine that MeasureText uses.
#include <dwrite.h>
#include <wrl/client.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "ui/text.h"

namespace velmora::ui::win32 {

using Microsoft::WRL::ComPtr;

// The shared factory; null while it cannot be created (tried again on the next call).
IDWriteFactory* DWriteFactory();
// Cached (owned by the cache) or null.
IDWriteTextFormat* TextFormatFor(const TextSpec& spec);
// A new layout of the text (with Korean word joiners where they apply), or null.
ComPtr<IDWriteTextLayout> CreateTextLayout(std::wstring_view text, const TextSpec& spec, float maxWidth,
                                           float maxHeight);
// The layout to draw the text with, kept across frames: a window repaints the same texts every
// frame, and DirectWrite analyses a layout's text on its first draw, which was most of a text's
// cost. The newest kDrawingLayoutCapacity layouts are kept (UI thread; guarded all the same); a
// text longer than kDrawingLayoutLongest is laid out anew each time.
inline constexpr std::size_t kDrawingLayoutCapacity = 1024;
inline constexpr std::size_t kDrawingLayoutLongest = 2048;
ComPtr<IDWriteTextLayout> DrawingLayout(std::wstring_view text, const TextSpec& spec, float maxWidth, float maxHeight);
[[nodiscard]] std::size_t DrawingLayoutCount();
bool IsFontFamilyInstalled(const std::wstring& family);

class DWriteTextEngine final : public TextEngine {
public:
    std::optional<TextMetrics> Layout(std::wstring_view text, const TextSpec& spec, float maxWidth) override;
};

}  // namespace velmora::ui::win32
