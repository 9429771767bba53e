#pragma once
// Small widget helpers shared by the imaging page's source files. UI thread.
#include "ui/widget.h"

namespace velmora::pages::imaging::detail {

inline void ShowIf(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->visible != value) widget->SetVisible(value);
}
inline void EnableIf(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->enabled != value) widget->SetEnabled(value);
}

}  // namespace velmora::pages::imaging::detail
