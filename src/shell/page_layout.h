#pragma once
// The one pattern every page is built in: a scroll view filling the page, its content padded by
// 24 on every side, holding one column with 16 DIPs between its sections.
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/stack.h"

namespace velmora::shell {

// Adds the scroll view to the page (remembered in `scroll`) and answers the column.
ui::VStack* AddPageColumn(ui::Widget* page, ui::ScrollView*& scroll);

}  // namespace velmora::shell
