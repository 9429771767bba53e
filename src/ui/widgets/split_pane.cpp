/*
 * Splits a width between two panes and a splitter, and turns drags, clicks and keys on the
 * splitter into a new ratio or collapsed flag. The ratio is the first pane's share of the room
 * left beside the splitter. Widths turns it into pane widths for both Measure and Arrange, and
 * ApplyRatioFor goes the other way for user input. The input handlers change the state and lay out
 * first and call Notify last, so a callback sees the finished state.
 */
#include "ui/widgets/split_pane.h"

#include <algorithm>
#include <cmath>

#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui {

namespace {

constexpr float kSplitter = 8;
constexpr float kKeyStep = 24;

}  // namespace

SplitPane::SplitPane() { splitter_ = Add<Splitter>(this, *this); }

// The slot is nulled before the old pane is destroyed, so First and Second never return a dead
// pane meanwhile. The splitter is taken out and added again to stay the last child; it is the same
// object, so splitter_ remains valid.
void SplitPane::ReplacePane(Widget*& slot, std::unique_ptr<Widget> pane) {
    if (slot != nullptr) {
        std::unique_ptr<Widget> old = RemoveChild(slot);
        slot = nullptr;
        old.reset();
    }
    std::unique_ptr<Widget> handle = RemoveChild(splitter_);
    slot = AddChild(std::move(pane));
    AddChild(std::move(handle));
    RequestLayout();
}

// With 160 as both minimums, a width of 1008 leaves a room of 1000, and a ratio of 0.6 gives 600
// and 400. At a room of 380 the ratio asks for 228, which would leave the second pane 152, so the
// first is cut to 220.
std::pair<float, float> SplitPane::Widths(float width) const {
    const float room = std::max(width - kSplitter, 0.0f);
    if (collapsed_) return {room, 0.0f};
    float first = 0;
    const float minimums = minFirst + minSecond;
    if (room < minimums) {
        // Too narrow for both minimums: the room is shared in proportion to them and the ratio is
        // ignored. A room of 200 with minimums 160 and 160 gives 100 and 100.
        first = minimums > 0 ? std::round(minFirst * room / minimums) : std::round(ratio_ * room);
    } else {
        first = std::round(room * std::clamp(ratio_, 0.0f, 1.0f));
        if (first > room - minSecond) {
            first = room - minSecond;
        } else if (first < minFirst) {
            first = minFirst;
        }
    }
    return {first, room - first};
}

SizeF SplitPane::Measure(float availableWidth) {
    // A width this large stands for no limit, and a share of it would be useless as a pane width,
    // so 640 takes its place.
    const float width = availableWidth >= 1e29f ? 640.0f : availableWidth;
    const auto [first, second] = Widths(width);
    float height = 0;
    if (first_ != nullptr && first_->visible) height = std::max(height, first_->Measure(first).height);
    if (!collapsed_ && second_ != nullptr && second_->visible) height = std::max(height, second_->Measure(second).height);
    return SizeF{width, std::max(height, 0.0f)};
}

void SplitPane::Arrange() {
    const auto [first, second] = Widths(bounds.width);
    if (first_ != nullptr) {
        first_->bounds = RectF{bounds.x, bounds.y, first, bounds.height};
        first_->Arrange();
    }
    splitter_->bounds = RectF{bounds.x + first, bounds.y, kSplitter, bounds.height};
    splitter_->Arrange();
    if (second_ != nullptr) {
        // While collapsed, first fills the room, so the splitter sits at the right edge and this
        // pane gets zero width.
        second_->bounds = RectF{bounds.x + first + kSplitter, bounds.y, second, bounds.height};
        second_->Arrange();
    }
}

void SplitPane::Relayout() {
    Arrange();
    Invalidate();
}

void SplitPane::SetRatio(float value) {
    // NaN needs its own case because std::clamp would pass it through. The minimum widths are not
    // applied here but in Widths, so Ratio can differ from the split on screen.
    ratio_ = std::isnan(value) ? 0.5f : std::clamp(value, 0.0f, 1.0f);
    Relayout();
}

void SplitPane::SetCollapsed(bool value) {
    // ratio_ is left alone, so expanding brings back the earlier split.
    collapsed_ = value;
    if (second_ != nullptr) second_->SetVisible(!value);
    Relayout();
}

// Needs current bounds, and leaves layout and callbacks to the caller. With a room of 1000 and
// minimums of 160, a wish of 100 becomes 160 and ratio 0.16, and a wish of 900 becomes 840 and
// ratio 0.84.
void SplitPane::ApplyRatioFor(float firstWidth) {
    const float room = std::max(bounds.width - kSplitter, 0.0f);
    if (room <= 0) {
        ratio_ = 0.5f;
        return;
    }
    float p = firstWidth;
    if (room < minFirst + minSecond) {
        p = std::clamp(p, 0.0f, room);
    } else {
        p = std::min(std::max(p, minFirst), room - minSecond);  // the upper bound wins when they cross
    }
    ratio_ = p / room;
}

void SplitPane::SetRatioFromX(float x) {
    ApplyRatioFor(x - bounds.x);
    Relayout();
}

void SplitPane::NotifyRatio() {
    if (!onRatioChanged) return;
    // Calling a copy keeps the running function alive if the handler assigns a new onRatioChanged.
    auto changed = onRatioChanged;
    changed(ratio_);
}

void SplitPane::Notify(bool collapseChanged) {
    if (collapseChanged) {
        if (!onCollapseChanged) return;
        auto changed = onCollapseChanged;
        changed(collapsed_);
    } else {
        NotifyRatio();
    }
}

bool SplitPane::Splitter::OnMouseDown(const MouseEvent& event) {
    if (event.button != MouseButton::Left || !IsEnabledInTree()) return false;
    // Remembers where in the splitter the press landed, so the first move does not make it jump.
    // Pressed 3 from its left edge and moved to x 650, the splitter's left edge goes to 647.
    grab_ = event.pos.x - bounds.x;
    moved = false;
    // A collapsed splitter cannot be dragged, but the press is still accepted; OnMouseUp then
    // expands the pane.
    dragging = !pane_.collapsed_;
    return true;
}

bool SplitPane::Splitter::OnMouseMove(const MouseEvent& event) {
    if (!dragging || !pressed) return false;
    moved = true;
    // Moves only change the layout; the callback waits for the release, so one drag reports one
    // ratio.
    pane_.ApplyRatioFor(event.pos.x - grab_ - pane_.bounds.x);
    pane_.Relayout();
    return true;
}

bool SplitPane::Splitter::OnMouseUp(const MouseEvent& event) {
    if (event.button != MouseButton::Left) return false;
    // Read before dragging is cleared. A press and release without a move reports nothing.
    const bool wasMoved = dragging && moved;
    dragging = false;
    Invalidate();
    if (pane_.collapsed_) {
        if (bounds.Contains(event.pos)) {
            pane_.SetCollapsed(false);
            pane_.Notify(true);
        }
    } else if (wasMoved) {
        pane_.Notify(false);
    }
    return true;
}

bool SplitPane::Splitter::OnDoubleClick(const MouseEvent& event) {
    if (event.button != MouseButton::Left || pane_.collapsed_) return false;
    // Ends the drag begun by the press, so later moves cannot alter the ratio kept for expanding.
    dragging = false;
    pane_.SetCollapsed(true);
    pane_.Notify(true);
    return true;
}

bool SplitPane::Splitter::OnKeyDown(const KeyEvent& event) {
    switch (event.key) {
        case keys::Enter:
        case keys::Space:
            pane_.SetCollapsed(!pane_.collapsed_);
            pane_.Notify(true);
            return true;
        case keys::Left:
        case keys::Right: {
            if (pane_.collapsed_) return true;
            // Steps from the width on screen, not from ratio_. With a room of 1000, minimums of
            // 160 and a ratio of 0.9, the first pane shows 840, and Left moves it to 816; counting
            // from 900 would give 876, which is clamped back to 840.
            const float first = pane_.Widths(pane_.bounds.width).first;
            pane_.ApplyRatioFor(first + (event.key == keys::Left ? -kKeyStep : kKeyStep));
            pane_.Relayout();
            pane_.Notify(false);
            return true;
        }
        default: return false;
    }
}

void SplitPane::Splitter::OnMouseEnter() { AnimateTo(this, hover, 1); }

void SplitPane::Splitter::OnMouseLeave() { AnimateTo(this, hover, 0); }

CursorKind SplitPane::Splitter::Cursor() { return pane_.collapsed_ ? CursorKind::Hand : CursorKind::SizeWE; }

bool SplitPane::Splitter::Animate(double nowMs) {
    const bool running = hover.Step(nowMs);
    Invalidate();
    return running;
}

void SplitPane::Splitter::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const RectF& b = bounds;
    const float cx = std::round(b.x + b.width / 2);
    const float v = dragging ? 1.0f : hover.current;
    if (pane_.collapsed_) {
        const RectF tab{b.x, b.y + (b.height - 36) / 2, b.width, 36};
        ctx.FillRect(tab, MixColor(theme.Color(ColorId::ControlFill), theme.Color(ColorId::ControlFillHover), v), 6);
        ctx.StrokeRect(tab, theme.Color(ColorId::ControlBorder), 1, 6);
        ctx.Icon(IconId::ChevronLeft, RectF{b.x, tab.y + (36 - b.width) / 2, b.width, b.width},
                 theme.Color(ColorId::TextSecondary));
    } else {
        ctx.Line(PointF{cx, b.y}, PointF{cx, b.Bottom()}, theme.Color(ColorId::Divider), 1);
        if (v > 0.01f || focused) {
            ColorF grip = theme.Color(dragging ? ColorId::Accent : ColorId::ControlBorderStrong);
            // Keyboard focus shows the grip at full strength; otherwise it fades with the hover
            // value.
            if (!dragging) grip.a = std::max(v, focused ? 1.0f : 0.0f);
            ctx.FillRect(RectF{cx - 2, b.y + (b.height - 36) / 2, 4, 36}, grip, 2);
        }
    }
    PaintFocusRing(ctx, *this, RectF{b.x + 1, b.y, std::max(b.width - 2, 0.0f), b.height}, 6);
}

}  // namespace velmora::ui
