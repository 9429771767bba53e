#pragma once
// Everything a toolkit window does with its widgets, apart from the operating system: hover,
// presses and capture, wheel, keys and focus, overlays, toasts and tooltips, layout, animation
// ticks and the paint order with the caption band. The Win32 window feeds it translated
// messages and lends it native services through WindowPort; tests drive it with a fake port.
// UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/geometry.h"
#include "ui/widget.h"

namespace velmora::ui {

class RenderContext;

inline constexpr float kCaptionHeight = 40;
inline constexpr float kCaptionButtonWidth = 46;
inline constexpr int kAnimationTimer = 1;
inline constexpr int kTooltipTimer = 2;
inline constexpr unsigned kAnimationIntervalMs = 15;
inline constexpr unsigned kTooltipDelayMs = 500;
inline constexpr double kToastLifetimeMs = 4000;
inline constexpr double kToastFadeMs = 180;
inline constexpr std::size_t kMaxToasts = 3;

enum class CaptionButton : std::uint8_t { None = 0, Minimize = 1, Maximize = 2, Close = 3 };
enum class CaptionHit : std::uint8_t { Client, Caption, Minimize, Maximize, Close };
// Where a client point (DIPs) lies in the caption band of a window `clientWidth` DIPs wide.
[[nodiscard]] CaptionHit CaptionHitTest(PointF point, float clientWidth);
// The left edge of a caption button.
[[nodiscard]] float CaptionButtonLeft(CaptionButton button, float clientWidth);
// The area below the caption band.
[[nodiscard]] RectF ContentRect(SizeF clientSize);

// The native services the core borrows from its window.
class WindowPort {
public:
    virtual ~WindowPort() = default;
    virtual NativeWindowHandle Handle() = 0;  // null while there is no native window
    virtual float Dpi() = 0;                  // 96 without a native window
    virtual SizeF ClientSize() = 0;           // DIPs
    virtual void InvalidateAll() = 0;
    // Only `area` (DIPs) needs painting anew; by default everything is.
    virtual void InvalidateArea(const RectF& /*area*/) { InvalidateAll(); }
    virtual void StartTimer(int id, unsigned intervalMs) = 0;
    virtual void StopTimer(int id) = 0;
    virtual void CaptureMouse() = 0;
    virtual void ReleaseMouseIfHeld() = 0;
    // Posts the private message on which the closed overlays are deleted.
    virtual void PostDeleteClosedOverlays() = 0;
    virtual void DrawCaptionIcon(RenderContext& ctx, const RectF& rect) = 0;
    // The system backdrop follows the theme (dark flag, translucency).
    virtual void ApplyBackdrop() = 0;
};

enum class OverlayKind : std::uint8_t { Modal = 0, Popup = 1 };

struct Toast {
    std::wstring text;
    std::uint8_t kind = 0;
    double createdMs = 0;
    double expiresMs = 0;
    bool settled = false;  // painted once at full opacity after fading in
};

struct TooltipState {
    Widget* target = nullptr;
    std::wstring text;
    PointF anchor;
    bool visible = false;
};

class WindowCore final : public WidgetHost {
public:
    explicit WindowCore(WindowPort& port);
    ~WindowCore() override;
    WindowCore(const WindowCore&) = delete;
    WindowCore& operator=(const WindowCore&) = delete;

    // Theme and language listeners; removed again by the destructor.
    void Subscribe();

    NativeWindowHandle NativeHandle() override { return port_.Handle(); }
    float Dpi() override { return port_.Dpi(); }
    void Invalidate() override { port_.InvalidateAll(); }
    void InvalidateArea(const RectF& area) override { port_.InvalidateArea(area); }
    void RequestLayout() override;
    void StartAnimation(Widget* widget) override;
    void SetCapture(Widget* widget) override;
    void ReleaseCapture() override;
    void SetFocus(Widget* widget) override { FocusWidget(widget); }
    Widget* FocusedWidget() override { return focused_; }
    void ShowDialog(const DialogSpec& spec, std::function<void(const DialogResult&)> onResult) override;
    void ShowToast(const std::wstring& text, int kind) override;
    void ShowContextMenu(PointF position, const std::vector<MenuItem>& items,
                         std::function<void(int)> onChosen) override;
    void OnWidgetDestroyed(Widget* widget) override;
    SizeF ClientSize() override { return port_.ClientSize(); }

    void SetRoot(std::unique_ptr<Widget> root);
    [[nodiscard]] Widget* Root() const { return root_.get(); }
    void SetTitle(std::wstring title);
    [[nodiscard]] const std::wstring& Title() const { return title_; }

    // Input, positions in client DIPs.
    void HandleMouseMove(PointF position, bool ctrl, bool shift);
    void HandleMouseButton(PointF position, MouseButton button, bool down, bool doubleClick, bool ctrl, bool shift);
    void HandleWheel(PointF position, float notches);
    void HandleKeyDown(const KeyEvent& event);
    void HandleChar(wchar_t ch);
    void HandleMouseLeave();
    // Another window took the mouse capture.
    void HandleCaptureLost();
    void HandleTimer(int id);
    void OnResized();
    void OnDeactivated();
    void OnDpiChanged();
    void OnThemeChanged();
    void OnLanguageChanged();

    // The caption band.
    void SetActive(bool active);
    [[nodiscard]] bool Active() const { return active_; }
    void SetMaximized(bool maximized) { maximized_ = maximized; }
    // Each answers whether the value changed (the window then repaints).
    bool SetHoveredCaptionButton(CaptionButton button);
    bool SetPressedCaptionButton(CaptionButton button);
    [[nodiscard]] CaptionButton HoveredCaptionButton() const { return hoveredCaption_; }
    [[nodiscard]] CaptionButton PressedCaptionButton() const { return pressedCaption_; }

    void MarkLayoutDirty() { layoutDirty_ = true; }
    void Layout();
    void LayoutAt(SizeF clientSize);
    [[nodiscard]] SizeF LastLayoutSize() const { return lastLayoutSize_; }
    void PaintContents(RenderContext& ctx, SizeF clientSize);
    void SetRenderingToPng(bool value) { renderingToPng_ = value; }

    void ShowPopup(std::unique_ptr<Widget> popup, std::function<void()> onClose);
    void CloseOverlay(Widget* widget, bool runOnClose);
    void ClosePopups();
    // On the private message: deletes the overlays closed since it was posted.
    void DestroyClosedOverlays();
    [[nodiscard]] std::size_t OverlayCount() const { return overlays_.size(); }
    [[nodiscard]] Widget* TopLayer() const;

    void FocusWidget(Widget* widget);
    void MoveFocus(bool forward);
    // Clears the focus of a widget that is hidden or disabled, itself or through an ancestor.
    void DropFocusThatTakesNoKeys();

    void ShowTooltip();
    void HideTooltip();
    [[nodiscard]] const TooltipState& Tooltip() const { return tooltip_; }
    void ClearHover();

    [[nodiscard]] const std::vector<Widget*>& HoverChain() const { return hoverChain_; }
    [[nodiscard]] Widget* PressedWidget() const { return pressed_; }
    [[nodiscard]] Widget* CaptureWidget() const { return capture_; }
    [[nodiscard]] const std::vector<Toast>& Toasts() const { return toasts_; }
    [[nodiscard]] bool AnimationTimerRunning() const { return animationTimerRunning_; }
    // Steps every running animation to where it arrives, at once: a picture taken right after a
    // state was staged shows a sliding indicator at its place rather than on its way there.
    void SettleAnimations();
    [[nodiscard]] PointF LastMousePosition() const { return lastMouse_; }
    // The first cursor the hovered widgets ask for, deepest first; the arrow otherwise.
    [[nodiscard]] CursorKind CursorAtPointer() const;

private:
    struct Overlay {
        std::unique_ptr<Widget> widget;
        OverlayKind kind = OverlayKind::Modal;
        std::function<void()> onClose;
        Widget* previousFocus = nullptr;
    };
    // A list of widgets that handlers run over; destroyed widgets are nulled in place.
    class GuardedList;

    void PushOverlay(std::unique_ptr<Widget> widget, OverlayKind kind, std::function<void()> onClose,
                     Widget* focusTarget);
    Widget* TopLayerHit(PointF position);
    void UpdateHover(Widget* widget);
    void AnimationTick();
    // Whether a widget stepped that leaves its repaint to the window.
    bool StepAnimations(double now);
    // A widget's hover changed: its part of the window is repainted.
    void RepaintHoverOf(Widget& widget);
    void EnsureAnimationTimer();
    [[nodiscard]] bool PointerInside();
    void RehoverAtPointer();
    void BringIntoScrollView(Widget* widget);
    void PaintCaption(RenderContext& ctx, SizeF size);
    void PaintToasts(RenderContext& ctx, SizeF size);
    void PaintTooltip(RenderContext& ctx, SizeF size);
    void ForEachTreeRoot(const std::function<void(Widget&)>& action);

    WindowPort& port_;
    std::wstring title_;
    std::unique_ptr<Widget> root_;
    std::vector<Overlay> overlays_;
    std::vector<std::unique_ptr<Widget>> closed_;
    std::vector<Toast> toasts_;
    std::vector<Widget*> hoverChain_;  // deepest first
    Widget* pressed_ = nullptr;
    Widget* capture_ = nullptr;
    Widget* focused_ = nullptr;
    MouseButton pressButton_ = MouseButton::Left;
    // Pointers kept across handler calls of one press; OnWidgetDestroyed clears them.
    Widget* pressHit_ = nullptr;
    Widget* pressCandidate_ = nullptr;
    Widget* pressHandler_ = nullptr;
    PointF lastMouse_{-1, -1};
    CaptionButton hoveredCaption_ = CaptionButton::None;
    CaptionButton pressedCaption_ = CaptionButton::None;
    bool active_ = true;
    bool maximized_ = false;
    TooltipState tooltip_;
    bool layoutDirty_ = true;
    bool renderingToPng_ = false;
    bool inLayout_ = false;
    SizeF lastLayoutSize_;
    std::vector<Widget*> animated_;
    std::vector<Widget*> askedThisTick_;
    bool animationTimerRunning_ = false;
    std::vector<std::vector<Widget*>*> guardedLists_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // watched by the listeners
    int themeListenerId_ = 0;
    int languageListenerId_ = 0;
    bool languageSubscribed_ = false;
};

// The window core a widget's tree is attached to; null while the tree is not in a window. Popups
// (combo lists, menus) are shown through it.
[[nodiscard]] WindowCore* WindowOf(const Widget& widget);

}  // namespace velmora::ui
