#pragma once
// A row of mutually exclusive options: a rounded track with one text segment per option and a
// raised indicator that slides to the chosen one. Chosen by mouse or the arrow keys.
#include <functional>
#include <vector>

#include "ui/animation.h"
#include "ui/text.h"
#include "ui/widget.h"

namespace velmora::ui {

class Segmented : public Widget {
public:
    // The index is stored as given; SetSelected clamps.
    explicit Segmented(std::vector<UiText> items, int selected = 0);

    SizeF Measure(float availableWidth) override;
    bool IsFocusable() override { return IsEnabledInTree() && !items_.empty(); }
    void Paint(RenderContext& ctx) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    bool OnMouseMove(const MouseEvent& event) override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    bool Animate(double nowMs) override;

    // Without items nothing happens; clamped into the items; silent.
    void SetSelected(int index);
    [[nodiscard]] int Selected() const { return selected_; }
    [[nodiscard]] const std::vector<UiText>& Items() const { return items_; }
    // Segment widths for the current bounds, laid from x + 3.
    [[nodiscard]] std::vector<float> SegmentWidths() const;
    // The narrowest width at which SegmentWidths still leaves every text whole: below its measured
    // width the segments give up their padding before any text is cut.
    [[nodiscard]] float LeastWidth() const;
    // The segment rectangle at a fractional index (the sliding indicator).
    [[nodiscard]] RectF SegmentRect(float position) const;
    [[nodiscard]] int IndexAt(PointF point) const;

    std::function<void(int)> onChange;
    Tween indicator;

private:
    [[nodiscard]] std::vector<float> NaturalWidths() const;
    void Select(int index, bool notify);

    std::vector<UiText> items_;
    int selected_;
    int hoveredIndex_ = -1;
    int pressedIndex_ = -1;
};

}  // namespace velmora::ui
