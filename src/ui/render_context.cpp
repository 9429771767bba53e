#include "ui/render_context.h"

#include <algorithm>
#include <cmath>

#include "ui/theme.h"

namespace velmora::ui {

float SnapToPixel(float value, float scale) {
    if (scale <= 0) return value;
    return std::round(value * scale) / scale;  // std::round rounds halves away from zero
}

float LinePixelOffset(float width, float scale) {
    if (scale <= 0) return 0;
    const long pixels = std::lround(scale * width);
    return (pixels % 2 != 0) ? 0.5f / scale : 0.0f;
}

void PaintShadow(RenderContext& ctx, const RectF& rect, float radius, float spread) {
    ColorF color = Theme::Get().Color(ColorId::Shadow);
    color.a *= 0.16f;
    const float offset = 0.35f * spread;
    for (int n = 6; n >= 1; --n) {
        const float g = static_cast<float>(n) * spread / 6.0f;
        ctx.FillRect(RectF{rect.x - g, rect.y - g + offset, rect.width + 2 * g, rect.height + 2 * g}, color, radius + g);
    }
}

void PaintCheckBox(RenderContext& ctx, const RectF& box, CheckState state, bool enabled, float hover, bool pressed) {
    constexpr float radius = 6.0f;
    const Theme& theme = Theme::Get();
    if (state != CheckState::Unchecked) {
        ColorF fill = MixColor(theme.Color(ColorId::AccentFill), theme.Color(ColorId::AccentFillHover), hover);
        if (pressed) fill = theme.Color(ColorId::AccentFillPressed);
        if (!enabled) fill = theme.Color(ColorId::TextDisabled);
        ctx.FillRect(box, fill, radius);
        const float inset = 0.12f * box.width;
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
