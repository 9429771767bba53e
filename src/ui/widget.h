#pragma once
// The widget tree: every visible element is a Widget owned by its parent, with a rectangle in
// absolute window DIPs. A root attached to a window reaches it through WidgetHost. Input events
// bubble from the widget under the pointer (or the focused one) up to the root, guarded against
// handlers that destroy their own widget. UI thread only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/color.h"
#include "ui/dialog_types.h"
#include "ui/events.h"
#include "ui/geometry.h"

namespace velmora::ui {

class RenderContext;
class Widget;

// The native window behind a host (an HWND on Windows), opaque to portable code.
using NativeWindowHandle = void*;

// The window services a widget may call. The toolkit's window is the implementation.
class WidgetHost {
public:
    virtual ~WidgetHost() = default;
    virtual NativeWindowHandle NativeHandle() = 0;
    virtual float Dpi() = 0;  // 96 while there is no native window
    virtual void Invalidate() = 0;
    // Only `area` (window DIPs) shows something new; a host that repaints only what changed
    // draws the rest from its last frame. By default the whole window is repainted.
    virtual void InvalidateArea(const RectF& /*area*/) { Invalidate(); }
    virtual void RequestLayout() = 0;
    virtual void StartAnimation(Widget* widget) = 0;
    virtual void SetCapture(Widget* widget) = 0;
    virtual void ReleaseCapture() = 0;
    virtual void SetFocus(Widget* widget) = 0;
    virtual Widget* FocusedWidget() = 0;
    virtual void ShowDialog(const DialogSpec& spec, std::function<void(const DialogResult&)> onResult) = 0;
    virtual void ShowToast(const std::wstring& text, int kind) = 0;
    virtual void ShowContextMenu(PointF position, const std::vector<MenuItem>& items,
                                 std::function<void(int)> onChosen) = 0;
    // Forget every reference to the widget and to the widgets below it.
    virtual void OnWidgetDestroyed(Widget* widget) = 0;
    // The client area in DIPs, caption band included (popups are placed inside it).
    virtual SizeF ClientSize() = 0;
};

class Widget {
public:
    Widget() = default;
    virtual ~Widget();
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    virtual SizeF Measure(float availableWidth);
    virtual void Arrange() {}
    virtual bool IsFocusable() { return false; }
    virtual void Paint(RenderContext& /*ctx*/) {}
    virtual bool ClipsChildren() { return false; }
    virtual Widget* HitTest(PointF point);
    virtual bool OnMouseDown(const MouseEvent& /*event*/) { return false; }
    virtual bool OnMouseUp(const MouseEvent& /*event*/) { return false; }
    virtual bool OnMouseMove(const MouseEvent& /*event*/) { return false; }
    virtual bool OnDoubleClick(const MouseEvent& /*event*/) { return false; }
    virtual bool OnWheel(PointF /*position*/, float /*notches*/) { return false; }
    virtual void OnMouseEnter() {}
    virtual void OnMouseLeave() {}
    virtual bool OnKeyDown(const KeyEvent& /*event*/) { return false; }
    virtual bool OnChar(wchar_t /*ch*/) { return false; }
    virtual void OnFocusChanged(bool /*focused*/) {}
    virtual CursorKind Cursor() { return CursorKind::None; }
    virtual std::wstring TooltipText() { return {}; }
    virtual void OnLanguageChanged();
    virtual void OnThemeChanged();
    virtual void OnDpiChanged();
    // Called on every animation tick while it answers true.
    virtual bool Animate(double /*nowMs*/) { return false; }
    // Its Animate repaints all that a step changes by itself (invalidating its own area): the
    // window then leaves the rest of itself alone on that widget's ticks.
    virtual bool RepaintsOwnAnimation() { return false; }
    // A child left this widget (RemoveChild, ClearChildren): containers drop what they kept
    // about it, so a later child at the same address inherits nothing.
    virtual void OnChildRemoved(Widget* /*child*/) {}

    // Null (and nothing else happens) for an empty pointer.
    Widget* AddChild(std::unique_ptr<Widget> child);
    // Null, with nothing changed, when `child` is not a child of this widget.
    std::unique_ptr<Widget> RemoveChild(Widget* child);
    void ClearChildren();

    [[nodiscard]] WidgetHost* Host() const;
    void RequestLayout();
    void Invalidate();
    // A change that shows only inside `area`: everything drawn there (by this widget or any
    // other) is drawn again, everything outside stays as the last frame showed it.
    void InvalidateArea(const RectF& area);
    void SetVisible(bool value);
    void SetEnabled(bool value);
    [[nodiscard]] bool IsEnabledInTree() const;
    // True when this widget is `ancestor` or lies below it.
    [[nodiscard]] bool IsWithin(const Widget* ancestor) const;

    void PaintTree(RenderContext& ctx);

    Widget* parent = nullptr;
    WidgetHost* host = nullptr;  // set on attached roots only
    std::vector<std::unique_ptr<Widget>> children;
    RectF bounds;
    bool visible = true;
    bool enabled = true;
    bool hovered = false;
    bool pressed = false;
    bool focused = false;

private:
    [[nodiscard]] Widget* Root();
};

// Appends the focusable widgets of w's subtree in depth-first pre-order (the Tab order).
void CollectFocusables(Widget* w, std::vector<Widget*>& out);

// Strokes the focus ring 3 DIPs outside `rect` while the widget is focused and keyboard cues
// are shown; draws nothing otherwise.
void PaintFocusRing(RenderContext& ctx, const Widget& w, RectF rect, float radius);

// The drop-down chevron of controls that open a list or menu, drawn as a vector path so it never
// depends on a font having an arrow glyph. Its left edge sits at `left`, centred on the row.
inline constexpr float kDropChevronSide = 12;
void PaintDropChevron(RenderContext& ctx, float left, const RectF& row, const ColorF& color);

// Shown after Tab or a navigation key, hidden on every mouse press.
[[nodiscard]] bool KeyboardCuesVisible();
void SetKeyboardCuesVisible(bool visible);

// Each bubbles from `target` to the root until a handler answers true; false for a null target.
bool DispatchMouseDown(Widget* target, const MouseEvent& event, Widget** handledBy = nullptr);
bool DispatchMouseUp(Widget* target, const MouseEvent& event);
bool DispatchMouseMove(Widget* target, const MouseEvent& event);
bool DispatchDoubleClick(Widget* target, const MouseEvent& event);
bool DispatchWheel(Widget* target, PointF position, float notches);
bool DispatchKeyDown(Widget* target, const KeyEvent& event);
bool DispatchChar(Widget* target, wchar_t ch);

// Nulls every entry of the running dispatch that is `destroyed` or lies below it, so the
// bubbling stops instead of calling into freed widgets.
void ForgetInDispatch(const Widget* destroyed);

// How a page asks the shell to show another page by its id; empty until the shell installs it.
void SetNavigateHook(std::function<void(std::string_view)> hook);
void RequestNavigate(std::string_view pageId);

}  // namespace velmora::ui
