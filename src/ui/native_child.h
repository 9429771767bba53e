#pragma once
// Widgets that let a native child window do the work (the text box hosts an EDIT control)
// register here, so that their window can keep the native windows in step: after every paint it
// moves, clips, shows or hides them, and when it gets the keyboard focus back it hands it on to
// the native window of the focused widget. UI thread only; the list is not locked.
#include <vector>

namespace velmora::ui {

class Widget;
class WidgetHost;

class NativeChild {
public:
    // Appends this object to NativeChildList.
    NativeChild();
    // Removes every occurrence of this object from the list.
    virtual ~NativeChild();
    NativeChild(const NativeChild&) = delete;
    NativeChild& operator=(const NativeChild&) = delete;

    // The widget that owns the native window; its root tells which window it belongs to.
    virtual Widget* OwnerWidget() = 0;
    // Moves, clips, shows or hides the existing native window; creates nothing.
    virtual void SyncWindow() = 0;
    // SyncWindow, then gives the native window the keyboard focus when appropriate.
    virtual void SyncAndFocus() = 0;
};

// The live native children in registration order; kept until the process ends.
[[nodiscard]] std::vector<NativeChild*>& NativeChildList();

// After a window painted: SyncWindow of every child whose owner's root is attached to `host`.
// Walks a copy and skips entries that left the list meanwhile, so a SyncWindow that destroys
// another native child is harmless.
void PositionNativeChildren(WidgetHost* host);
// When the window regains the keyboard focus: SyncAndFocus of the child owned by `focused`.
void FocusNativeChildOf(Widget* focused);

}  // namespace velmora::ui
