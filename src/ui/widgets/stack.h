#pragma once
// The toolkit's layout container. A Stack places its visible children one after another along
// one axis with padding and a gap, each child at its natural size, a fixed size or a weighted
// share of the free room; in horizontal wrap mode the children flow into lines. A Card is a
// padded, rounded, optionally clickable VStack with a shadow. Nothing in a stack is rounded.
#include <functional>
#include <unordered_map>
#include <vector>

#include "ui/animation.h"
#include "ui/builders.h"
#include "ui/widget.h"

namespace velmora::ui {

enum class StackAxis : std::uint8_t { Vertical = 0, Horizontal = 1 };
// Main-axis placement while no child takes a weighted share (in wrap mode: of each line).
enum class Justify : std::uint8_t { Start = 0, Centre = 1, End = 2 };

class Stack : public Widget {
public:
    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    void OnChildRemoved(Widget* child) override;

    // Stored only for a child of this stack; replaces an earlier entry.
    void SetChildLayout(Widget* child, const ChildLayout& layout);
    [[nodiscard]] ChildLayout ChildLayoutOf(const Widget* child) const;
    // Empty fillers: a fixed gap, or a weighted share of the free room.
    Widget* AddSpacer(float size);
    Widget* AddStretch(float weight);
    // The same padding on all four sides; asks for a layout pass.
    void SetPadding(float all);
    void SetPadding(float left, float top, float right, float bottom);
    void SetSpacing(float value);
    // Wrap mode: the width of the last line that the children fill at the given width (0 without
    // visible children), so that a neighbour can tell whether it fits beside that line.
    [[nodiscard]] float LastLineWidth(float availableWidth);

    StackAxis axis = StackAxis::Vertical;
    bool wrap = false;  // horizontal axis only
    float lineGap = 8;
    float spacing = 0;
    float padLeft = 0;
    float padTop = 0;
    float padRight = 0;
    float padBottom = 0;
    CrossAlign crossAlign = CrossAlign::Stretch;
    Justify justify = Justify::Start;

private:
    struct Line {
        std::size_t first = 0;
        std::size_t count = 0;
        float width = 0;
        float height = 0;
    };
    struct Placed {
        Widget* child;
        ChildLayout layout;
        SizeF size;  // measured (line breaking: the width already clamped to the line)
        float main = 0;
    };
    [[nodiscard]] std::vector<Widget*> VisibleChildren() const;
    std::vector<Line> BreakLines(const std::vector<Widget*>& visible, float limit, std::vector<SizeF>& sizes);
    void ArrangeWrapped(const std::vector<Widget*>& visible);
    void ArrangeLinear(const std::vector<Widget*>& visible);
    [[nodiscard]] CrossAlign AlignOf(const ChildLayout& layout) const {
        return layout.hasAlign ? layout.align : crossAlign;
    }

    std::unordered_map<const Widget*, ChildLayout> layouts_;
};

class VStack : public Stack {
public:
    VStack() {
        axis = StackAxis::Vertical;
        crossAlign = CrossAlign::Stretch;
    }
};

class HStack : public Stack {
public:
    HStack() {
        axis = StackAxis::Horizontal;
        crossAlign = CrossAlign::Centre;
    }
};

// Takes only the room its ChildLayout gives it and is never hit.
class Spacer : public Widget {
public:
    Widget* HitTest(PointF /*point*/) override { return nullptr; }
};

class Card : public VStack {
public:
    Card();
    bool IsFocusable() override;
    void Paint(RenderContext& ctx) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    void OnMouseEnter() override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    CursorKind Cursor() override;
    bool Animate(double nowMs) override;

    [[nodiscard]] bool Clickable() const { return static_cast<bool>(onClick); }

    std::function<void()> onClick;  // a card with a callback is clickable
    bool selected = false;          // set by the owner, who then invalidates
    Tween hover = MakeTween(120, 0);
};

}  // namespace velmora::ui
