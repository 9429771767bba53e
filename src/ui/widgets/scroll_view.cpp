/*
 * Turns wheel steps, thumb drags and reveal requests into one vertical offset, then places the
 * content and the bar from it. Requests end in ScrollTo, which clamps a target; the offset jumps
 * there or eases there through Animate, and LayoutContent moves the content and copies range, page
 * and position into the bar. The bar does not move itself: it calls onScroll and relies on its
 * owner to write position back. Arrange must come first, since the scroll limit rests on the
 * content height it measures.
 */
#include "ui/widgets/scroll_view.h"

#include <algorithm>
#include <cmath>

#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui {

namespace {

constexpr float kBarWidth = 14;
constexpr double kScrollViewWheelStep = 80;
constexpr double kSmoothMs = 60;
constexpr float kMinThumb = 24;

}  // namespace

// The right edge stays 3 DIPs inside the bar while the thumb widens leftwards from 3 to 7. With
// height 206, range 1000 and page 200, the track is 200 and the thumb 40; position 400 of 800 puts
// it halfway along the free 160, 80 below the track's start.
RectF ScrollBar::ThumbRect() const {
    const float a = dragging ? 1.0f : hover.current;
    const float width = 3 + 4 * a;
    const float left = bounds.x + bounds.width - 3 - width;
    const float track = std::max(bounds.height - 6, 0.0f);
    float length = track;
    if (range > 0) length = static_cast<float>(std::min<double>(std::max<double>(page * track / range, kMinThumb), track));
    const double travel = range - page;
    float top = bounds.y + 3;
    if (travel > 0) top += static_cast<float>((track - length) * std::clamp(position / travel, 0.0, 1.0));
    return RectF{left, top, width, length};
}

void ScrollBar::Paint(RenderContext& ctx) {
    if (!Scrollable()) return;
    const Theme& theme = Theme::Get();
    const float a = dragging ? 1.0f : hover.current;
    const RectF thumb = ThumbRect();
    if (a > 0) {
        ColorF pill = theme.Color(ColorId::ControlFill);
        pill.a = 0.85f * a;
        ctx.FillRect(RectF{thumb.x - 2, bounds.y + 1, thumb.width + 4, bounds.height - 2}, pill, (thumb.width + 4) / 2);
    }
    ctx.FillRect(thumb, MixColor(theme.Color(ColorId::ScrollThumb), theme.Color(ColorId::ScrollThumbHover), a),
                 thumb.width / 2);
}

Widget* ScrollBar::HitTest(PointF point) {
    if (!visible || !Scrollable()) return nullptr;
    return Widget::HitTest(point);
}

bool ScrollBar::OnMouseDown(const MouseEvent& event) {
    if (event.button != MouseButton::Left || !Scrollable()) return false;
    const RectF thumb = ThumbRect();
    if (event.pos.y >= thumb.y && event.pos.y < thumb.Bottom()) {
        dragging = true;
        dragStartY_ = event.pos.y;
        dragStartPosition_ = position;
    } else {
        // A press beside the thumb asks for 0.9 of a page, so a tenth of the old view stays
        // visible: at 500 with a page of 200 it asks for 320 or 680.
        const double step = 0.9 * page;
        const double wanted = std::clamp(event.pos.y < thumb.y ? position - step : position + step, 0.0, MaxPosition());
        if (onScroll) {
            auto scroll = onScroll;
            scroll(wanted);
        }
    }
    Invalidate();
    return true;
}

bool ScrollBar::OnMouseMove(const MouseEvent& event) {
    if (!dragging) return false;
    const RectF thumb = ThumbRect();
    const double travel = std::max(bounds.height - 6, 0.0f) - thumb.height;
    if (travel > 0 && onScroll) {
        // Worked out from where the press began, so rounding does not add up over many moves. With
        // 160 of free track for 800 of travel, a drag of 16 DIPs asks for 80 more.
        const double wanted = std::clamp((event.pos.y - dragStartY_) * MaxPosition() / travel + dragStartPosition_, 0.0,
                                         MaxPosition());
        auto scroll = onScroll;
        scroll(wanted);
    }
    return true;
}

bool ScrollBar::OnMouseUp(const MouseEvent& event) {
    if (!dragging) return false;
    dragging = false;
    // OnMouseLeave skips the fade during a drag, so a release outside the bar has to start it.
    if (!bounds.Contains(event.pos)) AnimateTo(this, hover, 0);
    Invalidate();
    return true;
}

void ScrollBar::OnMouseEnter() { AnimateTo(this, hover, 1); }

void ScrollBar::OnMouseLeave() {
    if (!dragging) AnimateTo(this, hover, 0);
}

bool ScrollBar::Animate(double nowMs) {
    const bool running = hover.Step(nowMs);
    Invalidate();
    return running;
}

ScrollView::ScrollView() {
    bar_ = Add<ScrollBar>(this);
    bar_->onScroll = [this](double value) { ScrollTo(value, false); };
}

void ScrollView::InstallContent(std::unique_ptr<Widget> content) {
    if (content_ != nullptr) {
        std::unique_ptr<Widget> old = RemoveChild(content_);
        content_ = nullptr;
        old.reset();
    }
    std::unique_ptr<Widget> bar = RemoveChild(bar_);
    content_ = AddChild(std::move(content));
    AddChild(std::move(bar));
    offset_ = 0;
    target_ = 0;
}

SizeF ScrollView::Measure(float availableWidth) {
    return content_ != nullptr ? content_->Measure(availableWidth) : SizeF{};
}

double ScrollView::MaxOffset() const { return std::max(0.0, contentHeight_ - bounds.height); }

void ScrollView::LayoutContent() {
    if (content_ != nullptr) {
        // Only the drawn place is rounded to whole DIPs; offset_ keeps its fraction, so that small
        // easing steps still add up.
        content_->bounds = RectF{bounds.x, bounds.y - static_cast<float>(std::round(offset_)), bounds.width,
                                 static_cast<float>(contentHeight_)};
        content_->Arrange();
    }
    bar_->bounds = RectF{bounds.x + bounds.width - kBarWidth, bounds.y, kBarWidth, bounds.height};
    bar_->Arrange();
    if (bar_->range != contentHeight_ || bar_->page != bounds.height || bar_->position != offset_) {
        bar_->range = contentHeight_;
        bar_->page = bounds.height;
        bar_->position = std::clamp(offset_, 0.0, bar_->MaxPosition());
        bar_->Invalidate();
    }
    Invalidate();
}

void ScrollView::Arrange() {
    const double viewport = bounds.height;
    // At least the viewport, so short content gives a MaxOffset of 0. The height must be set
    // before the clamps, which pull both offsets back when the content shrinks.
    contentHeight_ = viewport;
    if (content_ != nullptr) contentHeight_ = std::max<double>(content_->Measure(bounds.width).height, viewport);
    const double maxOffset = MaxOffset();
    target_ = std::clamp(target_, 0.0, maxOffset);
    offset_ = std::clamp(offset_, 0.0, maxOffset);
    LayoutContent();
}

void ScrollView::ScrollTo(double value, bool animate) {
    target_ = std::clamp(value, 0.0, MaxOffset());
    if (animate && Host() != nullptr) {
        lastTick_ = NowMs();
        Host()->StartAnimation(this);
        return;
    }
    offset_ = target_;
    LayoutContent();
}

void ScrollView::RevealNow(const RectF& rect, double margin) {
    // Shifts the rectangle to where it will be at the target offset. With a view of 0 to 400,
    // margin 10, offset 0 and target 100, one at 600 to 650 counts as 500 to 550; the target moves
    // by 160 to 260, and it ends at 390.
    const double top = rect.y + offset_ - target_;
    const double bottom = top + rect.height;
    const double viewTop = static_cast<double>(bounds.y) + margin;
    const double viewBottom = static_cast<double>(bounds.y) + bounds.height - margin;
    double next = target_;
    if (top < viewTop) {
        next = target_ - (viewTop - top);
    } else if (bottom > viewBottom) {
        next = target_ + std::min(top - viewTop, bottom - viewBottom);
    }
    if (next != target_) ScrollTo(next, false);
}

bool ScrollView::OnWheel(PointF /*position*/, float notches) {
    const double maxOffset = MaxOffset();
    if (maxOffset <= 0) return false;
    // The ends are tested on the target, not the offset, so notches given during a scroll add up:
    // three ask for 240 DIPs.
    if (notches > 0 && target_ <= 0) return false;
    if (notches < 0 && target_ >= maxOffset) return false;
    ScrollTo(target_ - static_cast<double>(notches) * kScrollViewWheelStep, true);
    return true;
}

bool ScrollView::Animate(double nowMs) {
    const double dt = std::max(nowMs - lastTick_, 1.0);
    lastTick_ = nowMs;
    // The decay depends on elapsed time, not on the number of frames: from 0 towards 80, a step of
    // 16 ms covers about 23% and lands near 18.7.
    const double next = offset_ + (target_ - offset_) * (1 - std::exp(-dt / kSmoothMs));
    // A step that no longer moves the offset would repeat forever: settle on the target.
    if (std::abs(target_ - next) < 0.5 || next == offset_) {
        offset_ = target_;
    } else {
        offset_ = next;
    }
    LayoutContent();
    return offset_ != target_;
}

}  // namespace velmora::ui
