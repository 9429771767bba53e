/*
 * Paints a square icon centred in its bounds, looking up theme colour and enabled state at each
 * paint rather than storing them.
 */
#include "shell/icon_view.h"

#include "ui/render_context.h"

namespace velmora::pages {

void IconView::Paint(ui::RenderContext& ctx) {
    const ui::ColorId slot = IsEnabledInTree() ? colour : ui::ColorId::TextDisabled;
    ctx.Icon(icon,
             ui::RectF{bounds.x + (bounds.width - size) / 2, bounds.y + (bounds.height - size) / 2, size, size},
             ui::Theme::Get().Color(slot));
}

}  // namespace velmora::pages
