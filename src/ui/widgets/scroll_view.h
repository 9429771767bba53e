#pragma once
// A viewport that scrolls one content widget vertically (smoothly on the wheel, at once when
// told), and the thin scroll bar drawn over its right edge, which other scrolling widgets use
// on their own. Positions are doubles: on very tall content a float offset stops short of its
// target (a step below half a unit in the last place changes nothing) and never settles.
#include <functional>
#include <memory>
#include <utility>

#include "ui/animation.h"
#include "ui/overlay_widgets.h"
#include "ui/widget.h"

namespace velmora::ui {

class ScrollBar : public Widget {
public:
    void Paint(RenderContext& ctx) override;
    Widget* HitTest(PointF point) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    bool OnMouseMove(const MouseEvent& event) override;
    void OnMouseEnter() override;
    void OnMouseLeave() override;
    bool Animate(double nowMs) override;

    // Content longer than the view by more than half a DIP.
    [[nodiscard]] bool Scrollable() const { return range > page + 0.5; }
    [[nodiscard]] double MaxPosition() const { return range > page ? range - page : 0.0; }
    // The thumb as painted now (also where a press grabs it).
    [[nodiscard]] RectF ThumbRect() const;

    std::function<void(double)> onScroll;  // a requested new position; the owner sets it back
    double range = 0;                      // the content's length
    double page = 0;                       // the visible length
    double position = 0;                   // 0 .. MaxPosition()
    bool dragging = false;
    Tween hover = MakeTween(120, 0);

private:
    float dragStartY_ = 0;
    double dragStartPosition_ = 0;
};

class ScrollView : public Widget, public ScrollContainer {
public:
    ScrollView();

    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    bool ClipsChildren() override { return true; }
    bool OnWheel(PointF position, float notches) override;
    bool Animate(double nowMs) override;

    // Replaces the content (the old one is deleted), keeps the bar last and returns to the top.
    template <class T, class... Args>
    T* SetContent(Args&&... args) {
        auto made = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = made.get();
        InstallContent(std::move(made));
        return raw;
    }
    // Without animation the offset moves at once; the wheel animates.
    void ScrollTo(double value, bool animate);
    // Moves at once so that `rect`, a content widget's bounds as laid out now, lies in the view
    // with `margin` to spare, or starts there where it is taller. It is measured where the view
    // is heading (the target offset), so that a scroll under way does not carry it out again.
    void RevealNow(const RectF& rect, double margin);

    [[nodiscard]] Widget* Content() const { return content_; }
    [[nodiscard]] ScrollBar* Bar() const { return bar_; }
    [[nodiscard]] double Offset() const { return offset_; }
    [[nodiscard]] double Target() const { return target_; }
    [[nodiscard]] double ContentHeight() const { return contentHeight_; }
    [[nodiscard]] double MaxOffset() const;

    // ScrollContainer
    [[nodiscard]] float ScrollOffset() const override { return static_cast<float>(offset_); }
    [[nodiscard]] float ScrollTarget() const override { return static_cast<float>(target_); }
    void ScrollToNow(float value) override { ScrollTo(value, false); }

private:
    void InstallContent(std::unique_ptr<Widget> content);
    void LayoutContent();

    Widget* content_ = nullptr;
    ScrollBar* bar_ = nullptr;
    double offset_ = 0;
    double target_ = 0;
    double contentHeight_ = 0;
    double lastTick_ = 0;
};

}  // namespace velmora::ui
