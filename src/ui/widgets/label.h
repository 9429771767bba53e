#pragma once
// Static text, and the small risk pill that tells how safe a found item is to recover. Texts
// are resolved when measured or painted, so a language switch needs only a layout pass.
#include <cstdint>
#include <string>

#include "ui/render_context.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/widget.h"

namespace velmora::ui {

// One line cut with an ellipsis by default (the whole text is then its tooltip), or wrapped.
class Label : public Widget {
public:
    explicit Label(UiText text, TextStyle style = TextStyle::Body, ColorId color = ColorId::TextPrimary);

    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;
    std::wstring TooltipText() override;

    void SetText(UiText value);
    void SetColor(ColorId value);
    // Wraps at the width it is given and aligns to the top.
    void SetWrap();
    void AlignEnd();
    void AlignCentre();
    [[nodiscard]] const UiText& Text() const { return text_; }
    [[nodiscard]] const TextSpec& Spec() const { return spec_; }
    [[nodiscard]] ColorId Color() const { return color_; }

private:
    UiText text_;
    TextSpec spec_;
    ColorId color_;
};

enum class RiskLevel : std::uint8_t { None = 0, Low = 1, Medium = 2, High = 3, Locked = 4 };

// "ui.risk.none" for levels outside 0..4.
[[nodiscard]] const char* RiskLevelKey(RiskLevel level);
[[nodiscard]] ColorId RiskColor(RiskLevel level);
// The pill's size for a text: text width + 32 by 22.
[[nodiscard]] SizeF MeasureBadge(const std::wstring& text);
// Paints the pill inside `rect` (align 0 start, 1 centre, 2 end) and answers where it went.
RectF PaintBadge(RenderContext& ctx, const RectF& rect, RiskLevel level, const std::wstring& text, int align);

class Badge : public Widget {
public:
    // An empty text shows the level's own word, translated anew on every paint.
    explicit Badge(RiskLevel level, UiText text = {});

    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;

    void SetText(UiText value);
    void SetLevel(RiskLevel value);
    [[nodiscard]] std::wstring ResolvedText() const;
    [[nodiscard]] RiskLevel Level() const { return level_; }

private:
    RiskLevel level_;
    UiText text_;
};

}  // namespace velmora::ui
