/*
 * Measures and places child widgets along one axis, either in a single run or, for a wrapping
 * horizontal stack, in lines. Measure and Arrange each start from the visible children and look up
 * their sizing in layouts_. Wrapped stacks go through BreakLines in both passes, so the same width
 * gives the same lines. Single runs settle natural and fixed children first and then divide what
 * is left among the weighted ones. Card adds click, hover and focus behaviour on top and leaves
 * the layout to Stack.
 */
#include "ui/widgets/stack.h"

#include <algorithm>

#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui {

namespace {

bool IsUnbounded(float width) { return !(width < kUnbounded); }  // NaN counts as no limit

// A negative weight or fixed size counts as zero, so it cannot shrink the sums that the layout
// divides by or subtracts.
float WeightOf(const ChildLayout& layout) { return std::max(layout.value, 0.0f); }
float FixedOf(const ChildLayout& layout) { return std::max(layout.value, 0.0f); }

}  // namespace

// Hidden children drop out here, so they take neither room nor a gap. Line::first and the sizes
// from BreakLines are indexes into this list, not into children.
std::vector<Widget*> Stack::VisibleChildren() const {
    std::vector<Widget*> visible;
    visible.reserve(children.size());
    for (const auto& child : children) {
        if (child->visible) visible.push_back(child.get());
    }
    return visible;
}

void Stack::SetChildLayout(Widget* child, const ChildLayout& layout) {
    // Entries leave layouts_ only through OnChildRemoved, so one for a widget that is not a child
    // here could outlive that widget.
    if (child == nullptr || child->parent != this) return;
    layouts_[child] = layout;
    RequestLayout();
}

ChildLayout Stack::ChildLayoutOf(const Widget* child) const {
    auto it = layouts_.find(child);
    return it != layouts_.end() ? it->second : ChildLayout{};
}

// The map is keyed by address. A stale entry would pass to a later child that happens to be
// allocated at the same place.
void Stack::OnChildRemoved(Widget* child) { layouts_.erase(child); }

// The spacer is an ordinary child, so the normal gap applies on both sides of it: with a spacing
// of 8, a spacer of 10 between two widgets sets them 26 apart.
Widget* Stack::AddSpacer(float size) { return Add<Spacer>(this, ChildLayout::Fixed(size)); }

Widget* Stack::AddStretch(float weight) { return Add<Spacer>(this, ChildLayout::Flex(weight)); }

void Stack::SetPadding(float all) { SetPadding(all, all, all, all); }

void Stack::SetPadding(float left, float top, float right, float bottom) {
    padLeft = left;
    padTop = top;
    padRight = right;
    padBottom = bottom;
    RequestLayout();
}

void Stack::SetSpacing(float value) {
    spacing = value;
    RequestLayout();
}

// Fills lines greedily and returns one size per visible child in sizes. With a limit of 200, a
// spacing of 10 and widths 90, 90 and 50, the first two make a line of 190; the third would bring
// it to 250 and starts a new line. Line widths leave out the padding.
std::vector<Stack::Line> Stack::BreakLines(const std::vector<Widget*>& visible, float limit,
                                           std::vector<SizeF>& sizes) {
    sizes.clear();
    std::vector<Line> lines;
    Line line;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const ChildLayout layout = ChildLayoutOf(visible[i]);
        SizeF size;
        if (layout.sizing == Sizing::Fixed) {
            // A fixed child is measured at its own width, because its height can depend on it.
            // Weighted children take the other branch and count at their measured width, so
            // weights have no effect in wrap mode.
            size = SizeF{FixedOf(layout), visible[i]->Measure(FixedOf(layout)).height};
        } else {
            size = visible[i]->Measure(limit);
        }
        // A child wider than the limit is cut to it and so still fits on a line of its own.
        size.width = std::min(size.width, limit);
        sizes.push_back(size);
        // The half unit of tolerance keeps float rounding from pushing a child that just fits onto
        // the next line. The count check prevents an empty line before the first child.
        if (line.count > 0 && line.width + spacing + size.width > limit + 0.5f) {
            lines.push_back(line);
            line = Line{i, 0, 0, 0};
        }
        line.width = line.count == 0 ? size.width : line.width + spacing + size.width;
        line.height = std::max(line.height, size.height);
        if (line.count == 0) line.first = i;
        ++line.count;
    }
    if (line.count > 0) lines.push_back(line);
    return lines;
}

float Stack::LastLineWidth(float availableWidth) {
    const float inner = IsUnbounded(availableWidth) ? kUnbounded : std::max(availableWidth - padLeft - padRight, 0.0f);
    std::vector<SizeF> sizes;
    const std::vector<Line> lines = BreakLines(VisibleChildren(), inner, sizes);
    // Includes the left padding but not the right, so the result is the line's end measured from
    // the stack's left edge: a last line of 90 with a left padding of 16 gives 106.
    return lines.empty() ? 0.0f : padLeft + lines.back().width;
}

SizeF Stack::Measure(float availableWidth) {
    const float inner = IsUnbounded(availableWidth) ? kUnbounded : std::max(availableWidth - padLeft - padRight, 0.0f);
    const std::vector<Widget*> visible = VisibleChildren();
    const bool horizontal = axis == StackAxis::Horizontal;

    if (horizontal && wrap) {
        std::vector<SizeF> sizes;
        const std::vector<Line> lines = BreakLines(visible, inner, sizes);
        float widest = 0;
        float height = 0;
        for (const Line& line : lines) {
            widest = std::max(widest, line.width);
            height += line.height;
        }
        // Gaps lie only between lines: three lines of height 20 with a lineGap of 8 come to 76.
        if (lines.size() > 1) height += static_cast<float>(lines.size() - 1) * lineGap;
        return SizeF{padLeft + padRight + widest, padTop + padBottom + height};
    }

    float main = 0;
    float cross = 0;
    float flexSum = 0;
    std::size_t n = 0;
    for (Widget* child : visible) {
        const ChildLayout layout = ChildLayoutOf(child);
        ++n;
        if (!horizontal) {
            // In a vertical stack the height is still open, so a weighted child counts with its
            // measured height; sharing out free height is left to ArrangeLinear.
            const SizeF m = child->Measure(inner);
            main += layout.sizing == Sizing::Fixed ? FixedOf(layout) : m.height;
            cross = std::max(cross, m.width);
        } else if (layout.sizing == Sizing::Fixed) {
            main += FixedOf(layout);
            cross = std::max(cross, child->Measure(FixedOf(layout)).height);
        } else if (layout.sizing == Sizing::Natural) {
            const SizeF m = child->Measure(inner);
            main += std::min(m.width, inner);
            cross = std::max(cross, m.height);
        } else {
            // Weighted children in a row have to wait, since their widths depend on what the
            // others leave over.
            flexSum += WeightOf(layout);
        }
    }
    if (horizontal && flexSum > 0) {
        const float gaps = n >= 2 ? static_cast<float>(n - 1) * spacing : 0.0f;
        // With an inner width of 300, other children taking 100 and two gaps of 10, 180 is free;
        // weights 1 and 2 then get 60 and 120. Without a width limit there is nothing to divide,
        // and each weighted child is measured unbounded.
        const float free = IsUnbounded(inner) ? kUnbounded : std::max(0.0f, inner - main - gaps);
        for (Widget* child : visible) {
            const ChildLayout layout = ChildLayoutOf(child);
            if (layout.sizing != Sizing::Flex) continue;
            const float share = IsUnbounded(free) ? kUnbounded : WeightOf(layout) * free / flexSum;
            const SizeF m = child->Measure(share);
            // Counts what the child needs, up to its share, so a row can report less than the
            // available width even though ArrangeLinear hands out the full share.
            main += std::min(m.width, share);
            cross = std::max(cross, m.height);
        }
    }
    if (n >= 2) main += static_cast<float>(n - 1) * spacing;
    if (!horizontal) return SizeF{padLeft + padRight + cross, padTop + padBottom + main};
    return SizeF{padLeft + padRight + main, padTop + padBottom + cross};
}

void Stack::Arrange() {
    const std::vector<Widget*> visible = VisibleChildren();
    if (axis == StackAxis::Horizontal && wrap) {
        ArrangeWrapped(visible);
    } else {
        ArrangeLinear(visible);
    }
}

void Stack::ArrangeWrapped(const std::vector<Widget*>& visible) {
    const float inner = std::max(bounds.width - padLeft - padRight, 0.0f);
    std::vector<SizeF> sizes;
    // Lines are broken again from the final bounds. If that width differs from the one given to
    // Measure, the number of lines, and so the height, can differ too.
    const std::vector<Line> lines = BreakLines(visible, inner, sizes);
    float top = bounds.y + padTop;
    for (const Line& line : lines) {
        float x = bounds.x + padLeft;
        // Each line is justified by itself, so a short last line is centred or moved to the end
        // independently of the lines above.
        if (justify == Justify::Centre) x += (inner - line.width) / 2;
        if (justify == Justify::End) x += inner - line.width;
        for (std::size_t i = line.first; i < line.first + line.count; ++i) {
            Widget* child = visible[i];
            const SizeF size = sizes[i];
            const CrossAlign align = AlignOf(ChildLayoutOf(child));
            float y = top;
            float height = size.height;
            if (align == CrossAlign::Stretch) height = line.height;
            // The child is centred within its line, not within the stack: a child of height 24 in
            // a line of height 40 moves down by 8.
            if (align == CrossAlign::Centre) y += (line.height - size.height) / 2;
            if (align == CrossAlign::End) y += line.height - size.height;
            child->bounds = RectF{x, y, size.width, height};
            child->Arrange();
            x += size.width + spacing;
        }
        top += line.height + lineGap;
    }
}

// Works in two passes: the first finds the room taken by natural and fixed children, the second
// hands out the weighted shares and sets the bounds. Both axes share the code, with main running
// along the stack and cross running across it.
void Stack::ArrangeLinear(const std::vector<Widget*>& visible) {
    const bool horizontal = axis == StackAxis::Horizontal;
    const float innerWidth = std::max(bounds.width - padLeft - padRight, 0.0f);
    const float innerHeight = std::max(bounds.height - padTop - padBottom, 0.0f);
    const float mainRoom = horizontal ? innerWidth : innerHeight;
    const float crossRoom = horizontal ? innerHeight : innerWidth;

    std::vector<Placed> placed;
    placed.reserve(visible.size());
    float used = 0;
    float flexSum = 0;
    for (Widget* child : visible) {
        Placed p{child, ChildLayoutOf(child), SizeF{}, 0};
        switch (p.layout.sizing) {
            case Sizing::Natural:
                p.size = child->Measure(innerWidth);
                // A natural width is cut to the room, but a natural height is not, so a tall
                // column can run past the bottom of its bounds.
                p.main = horizontal ? std::min(p.size.width, mainRoom) : p.size.height;
                break;
            case Sizing::Fixed: p.main = FixedOf(p.layout); break;
            case Sizing::Flex: flexSum += WeightOf(p.layout); break;
        }
        used += p.main;
        placed.push_back(p);
    }
    // The empty case is separate because size() - 1 is unsigned and would wrap to a huge number.
    const float gaps = placed.empty() ? 0.0f : static_cast<float>(placed.size() - 1) * spacing;
    // Never negative: when the children need more than the room, they keep their sizes and overrun
    // the end, and weighted children get zero.
    const float free = std::max(0.0f, mainRoom - (gaps + used));
    float position = horizontal ? bounds.x + padLeft : bounds.y + padTop;
    // Weighted children use up the free room, so justify has something to move only when there are
    // none with a positive weight.
    if (!(flexSum > 0)) {
        if (justify == Justify::Centre) position += free / 2;
        if (justify == Justify::End) position += free;
    }
    const float crossEdge = horizontal ? bounds.y + padTop : bounds.x + padLeft;
    for (Placed& p : placed) {
        if (p.layout.sizing == Sizing::Flex) p.main = flexSum > 0 ? WeightOf(p.layout) * free / flexSum : 0.0f;
        const CrossAlign align = AlignOf(p.layout);
        float crossSize = crossRoom;
        if (align != CrossAlign::Stretch) {
            if (horizontal) {
                // Measured again at the final width, because the height can depend on it and a
                // weighted child has no width until its share is known.
                crossSize = std::min(p.child->Measure(p.main).height, crossRoom);
            } else if (p.layout.sizing == Sizing::Natural) {
                // The first pass already measured this child at the same inner width, so its size
                // is reused.
                crossSize = std::min(p.size.width, crossRoom);
            } else {
                crossSize = std::min(p.child->Measure(crossRoom).width, crossRoom);
            }
        }
        float crossPos = crossEdge;
        if (align == CrossAlign::Centre) crossPos += (crossRoom - crossSize) / 2;
        if (align == CrossAlign::End) crossPos += crossRoom - crossSize;
        p.child->bounds = horizontal ? RectF{position, crossPos, p.main, crossSize}
                                     : RectF{crossPos, position, crossSize, p.main};
        p.child->Arrange();
        position += p.main + spacing;
    }
}

Card::Card() {
    padLeft = padTop = padRight = padBottom = 16;
    spacing = 8;
}

bool Card::IsFocusable() { return Clickable() && IsEnabledInTree(); }

bool Card::OnMouseDown(const MouseEvent& event) {
    // Disabled cards and cards without a callback refuse the press, as do buttons other than the
    // left one.
    return Clickable() && IsEnabledInTree() && event.button == MouseButton::Left;
}

bool Card::OnMouseUp(const MouseEvent& event) {
    if (!Clickable() || event.button != MouseButton::Left) return false;
    // Releasing outside the card cancels the click, yet the release still counts as handled.
    if (bounds.Contains(event.pos) && IsEnabledInTree()) {
        auto click = onClick;  // the handler may replace itself or destroy the card
        click();
    }
    return true;
}

bool Card::OnKeyDown(const KeyEvent& event) {
    if (!Clickable()) return false;
    if (event.key != keys::Enter && event.key != keys::Space) return false;
    // A disabled clickable card swallows Enter and Space without running the callback.
    if (IsEnabledInTree()) {
        auto click = onClick;
        click();
    }
    return true;
}

void Card::OnMouseEnter() {
    if (Clickable()) AnimateTo(this, hover, 1);
}

void Card::OnMouseLeave() {
    if (Clickable()) AnimateTo(this, hover, 0);
}

CursorKind Card::Cursor() { return Clickable() ? CursorKind::Hand : CursorKind::None; }

bool Card::Animate(double nowMs) {
    const bool running = hover.Step(nowMs);
    Invalidate();
    return running;
}

// Draws from back to front: shadow, fill, one border, then the focus ring. The hover tween affects
// the fill only while the card is clickable and enabled.
void Card::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    // Surfaces let the backdrop through only on screen; when rendering to PNG the card keeps its
    // full alpha.
    const bool translucent = theme.BackdropActive() && !theme.RenderingToPng();
    const float surfaceFactor = translucent ? (theme.Dark() ? 0.8f : 0.82f) : 1.0f;
    ColorF fill = theme.Color(ColorId::Surface);
    if (Clickable() && IsEnabledInTree()) {
        fill = MixColor(fill, theme.Color(ColorId::SurfaceHover), hover.current);
        // The pressed colour replaces the hover mix and disappears when the pointer leaves, which
        // matches OnMouseUp ignoring a release outside.
        if (pressed && hovered) fill = theme.Color(ColorId::SurfacePressed);
    }
    // Applied after the colour is chosen, so normal, hovered and pressed fills are equally
    // translucent.
    fill.a *= surfaceFactor;
    PaintShadow(ctx, bounds, 14, 8);
    ctx.FillRect(bounds, fill, 14);
    // Selection takes precedence over the two plain borders, so only one border is drawn.
    if (selected) {
        ctx.StrokeRect(bounds, theme.Color(ColorId::Accent), 2, 14);
    } else if (translucent) {
        ctx.StrokeRect(bounds, ColorF{1, 1, 1, theme.Dark() ? 0.08f : 0.85f}, 1, 14);
    } else {
        ctx.StrokeRect(bounds, theme.Color(ColorId::ControlBorder), 1, 14);
    }
    if (focused && KeyboardCuesVisible()) {
        // The ring lies 3 outside the card, and its radius of 17 is the card's 14 plus 3, which
        // keeps the corners concentric. It reaches beyond bounds.
        const RectF ring{bounds.x - 3, bounds.y - 3, bounds.width + 6, bounds.height + 6};
        ctx.StrokeRect(ring, theme.Color(ColorId::FocusRing), 2, 17);
    }
}

}  // namespace velmora::ui
