#pragma once
// The item under the pointer of a widget that lists items (a table's rows, a bar's segments).
#include "ui/widget.h"

namespace velmora::ui {

// Moves the widget's hover mark to `index` (-1: none) and repaints the widget when it changed.
inline void MoveHover(Widget& widget, int& hovered, int index) {
    if (index == hovered) return;
    hovered = index;
    widget.Invalidate();
}

}  // namespace velmora::ui
