/*
 * Supplies the drawing parts that need no backend: pixel arithmetic, fallbacks for the batch and
 * surface calls, and the shared painters for shadows and check boxes. With the fallbacks a batch
 * becomes a loop over the single-shape call and a surface request is declined, so a backend may
 * leave both out. The painters read their colours from the current Theme at each call and keep
 * nothing between calls.
 */
#include "ui/render_context.h"

#include <algorithm>
#include <cmath>

#include "ui/theme.h"

namespace velmora::ui {

float SnapToPixel(float value, float scale) {
    // At scale 1.5, 10.3 becomes 15.45 device pixels, which rounds to 15 and returns 10.
    if (scale <= 0) return value;
    return std::round(value * scale) / scale;  // std::round rounds halves away from zero
}

float LinePixelOffset(float width, float scale) {
    if (scale <= 0) return 0;
    // At scale 1.25 a width of 1 rounds to 1 pixel, which is odd, so the offset is 0.5 / 1.25 =
    // 0.4; at scale 2 it is 2 pixels and the offset 0.
    const long pixels = std::lround(scale * width);
    return (pixels % 2 != 0) ? 0.5f / scale : 0.0f;
}

void RenderContext::FillRects(std::span<const RectF> rects, const ColorF& color, float radius) {
    for (const RectF& rect : rects) FillRect(rect, color, radius);
}

void RenderContext::StrokeRects(std::span<const RectF> rects, const ColorF& color, float width, float radius) {
    for (const RectF& rect : rects) StrokeRect(rect, color, width, radius);
}

void RenderContext::Icons(IconId id, std::span<const RectF> rects, const ColorF& color) {
    for (const RectF& rect : rects) Icon(id, rect, color);
}

std::unique_ptr<RetainedSurface> RenderContext::CreateSurface(SizeF) { return nullptr; }
bool RenderContext::CanDraw(const RetainedSurface&) const { return false; }
bool RenderContext::ScrollSurface(RetainedSurface&, float) { return false; }
std::unique_ptr<RenderContext> RenderContext::DrawInto(RetainedSurface&, PointF, const RectF&) { return nullptr; }
void RenderContext::DrawSurface(RetainedSurface&, PointF) {}

void PaintShadow(RenderContext& ctx, const RectF& rect, float radius, float spread) {
    ColorF color = Theme::Get().Color(ColorId::Shadow);
    color.a *= 0.16f;
    const float offset = 0.35f * spread;
    // Runs from the widest layer to the narrowest; they overlap, so the shade deepens towards the
    // rectangle. A spread of 12 gives g = 12, 10, ... 2 and an offset of 4.2.
    for (int n = 6; n >= 1; --n) {
        const float g = static_cast<float>(n) * spread / 6.0f;
        ctx.FillRect(RectF{rect.x - g, rect.y - g + offset, rect.width + 2 * g, rect.height + 2 * g}, color, radius + g);
    }
}

namespace {
constexpr float kCheckBoxRadius = 6.0f;
}  // namespace

void PaintRestingCheckBoxes(RenderContext& ctx, std::span<const RectF> boxes) {
    if (boxes.empty()) return;
    const Theme& theme = Theme::Get();
    // The same mix as in PaintCheckBox with hover 0; change both together, or a box would look
    // different once it is drawn singly.
    ctx.FillRects(boxes, MixColor(theme.Color(ColorId::ControlFill), theme.Color(ColorId::ControlFillHover), 0.0f),
                  kCheckBoxRadius);
    ctx.StrokeRects(boxes, theme.Color(ColorId::ControlBorderStrong), 1.0f, kCheckBoxRadius);
}

void PaintCheckBox(RenderContext& ctx, const RectF& box, CheckState state, bool enabled, float hover, bool pressed) {
    constexpr float radius = kCheckBoxRadius;
    const Theme& theme = Theme::Get();
    if (state != CheckState::Unchecked) {
        ColorF fill = MixColor(theme.Color(ColorId::AccentFill), theme.Color(ColorId::AccentFillHover), hover);
        // Later tests win: pressed replaces the hover mix, and disabled replaces both.
        if (pressed) fill = theme.Color(ColorId::AccentFillPressed);
        if (!enabled) fill = theme.Color(ColorId::TextDisabled);
        ctx.FillRect(box, fill, radius);
        const float inset = 0.12f * box.width;
        // The inset comes from the width alone, so a box much wider than high would get a negative
        // glyph height without the clamp.
        const RectF glyph{box.x + inset, box.y + inset, std::max(box.width - 2 * inset, 0.0f),
                          std::max(box.height - 2 * inset, 0.0f)};
        const IconId icon = state == CheckState::Checked ? IconId::Check : IconId::Dash;
        ctx.Icon(icon, glyph, theme.Color(enabled ? ColorId::TextOnAccent : ColorId::ControlFillDisabled));
        return;
    }
    ColorF fill = MixColor(theme.Color(ColorId::ControlFill), theme.Color(ColorId::ControlFillHover), hover);
    if (pressed) fill = theme.Color(ColorId::ControlFillPressed);
    if (!enabled) fill = theme.Color(ColorId::ControlFillDisabled);
    ctx.FillRect(box, fill, radius);
    ctx.StrokeRect(box, theme.Color(enabled ? ColorId::ControlBorderStrong : ColorId::TextDisabled), 1.0f, radius);
}

}  // namespace velmora::ui
