#include "support/ui/probe_widget.h"

#include "ui/render_context.h"

namespace velmora::test {

// Paints its bounds in slot 4 so that tests see which widgets were painted, in which order.
void ProbeWidget::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, ui::ColorF{0, 0, 0, 1}, 0);
    if (log != nullptr) log->push_back(name + ":paint");
}

}  // namespace velmora::test
