/*
 * Keeps native windows in step with the widgets that own them. Each NativeChild enters one shared
 * list on construction and leaves it on destruction; the two walkers go through that list and
 * compare each owner with the window's host or the focused widget.
 */
#include "ui/native_child.h"

#include <algorithm>

#include "ui/widget.h"

namespace velmora::ui {

std::vector<NativeChild*>& NativeChildList() {
    static std::vector<NativeChild*> list;
    return list;
}

NativeChild::NativeChild() { NativeChildList().push_back(this); }

NativeChild::~NativeChild() { std::erase(NativeChildList(), this); }

void PositionNativeChildren(WidgetHost* host) {
    if (host == nullptr) return;
    const std::vector<NativeChild*> snapshot = NativeChildList();
    for (NativeChild* child : snapshot) {
        const auto& live = NativeChildList();
        // An earlier callback may have destroyed this child, so its pointer is only compared, not
        // dereferenced, until it is found in the live list.
        if (std::find(live.begin(), live.end(), child) == live.end()) continue;
        Widget* owner = child->OwnerWidget();
        if (owner != nullptr && owner->Host() == host) child->SyncWindow();
    }
}

void FocusNativeChildOf(Widget* focused) {
    if (focused == nullptr) return;
    const std::vector<NativeChild*> snapshot = NativeChildList();
    for (NativeChild* child : snapshot) {
        const auto& live = NativeChildList();
        if (std::find(live.begin(), live.end(), child) == live.end()) continue;
        if (child->OwnerWidget() == focused) {
            child->SyncAndFocus();
            return;
        }
    }
}

}  // namespace velmora::ui
