#pragma once
// Two panes side by side with a draggable 8-DIP splitter between them. The user drags it, moves
// it with the arrow keys, and collapses or restores the second pane (double click, Enter or
// Space, or a click on the collapsed splitter). Setters never call the callbacks, so restoring
// saved settings does not write them back.
#include <functional>
#include <memory>
#include <utility>

#include "ui/animation.h"
#include "ui/widget.h"

namespace velmora::ui {

class SplitPane : public Widget {
public:
    class Splitter;

    SplitPane();

    SizeF Measure(float availableWidth) override;
    void Arrange() override;

    // Replace a pane (the old one is deleted); the splitter stays last.
    template <class T, class... Args>
    T* SetFirst(Args&&... args) {
        auto made = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = made.get();
        ReplacePane(first_, std::move(made));
        return raw;
    }
    template <class T, class... Args>
    T* SetSecond(Args&&... args) {
        auto made = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = made.get();
        ReplacePane(second_, std::move(made));
        if (collapsed_) second_->visible = false;
        return raw;
    }

    void SetRatio(float value);
    void SetCollapsed(bool value);
    // The ratio for a would-be left edge of the splitter (window DIPs).
    void SetRatioFromX(float x);
    void NotifyRatio();

    // The two pane widths for a total width.
    [[nodiscard]] std::pair<float, float> Widths(float width) const;
    [[nodiscard]] float Ratio() const { return ratio_; }
    [[nodiscard]] bool Collapsed() const { return collapsed_; }
    [[nodiscard]] Widget* First() const { return first_; }
    [[nodiscard]] Widget* Second() const { return second_; }
    [[nodiscard]] Splitter* Handle() const { return splitter_; }

    std::function<void(float)> onRatioChanged;
    std::function<void(bool)> onCollapseChanged;
    float minFirst = 160;
    float minSecond = 160;

    class Splitter : public Widget {
    public:
        explicit Splitter(SplitPane& pane) : pane_(pane) {}
        bool IsFocusable() override { return IsEnabledInTree(); }
        void Paint(RenderContext& ctx) override;
        bool OnMouseDown(const MouseEvent& event) override;
        bool OnMouseUp(const MouseEvent& event) override;
        bool OnMouseMove(const MouseEvent& event) override;
        bool OnDoubleClick(const MouseEvent& event) override;
        void OnMouseEnter() override;
        void OnMouseLeave() override;
        bool OnKeyDown(const KeyEvent& event) override;
        CursorKind Cursor() override;
        bool Animate(double nowMs) override;

        Tween hover = MakeTween(120, 0);
        bool dragging = false;
        bool moved = false;

    private:
        SplitPane& pane_;
        float grab_ = 0;
    };

private:
    void ReplacePane(Widget*& slot, std::unique_ptr<Widget> pane);
    void ApplyRatioFor(float firstWidth);
    void Relayout();
    void Notify(bool collapseChanged);

    Widget* first_ = nullptr;
    Widget* second_ = nullptr;
    Splitter* splitter_ = nullptr;
    float ratio_ = 0.6f;
    bool collapsed_ = false;
};

}  // namespace velmora::ui
