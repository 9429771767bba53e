/*
 * Runs a window's widgets without touching the system itself: input, timers and size changes come
 * in through the Handle and On methods, while timer and mouse capture requests go out through the
 * WindowPort. Mouse events first bring the layout up to date, then look for a target in the top
 * layer, which is the last overlay or else the root tree. Handlers may destroy widgets, so raw
 * pointers that must survive a handler sit in members or in a GuardedList, where OnWidgetDestroyed
 * clears them. Closed overlays stay parked until DestroyClosedOverlays runs.
 */
#include "ui/window_core.h"

#include <algorithm>
#include <cmath>

#include "core/language_manager.h"
#include "core/log.h"
#include "ui/animation.h"
#include "ui/overlay_widgets.h"
#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui {

namespace {

constexpr float kTabScrollMargin = 8;
constexpr float kMenuMinWidth = 160;
// Must equal three times kCaptionButtonWidth, as the hit test and CaptionButtonLeft mix the two;
// otherwise the Minimize button would be wider or narrower than the others.
constexpr float kMinimizeOffset = 138;  // from the right edge: minimise, maximise, close

void Erase(std::vector<Widget*>& list, const Widget* below) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](Widget* w) { return w != nullptr && w->IsWithin(below); }),
               list.end());
}

bool Contains(const std::vector<Widget*>& list, const Widget* w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

// Registers a local list with the core for the duration of a loop over handlers.
class WindowCore::GuardedList {
public:
    // The core stores the address of widgets_ and OnWidgetDestroyed nulls entries through it, so a
    // loop must read its entry again after a handler ran. A copy would not be registered, hence
    // the deleted copies.
    GuardedList(WindowCore& core, std::vector<Widget*> widgets) : core_(core), widgets_(std::move(widgets)) {
        core_.guardedLists_.push_back(&widgets_);
    }
    ~GuardedList() { core_.guardedLists_.erase(std::find(core_.guardedLists_.begin(), core_.guardedLists_.end(), &widgets_)); }
    GuardedList(const GuardedList&) = delete;
    GuardedList& operator=(const GuardedList&) = delete;
    [[nodiscard]] std::size_t size() const { return widgets_.size(); }
    // Null once the widget was destroyed.
    [[nodiscard]] Widget* operator[](std::size_t i) const { return widgets_[i]; }

private:
    WindowCore& core_;
    std::vector<Widget*> widgets_;
};

// A point above the client area (negative y) counts as Caption, as does the strip left of the
// buttons. Each button takes its left edge and leaves its right edge to the next one, so no x
// belongs to two.
CaptionHit CaptionHitTest(PointF point, float clientWidth) {
    if (point.y >= kCaptionHeight) return CaptionHit::Client;
    if (point.y >= 0) {
        const float x = point.x;
        if (x >= clientWidth - kMinimizeOffset && x < clientWidth - 2 * kCaptionButtonWidth) return CaptionHit::Minimize;
        if (x >= clientWidth - 2 * kCaptionButtonWidth && x < clientWidth - kCaptionButtonWidth) return CaptionHit::Maximize;
        if (x >= clientWidth - kCaptionButtonWidth && x < clientWidth) return CaptionHit::Close;
    }
    return CaptionHit::Caption;
}

float CaptionButtonLeft(CaptionButton button, float clientWidth) {
    // Needs CaptionButton to number Minimize, Maximize and Close as 1, 2 and 3: the first then
    // sits at the offset itself, the next two one and two widths further right.
    return clientWidth - kMinimizeOffset + kCaptionButtonWidth * static_cast<float>(static_cast<int>(button) - 1);
}

RectF ContentRect(SizeF clientSize) {
    return RectF{0, kCaptionHeight, clientSize.width, std::max(clientSize.height - kCaptionHeight, 0.0f)};
}

WindowCore* WindowOf(const Widget& widget) { return dynamic_cast<WindowCore*>(widget.Host()); }

WindowCore::WindowCore(WindowPort& port) : port_(port) {}

WindowCore::~WindowCore() {
    if (themeListenerId_ != 0) Theme::Get().Unsubscribe(themeListenerId_);
    if (languageSubscribed_) app::UnsubscribeLanguage(languageListenerId_);
    // Moved out first, so that a widget destructor calling back into the core finds overlays_
    // empty instead of half destroyed. The parked overlays and the root follow while the core's
    // other members still exist.
    std::vector<Overlay> overlays = std::move(overlays_);
    overlays_.clear();
    for (Overlay& overlay : overlays) overlay.widget.reset();
    DestroyClosedOverlays();
    root_.reset();
}

void WindowCore::Subscribe() {
    // The language service calls the listeners it copied before the pass, so a window destroyed
    // by an earlier listener could still be called: each listener checks that its window lives.
    std::weak_ptr<bool> alive = alive_;
    // An id of 0 means not subscribed for the theme, and a flag does the same for the language; a
    // second call therefore adds no second listener.
    if (themeListenerId_ == 0) {
        themeListenerId_ = Theme::Get().Subscribe([this, alive] {
            if (alive.lock()) OnThemeChanged();
        });
    }
    if (!languageSubscribed_) {
        languageListenerId_ = app::SubscribeLanguage([this, alive] {
            if (alive.lock()) OnLanguageChanged();
        });
        languageSubscribed_ = true;
    }
}

void WindowCore::RequestLayout() {
    // Requests made from inside Arrange are dropped: LayoutAt clears the dirty flag at its end
    // anyway.
    if (inLayout_) return;
    layoutDirty_ = true;
    Invalidate();
}

void WindowCore::EnsureAnimationTimer() {
    if (animationTimerRunning_ || port_.Handle() == nullptr) return;
    port_.StartTimer(kAnimationTimer, kAnimationIntervalMs);
    animationTimerRunning_ = true;
}

void WindowCore::StartAnimation(Widget* widget) {
    if (widget == nullptr) return;
    if (!Contains(animated_, widget)) animated_.push_back(widget);
    // Noted even for a widget already in animated_: StepAnimations clears this list before each
    // step, and a widget found in it after returning false keeps running.
    askedThisTick_.push_back(widget);
    EnsureAnimationTimer();
}

void WindowCore::SetCapture(Widget* widget) {
    capture_ = widget;
    if (port_.Handle() != nullptr && widget != nullptr) port_.CaptureMouse();
}

void WindowCore::ReleaseCapture() {
    capture_ = nullptr;
    if (pressed_ == nullptr) port_.ReleaseMouseIfHeld();
}

// Clears the raw pointers the core holds into the widget's subtree. It asks the stored widgets
// themselves through IsWithin, so it must run while they still exist. CloseOverlay calls it too,
// for a widget that is only parked, so that focus, hover and capture leave it at once. Entries of
// guardedLists_ become null rather than being erased, which keeps the indexes of running loops
// valid.
void WindowCore::OnWidgetDestroyed(Widget* widget) {
    if (widget == nullptr) return;
    Erase(hoverChain_, widget);
    Erase(animated_, widget);
    Erase(askedThisTick_, widget);
    for (Widget** slot : {&pressed_, &capture_, &focused_, &pressHit_, &pressCandidate_, &pressHandler_}) {
        if (*slot != nullptr && (*slot)->IsWithin(widget)) *slot = nullptr;
    }
    if (tooltip_.target != nullptr && tooltip_.target->IsWithin(widget)) {
        tooltip_.target = nullptr;
        tooltip_.visible = false;
    }
    for (Overlay& overlay : overlays_) {
        if (overlay.previousFocus != nullptr && overlay.previousFocus->IsWithin(widget)) overlay.previousFocus = nullptr;
    }
    for (std::vector<Widget*>* list : guardedLists_) {
        for (Widget*& entry : *list) {
            if (entry != nullptr && entry->IsWithin(widget)) entry = nullptr;
        }
    }
    ForgetInDispatch(widget);
}

void WindowCore::SetRoot(std::unique_ptr<Widget> root) {
    // Reset first: a plain assignment would install the new tree before destroying the old one,
    // and destructors calling back would find the new root.
    root_.reset();
    root_ = std::move(root);
    if (root_) root_->host = this;
    RequestLayout();
}

void WindowCore::SetTitle(std::wstring title) {
    title_ = std::move(title);
    Invalidate();
}

Widget* WindowCore::TopLayer() const { return overlays_.empty() ? root_.get() : overlays_.back().widget.get(); }

Widget* WindowCore::TopLayerHit(PointF position) {
    if (!overlays_.empty()) return overlays_.back().widget->HitTest(position);
    if (!root_) return nullptr;
    const SizeF size = port_.ClientSize();
    const RectF content = ContentRect(size);
    const bool inContent = position.x >= 0 && position.x < size.width && position.y >= content.y &&
                           position.y < content.Bottom();
    if (!inContent) return nullptr;
    return root_->HitTest(position);
}

bool WindowCore::PointerInside() {
    const SizeF size = port_.ClientSize();
    return lastMouse_.x >= 0 && lastMouse_.y >= 0 && lastMouse_.x < size.width && lastMouse_.y < size.height;
}

void WindowCore::RehoverAtPointer() {
    if (PointerInside()) UpdateHover(TopLayerHit(lastMouse_));
}

// Makes the path from `widget` to its root the hovered one. Chains run from the deepest widget
// outwards: leaving goes in that order, entering in reverse, so a parent is entered before its
// child. Widgets in both chains hear nothing: going from one button to another in the same panel
// notifies the two buttons, not the panel. hoverChain_ is replaced before the handlers run, so a
// handler that asks sees the new path.
void WindowCore::UpdateHover(Widget* widget) {
    std::vector<Widget*> chain;
    for (Widget* w = widget; w != nullptr; w = w->parent) chain.push_back(w);
    if (chain == hoverChain_) return;
    Widget* oldDeepest = hoverChain_.empty() ? nullptr : hoverChain_.front();
    Widget* newDeepest = chain.empty() ? nullptr : chain.front();
    std::vector<Widget*> old = std::move(hoverChain_);
    hoverChain_ = chain;

    GuardedList leaving(*this, old);
    for (std::size_t i = 0; i < leaving.size(); ++i) {
        Widget* w = leaving[i];
        if (w == nullptr || Contains(chain, w) || !w->hovered) continue;
        w->hovered = false;
        w->OnMouseLeave();
        if (leaving[i] != nullptr) {
            RepaintHoverOf(*w);
        } else {
            Invalidate();  // gone in its own handler
        }
    }
    GuardedList entering(*this, std::vector<Widget*>(chain.rbegin(), chain.rend()));
    for (std::size_t i = 0; i < entering.size(); ++i) {
        Widget* w = entering[i];
        if (w == nullptr || Contains(old, w) || w->hovered) continue;
        w->hovered = true;
        w->OnMouseEnter();
        if (entering[i] != nullptr) {
            RepaintHoverOf(*w);
        } else {
            Invalidate();  // gone in its own handler
        }
    }
    // The tooltip delay starts again when the deepest widget changes; movement within it leaves a
    // waiting timer alone.
    if (oldDeepest != newDeepest) {
        port_.StopTimer(kTooltipTimer);
        tooltip_.target = nullptr;
        if (tooltip_.visible) {
            tooltip_.visible = false;
            Invalidate();
        }
        if (!hoverChain_.empty()) port_.StartTimer(kTooltipTimer, kTooltipDelayMs);
    }
}

void WindowCore::RepaintHoverOf(Widget& widget) {
    // A widget shows its hover inside its bounds; a few DIPs around take antialiased edges.
    constexpr float kEdge = 4;
    const RectF& b = widget.bounds;
    InvalidateArea(RectF{b.x - kEdge, b.y - kEdge, b.width + 2 * kEdge, b.height + 2 * kEdge});
}

void WindowCore::ClearHover() {
    GuardedList leaving(*this, std::move(hoverChain_));
    hoverChain_.clear();
    for (std::size_t i = 0; i < leaving.size(); ++i) {
        Widget* w = leaving[i];
        if (w == nullptr || !w->hovered) continue;
        w->hovered = false;
        w->OnMouseLeave();
        if (leaving[i] != nullptr) {
            RepaintHoverOf(*w);
        } else {
            Invalidate();  // gone in its own handler
        }
    }
    port_.StopTimer(kTooltipTimer);
    tooltip_.target = nullptr;
    if (tooltip_.visible) {
        tooltip_.visible = false;
        Invalidate();
    }
}

void WindowCore::HandleMouseMove(PointF position, bool ctrl, bool shift) {
    Layout();
    const bool moved = !(position == lastMouse_);
    lastMouse_ = position;
    UpdateHover(TopLayerHit(position));
    if (moved && tooltip_.visible) HideTooltip();
    Widget* hit = hoverChain_.empty() ? nullptr : hoverChain_.front();
    // A capture wins over a pressed widget, and both win over what lies under the pointer, so a
    // drag goes on when the pointer leaves the widget.
    Widget* target = capture_ != nullptr ? capture_ : (pressed_ != nullptr ? pressed_ : hit);
    if (target == nullptr) return;
    DispatchMouseMove(target, MouseEvent{position, MouseButton::Left, ctrl, shift});
}

void WindowCore::HandleMouseButton(PointF position, MouseButton button, bool down, bool doubleClick, bool ctrl,
                                   bool shift) {
    Layout();
    HideTooltip();
    const MouseEvent event{position, button, ctrl, shift};
    lastMouse_ = position;
    if (!down) {
        // Chosen before pressed_ is cleared, so the widget that took the press also gets the
        // release, wherever the pointer is by then. Releasing another button than pressButton_
        // leaves the press in place.
        Widget* target = capture_ != nullptr ? capture_ : pressed_;
        if (pressed_ != nullptr && button == pressButton_) {
            Widget* released = pressed_;
            pressed_ = nullptr;
            if (released->pressed) {
                released->pressed = false;
                Invalidate();
            }
        }
        if (target == nullptr) target = TopLayerHit(position);
        if (target == nullptr) return;
        DispatchMouseUp(target, event);
        return;
    }

    if (KeyboardCuesVisible()) {
        // Focus rings vanish wherever they are, not only in the part the press repaints.
        SetKeyboardCuesVisible(false);
        Invalidate();
    }
    Widget* hit = nullptr;
    if (!overlays_.empty()) {
        hit = overlays_.back().widget->HitTest(position);
        if (hit == nullptr && overlays_.back().kind == OverlayKind::Popup) {
            CloseOverlay(overlays_.back().widget.get(), true);  // a press outside a popup only closes it
            return;
        }
    } else {
        hit = TopLayerHit(position);
    }
    const bool hadHit = hit != nullptr;
    // The hit, the candidate and the handler go through members because OnWidgetDestroyed can null
    // those, not locals. The steps below may run handlers that destroy widgets, so the member is
    // read again before the next use.
    pressHit_ = hit;
    UpdateHover(hit);
    if (doubleClick && pressHit_ != nullptr && DispatchDoubleClick(pressHit_, event)) {
        pressHit_ = nullptr;
        return;
    }
    // The nearest focusable, enabled widget on the way up is picked before the press is
    // dispatched, while the tree is still as the user saw it. Focus moves after the dispatch, and
    // not at all if the candidate is gone by then.
    Widget* candidate = nullptr;
    for (Widget* w = pressHit_; w != nullptr; w = w->parent) {
        if (w->IsFocusable() && w->IsEnabledInTree()) {
            candidate = w;
            break;
        }
    }
    pressCandidate_ = candidate;
    Widget* handler = nullptr;
    if (pressHit_ != nullptr) DispatchMouseDown(pressHit_, event, &handler);
    pressHandler_ = handler;
    if (candidate != nullptr) {
        if (pressCandidate_ != nullptr) FocusWidget(pressCandidate_);
    } else if (hadHit && pressHit_ != nullptr) {
        // A press on something that takes no focus clears the focus; a press that hit nothing
        // leaves it.
        FocusWidget(nullptr);
    }
    pressHit_ = nullptr;
    pressCandidate_ = nullptr;
    handler = pressHandler_;
    pressHandler_ = nullptr;
    if (handler == nullptr) return;
    if (pressed_ != nullptr && pressed_ != handler && pressed_->pressed) {
        pressed_->pressed = false;
        Invalidate();
    }
    pressed_ = handler;
    pressButton_ = button;
    if (button == MouseButton::Left) {
        handler->pressed = true;
        Invalidate();
    }
}

void WindowCore::HandleWheel(PointF position, float notches) {
    Layout();
    HideTooltip();
    if (Widget* target = TopLayerHit(position)) DispatchWheel(target, position, notches);
}

void WindowCore::DropFocusThatTakesNoKeys() {
    // Hidden or disabled since it took the focus (by itself or through an ancestor, through the
    // setters or the flags): a hidden close button would close its bar again on Enter.
    for (const Widget* w = focused_; w != nullptr; w = w->parent) {
        if (!w->visible || !w->enabled) {
            FocusWidget(nullptr);
            return;
        }
    }
}

void WindowCore::HandleKeyDown(const KeyEvent& event) {
    HideTooltip();
    DropFocusThatTakesNoKeys();
    if (event.key == keys::Tab && !event.ctrl && !event.alt) {
        SetKeyboardCuesVisible(true);
        MoveFocus(!event.shift);
        Invalidate();
        return;
    }
    Widget* top = TopLayer();
    Widget* target = nullptr;
    // Focus left in a lower layer gets no keys: with an overlay open, the overlay's widget becomes
    // the target instead.
    if (focused_ != nullptr && top != nullptr && focused_->IsWithin(top)) {
        target = focused_;
    } else if (!overlays_.empty()) {
        target = overlays_.back().widget.get();
    }
    // The first navigation key shows the focus ring, wherever it is; from then on the widget that
    // takes a key repaints what the key changed (under wine a whole window costs a full frame).
    if (event.key >= keys::PageUp && event.key <= keys::Down && focused_ != nullptr && !KeyboardCuesVisible()) {
        SetKeyboardCuesVisible(true);
        Invalidate();
    }
    if (target != nullptr && DispatchKeyDown(target, event)) return;
    if (overlays_.empty()) return;
    // Reached when the target did not take the key. Escape closes a popup; a modal gets the key
    // directly unless it was the target already.
    Overlay& topOverlay = overlays_.back();
    if (topOverlay.kind == OverlayKind::Popup) {
        if (event.key == keys::Escape) CloseOverlay(topOverlay.widget.get(), true);
    } else if (target != topOverlay.widget.get()) {
        topOverlay.widget->OnKeyDown(event);
    }
}

void WindowCore::HandleChar(wchar_t ch) {
    // Control characters such as Enter (13), Backspace (8) and Escape (27) are left to
    // HandleKeyDown.
    if (ch < 32) return;
    DropFocusThatTakesNoKeys();
    if (focused_ == nullptr) return;
    Widget* top = TopLayer();
    if (top != nullptr && focused_->IsWithin(top)) DispatchChar(focused_, ch);
}

void WindowCore::HandleMouseLeave() {
    // Parked outside the client area, which makes PointerInside false: no re-hover and no tooltip
    // until the pointer comes back. The hover itself stays during a press or a capture.
    lastMouse_ = PointF{-1, -1};
    if (pressed_ == nullptr && capture_ == nullptr) ClearHover();
    HideTooltip();
}

void WindowCore::HandleCaptureLost() {
    if (pressed_ == nullptr) return;
    Widget* released = pressed_;
    pressed_ = nullptr;
    released->pressed = false;
    Invalidate();
}

void WindowCore::HandleTimer(int id) {
    if (id == kAnimationTimer) AnimationTick();
    if (id == kTooltipTimer) ShowTooltip();
}

// Popups were placed for the old size, and the caption buttons are measured from the right edge,
// so the hovered one may no longer be under the pointer.
void WindowCore::OnResized() {
    layoutDirty_ = true;
    ClosePopups();
    HideTooltip();
    hoveredCaption_ = CaptionButton::None;
}

void WindowCore::OnDeactivated() {
    ClosePopups();
    HideTooltip();
}

void WindowCore::ForEachTreeRoot(const std::function<void(Widget&)>& action) {
    if (root_) action(*root_);
    for (std::size_t i = 0; i < overlays_.size(); ++i) action(*overlays_[i].widget);
}

void WindowCore::OnDpiChanged() {
    ForEachTreeRoot([](Widget& w) { w.OnDpiChanged(); });
    layoutDirty_ = true;
    Invalidate();
}

void WindowCore::OnThemeChanged() {
    port_.ApplyBackdrop();
    ForEachTreeRoot([](Widget& w) { w.OnThemeChanged(); });
    Invalidate();
}

// Popups go because their texts may be copies in the old language, as the rows of ShowContextMenu
// are. New texts can have other widths, hence the layout.
void WindowCore::OnLanguageChanged() {
    ClosePopups();
    ForEachTreeRoot([](Widget& w) { w.OnLanguageChanged(); });
    layoutDirty_ = true;
    Invalidate();
}

void WindowCore::SetActive(bool active) {
    active_ = active;
    Invalidate();
}

bool WindowCore::SetHoveredCaptionButton(CaptionButton button) {
    if (hoveredCaption_ == button) return false;
    hoveredCaption_ = button;
    return true;
}

bool WindowCore::SetPressedCaptionButton(CaptionButton button) {
    if (pressedCaption_ == button) return false;
    pressedCaption_ = button;
    return true;
}

void WindowCore::Layout() {
    const SizeF size = port_.ClientSize();
    if (!layoutDirty_ && size == lastLayoutSize_) return;
    LayoutAt(size);
}

// Modals cover the content area below the caption; popups keep their place but are shrunk and
// shifted to fit. At a client width of 800, a popup 200 wide at x = 700 moves to 600. The inner
// max keeps the upper bound from falling under the lower one, which std::clamp forbids.
void WindowCore::LayoutAt(SizeF size) {
    lastLayoutSize_ = size;
    inLayout_ = true;
    const RectF content = ContentRect(size);
    if (root_) {
        root_->bounds = content;
        root_->Arrange();
    }
    for (std::size_t i = 0; i < overlays_.size(); ++i) {
        Widget& w = *overlays_[i].widget;
        if (overlays_[i].kind == OverlayKind::Modal) {
            w.bounds = content;
        } else {
            RectF& b = w.bounds;
            b.width = std::min(b.width, size.width);
            b.height = std::min(b.height, content.height);
            b.x = std::clamp(b.x, 0.0f, std::max(size.width - b.width, 0.0f));
            b.y = std::clamp(b.y, kCaptionHeight, std::max(kCaptionHeight + content.height - b.height, kCaptionHeight));
        }
        w.Arrange();
    }
    layoutDirty_ = false;
    inLayout_ = false;
}

void WindowCore::AnimationTick() {
    const double now = NowMs();
    if (!toasts_.empty()) {
        const std::size_t before = toasts_.size();
        toasts_.erase(std::remove_if(toasts_.begin(), toasts_.end(), [&](const Toast& t) { return now >= t.expiresMs; }),
                      toasts_.end());
        // A toast changes on screen only while it fades in or out: repainting the whole window on
        // every tick of its steady seconds showed nothing new, at a full frame's cost each.
        bool changed = toasts_.size() != before;
        for (Toast& toast : toasts_) {
            if (now < toast.createdMs + kToastFadeMs || now >= toast.expiresMs - kToastFadeMs) {
                changed = true;
            } else if (!toast.settled) {
                toast.settled = true;  // this tick's paint comes after the fade-in ended
                changed = true;
            }
        }
        if (changed) Invalidate();
    }
    // Read before the step, which may empty the list: the last frame still needs its repaint.
    const bool wasAnimating = !animated_.empty();
    const bool wholeWindow = StepAnimations(now);
    if (wasAnimating) {
        if (wholeWindow) Invalidate();
        // Animated widgets may have moved under a still pointer. During a press or capture the
        // hover is left alone.
        if (pressed_ == nullptr && capture_ == nullptr) RehoverAtPointer();
    }
    if (animated_.empty() && toasts_.empty()) {
        port_.StopTimer(kAnimationTimer);
        animationTimerRunning_ = false;
    }
}

// Steps a snapshot, as Animate may start or destroy widgets; the check against animated_ skips one
// that is no longer listed. RepaintsOwnAnimation is asked before Animate, after which the widget
// may be gone. The result is true when some widget leaves its repaint to the window or vanished in
// its own step.
bool WindowCore::StepAnimations(double now) {
    bool wholeWindow = false;
    GuardedList ticking(*this, animated_);
    for (std::size_t i = 0; i < ticking.size(); ++i) {
        Widget* w = ticking[i];
        if (w == nullptr || !Contains(animated_, w)) continue;
        askedThisTick_.clear();
        wholeWindow = wholeWindow || !w->RepaintsOwnAnimation();
        const bool running = w->Animate(now);
        if (ticking[i] == nullptr) {
            wholeWindow = true;  // what it drew is gone
            continue;  // destroyed by its own step
        }
        if (!running && !Contains(askedThisTick_, w)) std::erase(animated_, w);
    }
    askedThisTick_.clear();
    return wholeWindow;
}

void WindowCore::SettleAnimations() {
    // A minute on is past the end of every tween; an endless animation takes that moment's phase.
    StepAnimations(NowMs() + 60000);
    Invalidate();
}

// Records the focus before FocusWidget moves it, so that CloseOverlay can give it back. The layout
// runs at once, since RehoverAtPointer hit-tests the new widget and needs its final bounds.
void WindowCore::PushOverlay(std::unique_ptr<Widget> widget, OverlayKind kind, std::function<void()> onClose,
                             Widget* focusTarget) {
    HideTooltip();
    widget->host = this;
    overlays_.push_back(Overlay{std::move(widget), kind, std::move(onClose), focused_});
    layoutDirty_ = true;
    Layout();
    if (focusTarget != nullptr) FocusWidget(focusTarget);
    RehoverAtPointer();
    Invalidate();
}

void WindowCore::ShowPopup(std::unique_ptr<Widget> popup, std::function<void()> onClose) {
    if (!popup) return;
    Widget* focus = popup->IsFocusable() ? popup.get() : nullptr;
    PushOverlay(std::move(popup), OverlayKind::Popup, std::move(onClose), focus);
}

// Overlays close from the top down: closing a dialog with a menu open above it closes the menu
// first, running its onClose, which may itself close the dialog; hence the second look. The widget
// is parked instead of destroyed, since the call may come from one of its own handlers. onClose
// runs last, from a local entry, when the stack, focus and hover are settled and it can open
// another overlay.
void WindowCore::CloseOverlay(Widget* widget, bool runOnClose) {
    auto find = [&] {
        return std::find_if(overlays_.begin(), overlays_.end(), [&](const Overlay& o) { return o.widget.get() == widget; });
    };
    if (widget == nullptr || find() == overlays_.end()) return;
    while (!overlays_.empty() && overlays_.back().widget.get() != widget) {
        CloseOverlay(overlays_.back().widget.get(), true);
        if (find() == overlays_.end()) return;  // an onClose above closed it already
    }
    Overlay entry = std::move(overlays_.back());
    overlays_.pop_back();
    OnWidgetDestroyed(widget);
    closed_.push_back(std::move(entry.widget));
    port_.PostDeleteClosedOverlays();
    if (focused_ == nullptr && entry.previousFocus != nullptr) FocusWidget(entry.previousFocus);
    RehoverAtPointer();
    Invalidate();
    if (runOnClose && entry.onClose) entry.onClose();
}

void WindowCore::ClosePopups() {
    while (!overlays_.empty() && overlays_.back().kind == OverlayKind::Popup) {
        CloseOverlay(overlays_.back().widget.get(), true);
    }
}

void WindowCore::DestroyClosedOverlays() {
    // Destroyed from a local list: a destructor that closes another overlay adds to closed_
    // without disturbing this loop.
    std::vector<std::unique_ptr<Widget>> parked = std::move(closed_);
    closed_.clear();
    for (auto& widget : parked) widget.reset();
}

void WindowCore::ShowDialog(const DialogSpec& spec, std::function<void(const DialogResult&)> onResult) {
    // Popups go first, so that the focus PushOverlay records for the dialog does not lie in one of
    // them.
    ClosePopups();
    const DialogFactory& factory = CurrentDialogFactory();
    if (!factory) {
        // Nothing can ask the user: answer as if the dialog was cancelled, never as accepted.
        app::Log(app::LogLevel::Warn, L"WindowCore: no dialog widget registered; the dialog answers cancel");
        if (onResult) onResult(DialogResult{EffectiveCancelButton(spec), false});
        return;
    }
    // The factory needs the answer callback before the dialog exists, so the callback reads the
    // widget through a shared slot filled afterwards. While the slot is null, CloseOverlay does
    // nothing.
    auto dialogWidget = std::make_shared<Widget*>(nullptr);
    auto answer = [this, dialogWidget, onResult = std::move(onResult)](const DialogResult& result) {
        // Copied to the stack because closing may destroy the owner of this lambda. The result
        // callback runs after the dialog has left the stack, so it can open the next one.
        auto callback = onResult;
        CloseOverlay(*dialogWidget, false);
        if (callback) callback(result);
    };
    std::unique_ptr<DialogOverlayWidget> dialog = factory(spec, std::move(answer));
    if (!dialog) return;
    *dialogWidget = dialog.get();
    Widget* focus = dialog->DefaultFocus();
    PushOverlay(std::move(dialog), OverlayKind::Modal, {}, focus);
}

void WindowCore::ShowContextMenu(PointF position, const std::vector<MenuItem>& items,
                                 std::function<void(int)> onChosen) {
    ClosePopups();
    if (items.empty()) return;
    std::vector<MenuRow> rows;
    std::vector<int> ids;
    for (const MenuItem& item : items) {
        rows.push_back(MenuRow{item.text, item.enabled, item.separator});
        ids.push_back(item.id);
    }
    const MenuPopupFactory& factory = CurrentMenuPopupFactory();
    std::unique_ptr<MenuPopupWidget> popup = factory ? factory(rows) : nullptr;
    if (!popup) {
        if (onChosen) onChosen(0);  // dismissed: a menu that cannot be shown chooses nothing
        return;
    }
    const SizeF client = port_.ClientSize();
    const float contentHeight = std::max(client.height - kCaptionHeight, 0.0f);
    const SizeF preferred = popup->PreferredSize();
    const float width = std::max(preferred.width, kMenuMinWidth);
    const float height = std::min(preferred.height, contentHeight);
    // A menu that would pass the right or bottom edge opens on the pointer's other side: at a
    // client width of 800, a menu 160 wide at x = 700 goes to 540. If that side is too small as
    // well, LayoutAt shifts it into view.
    const float x = position.x + width > client.width ? position.x - width : position.x;
    const float y = position.y + height > kCaptionHeight + contentHeight ? position.y - height : position.y;
    popup->bounds = RectF{x, y, width, height};
    popup->Arrange();

    // Shared by both callbacks so that a choice is not also reported as a dismissal: choosing a
    // row sets it before CloseOverlay runs onClose, which then stays quiet. Closing without a
    // choice reports 0.
    auto answered = std::make_shared<bool>(false);
    Widget* popupWidget = popup.get();
    popup->onChoose = [this, answered, ids, onChosen, popupWidget](int row) {
        *answered = true;
        // Rows and ids share their indexes, separators included. A row outside the list, such as
        // -1, gives 0.
        const int id = row >= 0 && static_cast<std::size_t>(row) < ids.size() ? ids[static_cast<std::size_t>(row)] : 0;
        auto callback = onChosen;
        CloseOverlay(popupWidget, true);
        if (callback) callback(id);
    };
    auto onClose = [answered, onChosen] {
        if (!*answered && onChosen) onChosen(0);
    };
    ShowPopup(std::move(popup), std::move(onClose));
}

void WindowCore::ShowToast(const std::wstring& text, int kind) {
    const double now = NowMs();
    toasts_.push_back(Toast{text, static_cast<std::uint8_t>(kind), now, now + kToastLifetimeMs});
    while (toasts_.size() > kMaxToasts) toasts_.erase(toasts_.begin());
    EnsureAnimationTimer();
    Invalidate();
}

// focused_ changes before the handlers run, so a handler may move the focus again or destroy the
// widget. The check after the first handler notices either, since OnWidgetDestroyed nulls
// focused_, and returns before `widget` is touched.
void WindowCore::FocusWidget(Widget* widget) {
    if (widget == focused_) return;
    Widget* previous = focused_;
    focused_ = widget;
    if (previous != nullptr && previous->focused) {
        previous->focused = false;
        previous->OnFocusChanged(false);
        Invalidate();
    }
    if (widget == nullptr || focused_ != widget || widget->focused) return;
    widget->focused = true;
    widget->OnFocusChanged(true);
    Invalidate();
}

void WindowCore::MoveFocus(bool forward) {
    Widget* top = TopLayer();
    if (top == nullptr || !top->visible || !top->IsEnabledInTree()) return;
    std::vector<Widget*> candidates;
    if (top->IsFocusable()) candidates.push_back(top);
    for (auto& child : top->children) CollectFocusables(child.get(), candidates);
    if (candidates.empty()) return;
    auto it = std::find(candidates.begin(), candidates.end(), focused_);
    Widget* next = nullptr;
    if (it != candidates.end()) {
        const auto index = static_cast<std::size_t>(it - candidates.begin());
        const std::size_t n = candidates.size();
        // Wraps round at both ends: with three candidates, going back from index 0 gives (0 + 3 -
        // 1) % 3 = 2. Adding n first keeps the unsigned index from going below zero.
        next = candidates[forward ? (index + 1) % n : (index + n - 1) % n];
    } else {
        next = forward ? candidates.front() : candidates.back();
    }
    FocusWidget(next);
    Layout();
    if (focused_ != nullptr) BringIntoScrollView(focused_);
}

void WindowCore::BringIntoScrollView(Widget* widget) {
    for (Widget* ancestor = widget->parent; ancestor != nullptr; ancestor = ancestor->parent) {
        auto* view = dynamic_cast<ScrollContainer*>(ancestor);
        if (view == nullptr) continue;
        // The bounds follow the current scroll offset, which may still be on its way to the
        // target; the sum gives where the widget will be when it arrives.
        const float top = widget->bounds.y + view->ScrollOffset() - view->ScrollTarget();
        const float bottom = top + widget->bounds.height;
        const float upper = ancestor->bounds.y + kTabScrollMargin;
        const float lower = ancestor->bounds.y + ancestor->bounds.height - kTabScrollMargin;
        const float target = view->ScrollTarget();
        if (top < upper) {
            view->ScrollToNow(target - (upper - top));
        } else if (bottom > lower) {
            // For a view at y = 100, 300 high, the margins leave 108 to 392. A widget at 380, 40
            // high, ends at 420 and scrolls by 28. The min keeps the top of a widget taller than
            // the view visible: it stops at the upper margin.
            view->ScrollToNow(target + std::min(top - upper, bottom - lower));
        }
    }
}

void WindowCore::ShowTooltip() {
    port_.StopTimer(kTooltipTimer);
    if (pressed_ != nullptr || !PointerInside()) return;
    for (Widget* w : hoverChain_) {
        std::wstring text = w->TooltipText();
        if (text.empty()) continue;
        tooltip_ = TooltipState{w, std::move(text), lastMouse_, true};
        Invalidate();
        return;
    }
}

void WindowCore::HideTooltip() {
    port_.StopTimer(kTooltipTimer);
    tooltip_.target = nullptr;
    if (tooltip_.visible) {
        tooltip_.visible = false;
        Invalidate();
    }
}

CursorKind WindowCore::CursorAtPointer() const {
    for (Widget* w : hoverChain_) {
        const CursorKind kind = w->Cursor();
        if (kind != CursorKind::None) return kind;
    }
    return CursorKind::Arrow;
}

// Painted back to front: a later overlay covers the earlier ones, and the toasts and the tooltip
// lie above them all. The root is clipped to the content area, so that scrolled content does not
// run into the caption.
void WindowCore::PaintContents(RenderContext& ctx, SizeF size) {
    PaintCaption(ctx, size);
    if (root_) {
        ctx.PushClip(ContentRect(size));
        root_->PaintTree(ctx);
        ctx.PopClip();
    }
    for (std::size_t i = 0; i < overlays_.size(); ++i) overlays_[i].widget->PaintTree(ctx);
    PaintToasts(ctx, size);
    PaintTooltip(ctx, size);
}

void WindowCore::PaintCaption(RenderContext& ctx, SizeF size) {
    const Theme& theme = Theme::Get();
    ctx.FillRect(RectF{0, 0, size.width, kCaptionHeight}, theme.Color(ColorId::CaptionBackground), 0);
    port_.DrawCaptionIcon(ctx, RectF{12, 12, 16, 16});
    const TextSpec titleSpec{TextStyle::Caption, 0, 1, false, true};
    const ColorId textSlot = active_ ? ColorId::TextPrimary : ColorId::TextTertiary;
    ctx.Text(title_, RectF{40, 0, std::max(size.width - kMinimizeOffset - 40 - 8, 0.0f), kCaptionHeight}, titleSpec,
             theme.Color(textSlot));
    for (CaptionButton button : {CaptionButton::Minimize, CaptionButton::Maximize, CaptionButton::Close}) {
        const float left = CaptionButtonLeft(button, size.width);
        const RectF rect{left, 0, kCaptionButtonWidth, kCaptionHeight};
        const bool hovered = hoveredCaption_ == button;
        const bool pressed = hovered && pressedCaption_ == button;
        ColorF glyph = theme.Color(textSlot);
        if (button == CaptionButton::Close) {
            if (hovered) {
                ctx.FillRect(rect, ColorFromRgb(pressed ? 0xC83C30 : 0xC42B1C), 0);
                glyph = ColorF{1, 1, 1, 1};
            }
        } else {
            if (hovered) {
                ColorF wash = theme.Color(ColorId::TextPrimary);
                wash.a = pressed ? 0.04f : 0.07f;
                ctx.FillRect(rect, wash, 0);
            }
            if (pressed) glyph = theme.Color(ColorId::TextSecondary);
        }
        IconId icon = IconId::Close;
        if (button == CaptionButton::Minimize) icon = IconId::Minimize;
        if (button == CaptionButton::Maximize) icon = maximized_ ? IconId::Restore : IconId::Maximize;
        ctx.Icon(icon, RectF{left + 15, 12, 16, 16}, glyph);
    }
}

void WindowCore::PaintToasts(RenderContext& ctx, SizeF size) {
    if (toasts_.empty()) return;
    const Theme& theme = Theme::Get();
    const TextSpec spec{TextStyle::Body, 0, 1, true, true};
    const double now = NowMs();
    // The newest toast sits lowest, the older ones stacked upwards with 8 between. In a client 600
    // high, a toast 48 high spans 528 to 576 and the next one ends at 520.
    float bottom = std::max(size.height - kCaptionHeight, 0.0f) + kCaptionHeight - 24;
    for (auto it = toasts_.rbegin(); it != toasts_.rend(); ++it) {
        const Toast& toast = *it;
        const float maxText = std::max(std::min(size.width - 48, 480.0f) - 56, 40.0f);
        const SizeF text = MeasureText(toast.text, spec, maxText);
        const float width = std::clamp(text.width + 56, 240.0f, 480.0f);
        const float height = std::max(text.height + 28, 48.0f);
        const float x = std::round((size.width - width) / 2);
        const float y = std::round(bottom - height);
        double d = 1;
        // d runs from 0 to 1 while fading in and back while fading out. The cubic curve puts most
        // of the change near 0: d = 0.5 gives an opacity of 0.875. A picture shows each toast in
        // full.
        if (now < toast.createdMs + kToastFadeMs) d = (now - toast.createdMs) / kToastFadeMs;
        if (now > toast.expiresMs - kToastFadeMs) d = (toast.expiresMs - now) / kToastFadeMs;
        if (renderingToPng_) d = 1;
        d = std::clamp(d, 0.0, 1.0);
        const auto opacity = static_cast<float>(1 - (1 - d) * (1 - d) * (1 - d));

        ColorId kindSlot = ColorId::Accent;
        IconId glyph = IconId::InfoCircle;
        switch (toast.kind) {
            case 1: kindSlot = ColorId::Success; glyph = IconId::CheckCircle; break;
            case 2: kindSlot = ColorId::Warning; glyph = IconId::WarningTriangle; break;
            case 3: kindSlot = ColorId::Danger; glyph = IconId::ErrorCircle; break;
            default: break;
        }
        const RectF box{x, y, width, height};
        ctx.PushOpacity(opacity);
        PaintShadow(ctx, box, 14, 12);
        ctx.FillRect(box, theme.Color(ColorId::Surface), 14);
        ctx.StrokeRect(box, theme.Color(ColorId::ControlBorder), 1, 14);
        ctx.FillRect(RectF{x, y + 10, 3, height - 20}, theme.Color(kindSlot), 1.5f);
        ctx.Icon(glyph, RectF{x + 16, y + (height - 20) / 2, 20, 20}, theme.Color(kindSlot));
        ctx.Text(toast.text, RectF{x + 44, y, width - 56, height}, spec, theme.Color(ColorId::TextPrimary));
        ctx.PopOpacity();
        bottom = y - 8;
    }
}

void WindowCore::PaintTooltip(RenderContext& ctx, SizeF size) {
    if (!tooltip_.visible || tooltip_.text.empty()) return;
    const Theme& theme = Theme::Get();
    const TextSpec spec{TextStyle::Caption, 0, 0, true, true};
    const SizeF text = MeasureText(tooltip_.text, spec, 320);
    const float boxWidth = text.width + 18;
    const float boxHeight = text.height + 12;
    float x = tooltip_.anchor.x;
    // Shifted left to keep 4 from the edge: at a client width of 800, a box 200 wide at 700 moves
    // to 596. It goes below the pointer when it fits, otherwise above. The max with 4 comes last,
    // so on a tiny window the top left corner stays visible.
    if (x + boxWidth > size.width - 4) x = size.width - 4 - boxWidth;
    float y = tooltip_.anchor.y + 22;
    if (y + boxHeight > size.height - 4) y = tooltip_.anchor.y - boxHeight - 8;
    x = std::round(std::max(x, 4.0f));
    y = std::round(std::max(y, 4.0f));
    const RectF box{x, y, boxWidth, boxHeight};
    PaintShadow(ctx, box, 8, 6);
    ctx.FillRect(box, theme.Color(ColorId::Surface), 8);
    ctx.StrokeRect(box, theme.Color(ColorId::ControlBorder), 1, 8);
    ctx.Text(tooltip_.text, RectF{x + 9, y + 6, text.width + 1, text.height}, spec, theme.Color(ColorId::TextPrimary));
}

}  // namespace velmora::ui
