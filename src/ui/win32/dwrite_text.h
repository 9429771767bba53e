#pragma once
// DirectWrite behind the toolkit's text services: one shared factory, text formats cached per
// spec, language and family, layouts for drawing, and the TextEngine that MeasureText uses.
#include <dwrite.h>
#include <wrl/client.h>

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
bool IsFontFamilyInstalled(const std::wstring& family);

class DWriteTextEngine final : public TextEngine {
public:
    std::optional<TextMetrics> Layout(std::wstring_view text, const TextSpec& spec, float maxWidth) override;
};

}  // namespace velmora::ui::win32
