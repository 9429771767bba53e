#pragma once
// The marks of a widget that lists items (a table's rows, a bar's segments): the item under the
// pointer and the selected one, each an index, -1 for none.
#include <functional>

#include "ui/widget.h"

namespace velmora::ui {

// Moves the widget's hover mark to `index` and repaints the widget when it changed.
inline void MoveHover(Widget& widget, int& hovered, int index) {
    if (index == hovered) return;
    hovered = index;
    widget.Invalidate();
}

// Selects `index`, repaints the widget and reports the choice, when it changed.
inline void MoveSelection(Widget& widget, int& selected, int index, const std::function<void(int)>& onSelect) {
    if (index == selected) return;
    selected = index;
    widget.Invalidate();
    if (!onSelect) return;
    auto select = onSelect;  // the callee may replace the callback or destroy the widget
    select(index);
}

}  // namespace velmora::ui
