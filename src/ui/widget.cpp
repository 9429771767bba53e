/*
 * Runs the widget tree: ownership, hit testing, painting with culling, focus order and event
 * dispatch. A parent owns its children, and requests for layout or repaint climb to the root,
 * whose host carries them out. Input goes the same way: Bubble offers an event to the target and
 * then to its ancestors until one handles it. Handlers may remove or destroy widgets meanwhile, so
 * destruction and RemoveChild report to the dispatch stack through ForgetInDispatch, and Bubble
 * checks its entry after each handler.
 */
#include "ui/widget.h"

#include <algorithm>

#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui {

namespace {

// Off until SetKeyboardCuesVisible turns it on; PaintFocusRing draws nothing without it.
bool g_keyboardCues = false;
// Only the culling test of PaintTree reads it; the render context does the real clipping.
std::vector<RectF> g_clipStack;
// The widgets whose handlers are running on this thread, published by the outermost dispatch.
thread_local std::vector<Widget*>* t_dispatchStack = nullptr;

std::function<void(std::string_view)>& NavigateHook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

// Returns whether a handler accepted the event; a null target gives false. handledBy is written
// only when the accepting widget is still in place afterwards, so the caller must initialise it.
template <class Handler>
bool Bubble(Widget* target, Handler&& handler, Widget** handledBy) {
    if (target == nullptr) return false;
    std::vector<Widget*> local;
    // A dispatch started inside a handler shares the outermost stack, so one ForgetInDispatch call
    // reaches the widgets of both levels.
    const bool publishes = t_dispatchStack == nullptr;
    if (publishes) t_dispatchStack = &local;
    std::vector<Widget*>& stack = *t_dispatchStack;
    bool result = false;
    for (Widget* widget = target; widget != nullptr;) {
        // Read before the handler runs, because the widget may no longer exist afterwards.
        Widget* parent = widget->parent;
        const std::size_t slot = stack.size();
        stack.push_back(widget);
        const bool handled = handler(*widget);
        // A null entry means that the widget was destroyed or taken out of the tree. It is looked
        // up by index, since nested dispatches can reallocate the vector.
        const bool destroyed = stack[slot] == nullptr;
        stack.resize(slot);
        // The widget must not be touched from here on. The event stops with the handler's own
        // answer, and no ancestor is offered it.
        if (destroyed) {
            result = handled;
            break;
        }
        if (handled) {
            if (handledBy != nullptr) *handledBy = widget;
            result = true;
            break;
        }
        widget = parent;
    }
    // The stack is a local of the outermost call, so the pointer must not outlive it.
    if (publishes) t_dispatchStack = nullptr;
    return result;
}

}  // namespace

// Children go first, while this widget's parent link still leads to the host, so their own
// destructors can report to it.
Widget::~Widget() {
    ClearChildren();
    ForgetInDispatch(this);
    if (WidgetHost* attached = Host()) attached->OnWidgetDestroyed(this);
}

SizeF Widget::Measure(float /*availableWidth*/) { return SizeF{}; }

Widget* Widget::HitTest(PointF point) {
    if (!visible || !bounds.Contains(point)) return nullptr;
    // Last child first, the reverse of the paint order, so the topmost one wins. A disabled child
    // is passed over and the point falls to what lies behind it, at the latest this widget. Parts
    // of a child outside its parent's bounds are never hit.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        Widget* child = it->get();
        if (!child->visible || !child->IsEnabledInTree()) continue;
        if (Widget* hit = child->HitTest(point)) return hit;
    }
    return this;
}

void Widget::OnLanguageChanged() {
    for (auto& child : children) child->OnLanguageChanged();
    RequestLayout();
}

void Widget::OnThemeChanged() {
    for (auto& child : children) child->OnThemeChanged();
    Invalidate();
}

void Widget::OnDpiChanged() {
    for (auto& child : children) child->OnDpiChanged();
    RequestLayout();
}

// Takes ownership and returns a borrowed pointer; a null child is ignored and gives null.
Widget* Widget::AddChild(std::unique_ptr<Widget> child) {
    if (!child) return nullptr;
    Widget* raw = child.get();
    raw->parent = this;
    children.push_back(std::move(child));
    RequestLayout();
    return raw;
}

std::unique_ptr<Widget> Widget::RemoveChild(Widget* child) {
    auto it = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.get() == child; });
    if (it == children.end()) return nullptr;
    // The widget lives on, but a running dispatch must not bubble from it into its former parent.
    // The host is told now because, once detached, the widget no longer reaches it through this
    // tree.
    ForgetInDispatch(child);
    if (WidgetHost* attached = Host()) attached->OnWidgetDestroyed(child);
    // Moved out before the erase, which would otherwise destroy the widget.
    std::unique_ptr<Widget> taken = std::move(*it);
    children.erase(it);
    taken->parent = nullptr;
    OnChildRemoved(taken.get());
    RequestLayout();
    return taken;
}

void Widget::ClearChildren() {
    while (!children.empty()) {
        std::unique_ptr<Widget> last = std::move(children.back());
        // Taken off the list before it is destroyed, so the list never holds a dying child. Its
        // parent link stays set, which lets its destructor find the host.
        children.pop_back();
        OnChildRemoved(last.get());
        last.reset();
    }
}

Widget* Widget::Root() {
    Widget* w = this;
    while (w->parent != nullptr) w = w->parent;
    return w;
}

// Only the root's host counts. The cast is needed because Root is not const, though it merely
// walks up. Without a host, layout and repaint requests do nothing.
WidgetHost* Widget::Host() const { return const_cast<Widget*>(this)->Root()->host; }

void Widget::RequestLayout() {
    if (WidgetHost* attached = Host()) attached->RequestLayout();
}

void Widget::Invalidate() {
    if (WidgetHost* attached = Host()) attached->Invalidate();
}

void Widget::InvalidateArea(const RectF& area) {
    if (WidgetHost* attached = Host()) attached->InvalidateArea(area);
}

// Showing or hiding asks for a layout, while SetEnabled asks only for a repaint.
void Widget::SetVisible(bool value) {
    if (visible == value) return;
    visible = value;
    RequestLayout();
}

void Widget::SetEnabled(bool value) {
    if (enabled == value) return;
    enabled = value;
    Invalidate();
}

bool Widget::IsEnabledInTree() const {
    for (const Widget* w = this; w != nullptr; w = w->parent) {
        if (!w->enabled) return false;
    }
    return true;
}

// A widget counts as within itself, which ForgetInDispatch relies on. A null ancestor gives false.
bool Widget::IsWithin(const Widget* ancestor) const {
    for (const Widget* w = this; w != nullptr; w = w->parent) {
        if (w == ancestor) return true;
    }
    return false;
}

void Widget::PaintTree(RenderContext& ctx) {
    if (!visible) return;
    // Runs before the clip is pushed, so a widget's own painting is not cut to its bounds.
    Paint(ctx);
    const bool clips = ClipsChildren();
    if (clips) {
        ctx.PushClip(bounds);
        // Intersected with the clip below it, so the top entry alone is the area that can still
        // show.
        g_clipStack.push_back(g_clipStack.empty() ? Intersect(bounds, bounds) : Intersect(bounds, g_clipStack.back()));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        Widget* child = children[i].get();
        if (!child->visible) continue;
        const RectF& b = child->bounds;
        // Culling needs a clip and a child with a real area; a child with empty bounds is painted
        // regardless, since it could never overlap. A child at y 500 under a clip that ends at 400
        // is skipped with its whole subtree.
        bool paint = g_clipStack.empty() || b.width <= 0 || b.height <= 0;
        if (!paint) {
            const RectF overlap = Intersect(b, g_clipStack.back());
            paint = overlap.width > 0 && overlap.height > 0;
        }
        if (paint) child->PaintTree(ctx);
    }
    if (clips) {
        g_clipStack.pop_back();
        ctx.PopClip();
    }
}

// Appends in tree order, a parent before its children, and does not clear the list first. A hidden
// or disabled widget drops its whole subtree.
void CollectFocusables(Widget* w, std::vector<Widget*>& out) {
    if (w == nullptr || !w->visible || !w->IsEnabledInTree()) return;
    if (w->IsFocusable()) out.push_back(w);
    for (auto& child : w->children) CollectFocusables(child.get(), out);
}

void PaintFocusRing(RenderContext& ctx, const Widget& w, RectF rect, float radius) {
    if (!w.focused || !g_keyboardCues) return;
    // The ring lies 3 outside the rectangle: 100x30 at (10, 10) becomes 106x36 at (7, 7). A
    // rounded corner grows by the same 3 to stay parallel; a square one stays square.
    const RectF ring{rect.x - 3, rect.y - 3, rect.width + 6, rect.height + 6};
    ctx.StrokeRect(ring, Theme::Get().Color(ColorId::FocusRing), 2.0f, radius > 0 ? radius + 3 : 0.0f);
}

void PaintDropChevron(RenderContext& ctx, float left, const RectF& row, const ColorF& color) {
    ctx.Icon(IconId::ChevronDown,
             RectF{left, row.y + (row.height - kDropChevronSide) / 2, kDropChevronSide, kDropChevronSide}, color);
}

bool KeyboardCuesVisible() { return g_keyboardCues; }
void SetKeyboardCuesVisible(bool visible) { g_keyboardCues = visible; }

bool DispatchMouseDown(Widget* target, const MouseEvent& event, Widget** handledBy) {
    return Bubble(target, [&](Widget& w) { return w.OnMouseDown(event); }, handledBy);
}
bool DispatchMouseUp(Widget* target, const MouseEvent& event) {
    return Bubble(target, [&](Widget& w) { return w.OnMouseUp(event); }, nullptr);
}
bool DispatchMouseMove(Widget* target, const MouseEvent& event) {
    return Bubble(target, [&](Widget& w) { return w.OnMouseMove(event); }, nullptr);
}
bool DispatchDoubleClick(Widget* target, const MouseEvent& event) {
    return Bubble(target, [&](Widget& w) { return w.OnDoubleClick(event); }, nullptr);
}
bool DispatchWheel(Widget* target, PointF position, float notches) {
    return Bubble(target, [&](Widget& w) { return w.OnWheel(position, notches); }, nullptr);
}
bool DispatchKeyDown(Widget* target, const KeyEvent& event) {
    return Bubble(target, [&](Widget& w) { return w.OnKeyDown(event); }, nullptr);
}
bool DispatchChar(Widget* target, wchar_t ch) {
    return Bubble(target, [&](Widget& w) { return w.OnChar(ch); }, nullptr);
}

// Entries are set to null, not erased, because Bubble finds its own by index. Descendants are
// included since they leave with the widget. It must run while the entries are still alive, as
// IsWithin follows their parent links.
void ForgetInDispatch(const Widget* destroyed) {
    if (t_dispatchStack == nullptr || destroyed == nullptr) return;
    for (Widget*& entry : *t_dispatchStack) {
        if (entry != nullptr && entry->IsWithin(destroyed)) entry = nullptr;
    }
}

void SetNavigateHook(std::function<void(std::string_view)> hook) { NavigateHook() = std::move(hook); }

void RequestNavigate(std::string_view pageId) {
    // Without a hook, or after an empty one was set, the request is dropped.
    if (NavigateHook()) NavigateHook()(pageId);
}

}  // namespace velmora::ui
