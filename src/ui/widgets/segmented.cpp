/*
 * Shows a row of labelled segments with one chosen, and slides a mark to the new one when the
 * choice changes. Widths are worked out from the label texts whenever they are needed, so painting
 * and hit testing share the same borders and follow a changed text. Mouse, keyboard and
 * SetSelected meet in Select, which stores the index, starts the slide and, for user input only,
 * calls onChange.
 */
#include "ui/widgets/segmented.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/builders.h"

namespace velmora::ui {

namespace {

// Labels are measured in the strong style that the chosen one is painted in, so the segments keep
// their widths when the choice moves.
constexpr TextSpec kMeasureSpec{TextStyle::BodyStrong, 0, 1, false, true};
constexpr float kInset = 3;

}  // namespace

Segmented::Segmented(std::vector<UiText> items, int selected)
    : indicator(MakeTween(200, static_cast<float>(selected))), items_(std::move(items)), selected_(selected) {}

std::vector<float> Segmented::NaturalWidths() const {
    std::vector<float> widths;
    widths.reserve(items_.size());
    for (const UiText& item : items_) {
        widths.push_back(std::ceil(MeasureText(item.Resolve(), kMeasureSpec, kUnbounded).width) + 32);
    }
    return widths;
}

SizeF Segmented::Measure(float /*availableWidth*/) {
    const std::vector<float> natural = NaturalWidths();
    const auto n = static_cast<float>(natural.size());
    const float sum = std::accumulate(natural.begin(), natural.end(), 0.0f);
    const float widest = natural.empty() ? 0.0f : *std::max_element(natural.begin(), natural.end());
    // Asks for equal segments when they cost at most 15% more than the natural widths. 80, 90 and
    // 100 sum to 270, and 310.5 covers 300, so it takes 300; 60, 70 and 140 would need 420, so it
    // stays at 270.
    const float content = sum * 1.15f >= n * widest ? n * widest : sum;
    return SizeF{content + 2 * kInset, 32};
}

std::vector<float> Segmented::SegmentWidths() const {
    std::vector<float> natural = NaturalWidths();
    if (natural.empty()) return natural;
    const auto n = static_cast<float>(natural.size());
    const float room = std::max(bounds.width - 2 * kInset, 0.0f);
    const float sum = std::accumulate(natural.begin(), natural.end(), 0.0f);
    const float widest = *std::max_element(natural.begin(), natural.end());
    for (float& w : natural) {
        // Equal shares if the widest label fits in one; otherwise spare room is spread evenly, or
        // a shortage is shared in proportion. Natural widths of 60, 70 and 140 become 70, 80 and
        // 150 in a room of 300, and 30, 35 and 70 in one of 135.
        if (room / n >= widest || sum <= 0) {
            w = room / n;
        } else if (room >= sum) {
            w += (room - sum) / n;
        } else {
            w = room * w / sum;
        }
    }
    return natural;
}

float Segmented::LeastWidth() const {
    const std::vector<float> natural = NaturalWidths();
    const float sum = std::accumulate(natural.begin(), natural.end(), 0.0f);
    // Narrower than the sum, each segment gets its share of the room; its text needs all but the
    // 16 DIPs of padding either side, less the 4 that Paint keeps clear.
    float least = 0;
    // Solves room * w / sum - 8 >= w - 32 for the room. For 60, 70 and 140 the widest decides: 270
    // * 116 / 140 is about 223.7, so the result is 224 plus the insets, 230. A natural width is at
    // least 32, so w is never zero.
    for (const float w : natural) least = std::max(least, sum * (w - 24) / w);
    return std::ceil(least) + 2 * kInset;
}

RectF Segmented::SegmentRect(float position) const {
    const std::vector<float> widths = SegmentWidths();
    const RectF track{bounds.x, bounds.y + kInset, 0, std::max(bounds.height - 2 * kInset, 0.0f)};
    if (widths.empty()) return track;
    const int last = static_cast<int>(widths.size()) - 1;
    const float p = std::clamp(position, 0.0f, static_cast<float>(last));
    const int k = static_cast<int>(std::floor(p));
    // The fraction blends two neighbours, for the sliding mark. With widths of 70, 80 and 150,
    // position 1.5 starts 70 + 40 past the inset and is 80 + 35 = 115 wide.
    const float f = p - static_cast<float>(k);
    float left = bounds.x + kInset;
    for (int i = 0; i < k; ++i) left += widths[static_cast<std::size_t>(i)];
    const float own = widths[static_cast<std::size_t>(k)];
    const float next = k < last ? widths[static_cast<std::size_t>(k + 1)] : own;
    if (k < last) left += f * own;
    return RectF{left, track.y, own + (next - own) * f, track.height};
}

int Segmented::IndexAt(PointF point) const {
    if (items_.empty() || !bounds.Contains(point)) return -1;
    const std::vector<float> widths = SegmentWidths();
    float right = bounds.x + kInset;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        right += widths[i];
        if (right > point.x) return static_cast<int>(i);
    }
    // Reached in the right inset, or when rounding leaves the sum short of the edge. A point
    // exactly on a border belongs to the segment after it.
    return static_cast<int>(widths.size()) - 1;
}

void Segmented::Select(int index, bool notify) {
    if (index == selected_) return;
    selected_ = index;
    AnimateTo(this, indicator, static_cast<float>(index));
    Invalidate();
    if (notify && onChange) {
        // The call comes last, so the handler finds the new index in place; the copy keeps the
        // callable alive if onChange is reassigned during it.
        auto change = onChange;
        change(index);
    }
}

void Segmented::SetSelected(int index) {
    if (items_.empty()) return;
    Select(std::clamp(index, 0, static_cast<int>(items_.size()) - 1), false);
}

bool Segmented::OnMouseDown(const MouseEvent& event) {
    if (!IsEnabledInTree() || event.button != MouseButton::Left) return false;
    pressedIndex_ = IndexAt(event.pos);
    Invalidate();
    return true;
}

bool Segmented::OnMouseUp(const MouseEvent& event) {
    const int pressedAt = pressedIndex_;
    pressedIndex_ = -1;
    Invalidate();
    if (event.button != MouseButton::Left) return false;
    const int index = IndexAt(event.pos);
    // A press counts only when it is released over the segment it began on; dragging off it
    // cancels.
    if (index < 0 || index != pressedAt) return true;
    Select(std::min(index, static_cast<int>(items_.size()) - 1), true);
    return true;
}

bool Segmented::OnMouseMove(const MouseEvent& event) {
    const int index = IndexAt(event.pos);
    if (index != hoveredIndex_) {
        hoveredIndex_ = index;
        Invalidate();
    }
    return false;
}

void Segmented::OnMouseLeave() {
    hoveredIndex_ = -1;
    Invalidate();
}

bool Segmented::OnKeyDown(const KeyEvent& event) {
    int step = 0;
    if (event.key == keys::Left || event.key == keys::Up) step = -1;
    if (event.key == keys::Right || event.key == keys::Down) step = 1;
    if (step == 0) return false;
    if (!items_.empty()) {  // with no items the keys are taken and change nothing
        // The ends do not wrap: at the first or last segment the clamped index is unchanged, and
        // Select returns without notifying.
        Select(std::clamp(selected_ + step, 0, static_cast<int>(items_.size()) - 1), true);
    }
    return true;
}

bool Segmented::Animate(double nowMs) {
    const bool running = indicator.Step(nowMs);
    Invalidate();
    return running;
}

void Segmented::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const bool enabled = IsEnabledInTree();
    ctx.FillRect(bounds, theme.Color(ColorId::ControlFillDisabled), 8);
    ctx.StrokeRect(bounds, theme.Color(ColorId::ControlBorder), 1, 8);
    if (items_.empty()) return;  // the track only
    if (enabled) {
        for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
            if (i == selected_ || (i != hoveredIndex_ && i != pressedIndex_)) continue;
            ctx.FillRect(SegmentRect(static_cast<float>(i)),
                         theme.Color(i == pressedIndex_ ? ColorId::ControlFillPressed : ColorId::ControlFillHover), 6);
        }
    }
    // Painted over the hover fills and under the labels. Labels take their style from selected_,
    // so they change at once while the mark is still sliding.
    RectF mark = SegmentRect(indicator.current);
    mark.x = std::round(mark.x);
    mark.width = std::round(mark.width);
    ctx.FillRect(mark, theme.Color(ColorId::Surface), 6);
    ctx.StrokeRect(mark, theme.Color(ColorId::ControlBorder), 1, 6);
    const float line = std::min(mark.width / 3, 16.0f);
    ctx.FillRect(RectF{mark.x + (mark.width - line) / 2, mark.Bottom() - 3.5f, line, 2.5f},
                 theme.Color(enabled ? ColorId::Accent : ColorId::TextDisabled), 1.5f);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const RectF segment = SegmentRect(static_cast<float>(i));
        const bool chosen = static_cast<int>(i) == selected_;
        const TextSpec spec{chosen ? TextStyle::BodyStrong : TextStyle::Body, 1, 1, false, true};
        const ColorId color = !enabled ? ColorId::TextDisabled : (chosen ? ColorId::TextPrimary : ColorId::TextSecondary);
        ctx.Text(items_[i].Resolve(), RectF{segment.x + 4, bounds.y - 2, std::max(segment.width - 8, 0.0f), bounds.height},
                 spec, theme.Color(color));
    }
    PaintFocusRing(ctx, *this, bounds, 8);
}

}  // namespace velmora::ui
