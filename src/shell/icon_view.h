#pragma once
// One icon glyph of a given size and colour, as a widget; painted in the disabled colour while it
// or an ancestor is disabled. Shared by the shell's and the pages' cards.
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widget.h"

namespace velmora::pages {

class IconView : public ui::Widget {
public:
    IconView(ui::IconId icon, float size, ui::ColorId colour) : icon(icon), size(size), colour(colour) {}

    ui::SizeF Measure(float /*availableWidth*/) override { return {size, size}; }
    void Paint(ui::RenderContext& ctx) override;

    ui::IconId icon;
    float size;
    ui::ColorId colour;
};

}  // namespace velmora::pages
