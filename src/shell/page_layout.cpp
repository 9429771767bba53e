/*
 * Nests a scroll view, a padded stack and a spaced column, so the padding scrolls along with the
 * sections it surrounds.
 */
#include "shell/page_layout.h"

#include "ui/builders.h"

namespace velmora::shell {

ui::VStack* AddPageColumn(ui::Widget* page, ui::ScrollView*& scroll) {
    scroll = ui::Add<ui::ScrollView>(page);
    auto* content = scroll->SetContent<ui::VStack>();
    content->SetPadding(24);
    auto* column = ui::Add<ui::VStack>(content);
    column->SetSpacing(16);
    return column;
}

}  // namespace velmora::shell
