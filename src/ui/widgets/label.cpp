/*
 * Draws a text widget and a tinted pill whose colours, and fallback word, follow a risk level.
 * Setters that can change the measured size request a layout pass, while those that touch only
 * colour or horizontal alignment just repaint. The pill is measured and painted by free functions
 * that share one text spec, and Badge merely feeds them its resolved text and bounds.
 */
#include "ui/widgets/label.h"

#include <algorithm>
#include <cmath>

#include "core/language_manager.h"
#include "ui/builders.h"

namespace velmora::ui {

Label::Label(UiText text, TextStyle style, ColorId color)
    : text_(std::move(text)), spec_{style, 0, 1, false, true}, color_(color) {}

// Unwrapped text reports its natural width even when that exceeds what is available; the cut
// happens at paint time, against the bounds.
SizeF Label::Measure(float availableWidth) {
    return MeasureText(text_.Resolve(), spec_, spec_.wrap ? availableWidth : kUnbounded);
}

void Label::Paint(RenderContext& ctx) {
    const ColorId slot = IsEnabledInTree() ? color_ : ColorId::TextDisabled;
    ctx.Text(text_.Resolve(), bounds, spec_, Theme::Get().Color(slot));
}

std::wstring Label::TooltipText() {
    if (spec_.wrap || !spec_.ellipsis) return {};
    std::wstring text = text_.Resolve();
    const SizeF full = MeasureText(text, spec_, kUnbounded);
    // The half-unit slack absorbs rounding in layout: in bounds 100 wide, a text of 100.4 gets no
    // tooltip and one of 100.6 does.
    return full.width > bounds.width + 0.5f ? text : std::wstring{};
}

void Label::SetText(UiText value) {
    if (value == text_) return;
    text_ = std::move(value);
    RequestLayout();
}

void Label::SetColor(ColorId value) {
    color_ = value;
    Invalidate();
}

void Label::SetWrap() {
    spec_.wrap = true;
    spec_.valign = 0;
    RequestLayout();
}

void Label::AlignEnd() {
    spec_.halign = 2;
    Invalidate();
}

void Label::AlignCentre() {
    spec_.halign = 1;
    Invalidate();
}

const char* RiskLevelKey(RiskLevel level) {
    switch (level) {
        case RiskLevel::Low: return "ui.risk.low";
        case RiskLevel::Medium: return "ui.risk.medium";
        case RiskLevel::High: return "ui.risk.high";
        case RiskLevel::Locked: return "ui.risk.locked";
        default: return "ui.risk.none";
    }
}

// Unknown levels fall to the None colour, matching the fallback in RiskLevelKey, so word and
// colour agree.
ColorId RiskColor(RiskLevel level) {
    switch (level) {
        case RiskLevel::Low: return ColorId::RiskLow;
        case RiskLevel::Medium: return ColorId::RiskMedium;
        case RiskLevel::High: return ColorId::RiskHigh;
        case RiskLevel::Locked: return ColorId::RiskLocked;
        default: return ColorId::RiskNone;
    }
}

namespace {

constexpr TextSpec kBadgeSpec{TextStyle::Caption, 0, 1, false, true};
constexpr float kBadgeHeight = 22;

}  // namespace

SizeF MeasureBadge(const std::wstring& text) {
    return SizeF{MeasureText(text, kBadgeSpec, kUnbounded).width + 32, kBadgeHeight};
}

RectF PaintBadge(RenderContext& ctx, const RectF& rect, RiskLevel level, const std::wstring& text, int align) {
    const Theme& theme = Theme::Get();
    // A 50-wide text gives a pill of 82. In a rect at x 10 and 200 wide it starts at 10, 69 or 128
    // for align 0, 1 or 2.
    const float width = std::min(rect.width, MeasureBadge(text).width);
    float left = rect.x;
    if (align == 1) left = rect.x + (rect.width - width) / 2;
    if (align == 2) left = rect.x + rect.width - width;
    left = std::round(left);
    const float top = std::round(rect.y + (rect.height - kBadgeHeight) / 2);
    const ColorF risk = theme.Color(RiskColor(level));
    ColorF tint = risk;
    tint.a = theme.Dark() ? 0.22f : 0.13f;
    const RectF pill{left, top, width, kBadgeHeight};
    ctx.FillRect(pill, tint, 11);
    ctx.FillEllipse(PointF{left + 12, top + 11}, 4, 4, risk);
    // The text starts 22 in, clear of the dot, and ends 8 before the edge; the floor at 0 covers
    // pills narrower than 30.
    ctx.Text(text, RectF{left + 22, top, std::max(width - 30, 0.0f), kBadgeHeight}, kBadgeSpec,
             theme.Color(ColorId::TextPrimary));
    return pill;
}

Badge::Badge(RiskLevel level, UiText text) : level_(level), text_(std::move(text)) {}

std::wstring Badge::ResolvedText() const {
    // A key wins over a literal; the level's word is used only when both are empty.
    if (!text_.key.empty()) return app::Tr(text_.key);
    if (text_.literal.empty()) return app::Tr(RiskLevelKey(level_));
    return text_.literal;
}

SizeF Badge::Measure(float /*availableWidth*/) { return MeasureBadge(ResolvedText()); }

void Badge::Paint(RenderContext& ctx) { PaintBadge(ctx, bounds, level_, ResolvedText(), 0); }

void Badge::SetText(UiText value) {
    text_ = std::move(value);
    RequestLayout();
}

void Badge::SetLevel(RiskLevel value) {
    // The new level's word may have another width, so a repaint alone would not do.
    level_ = value;
    RequestLayout();
}

}  // namespace velmora::ui
