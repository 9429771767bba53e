/*
 * Turns a list of rows into content offsets once, in the constructor, and uses them for painting,
 * hit testing and scrolling alike. Pointer and keys move one shared highlight, which passes over
 * separators, headers and disabled rows. A release, Enter or Space goes through Choose, which may
 * end in the popup's deletion, so nothing after that call may touch a member.
 */
#include "ui/widgets/list_popup.h"

#include <algorithm>

#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/builders.h"

namespace velmora::ui {

namespace {

constexpr float kPopupMargin = 4;
constexpr float kListWheelStep = 64;
constexpr TextSpec kRowSpec{TextStyle::Body, 0, 1, false, true};
constexpr TextSpec kHeaderSpec{TextStyle::Caption, 0, 2, false, true};

}  // namespace

// The body reads items_ because the parameter has been moved from. Offsets are running sums of the
// row heights: text, separator, text gives tops 4, 36 and 45, and a content height of 45 + 32 + 4
// = 81. They stay valid because the rows do not change afterwards.
ListPopup::ListPopup(std::vector<ListPopupItem> items, int current) : items_(std::move(items)) {
    const int count = static_cast<int>(items_.size());
    current_ = current >= 0 && current < count ? current : -1;
    highlight_ = current_;
    float top = kPopupMargin;
    tops_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
        tops_.push_back(top);
        top += RowHeight(i);
    }
}

ListPopup::~ListPopup() {
    if (onDestroyed) {
        // Moved to a local first, so the member no longer holds the callback while it runs.
        auto destroyed = std::move(onDestroyed);
        destroyed();
    }
}

// Separator is tested before header, the same order Paint uses, so a row with both flags is sized
// and drawn as a separator.
float ListPopup::RowHeight(std::size_t row) const {
    const ListPopupItem& item = items_[row];
    if (item.separator) return 9;
    if (item.header) return 28;
    return 32;
}

float ListPopup::ContentHeight() const {
    return tops_.empty() ? 2 * kPopupMargin : tops_.back() + RowHeight(items_.size() - 1) + kPopupMargin;
}

SizeF ListPopup::PreferredSize() {
    float widest = 0;
    for (const ListPopupItem& item : items_) {
        if (item.separator) continue;
        widest = std::max(widest, MeasureText(item.text, kRowSpec, kUnbounded).width);
    }
    // Paint insets row text by 16 on each side, so the 40 leaves 8 to spare: a widest text of 100
    // gives a popup of 140 with 108 for the text.
    return SizeF{widest + 40, ContentHeight()};
}

bool ListPopup::Selectable(int row) const {
    if (row < 0 || row >= static_cast<int>(items_.size())) return false;
    const ListPopupItem& item = items_[static_cast<std::size_t>(row)];
    return item.enabled && !item.separator && !item.header;
}

bool ListPopup::Marked(int row) const {
    return row == current_ || std::find(marked.begin(), marked.end(), row) != marked.end();
}

void ListPopup::ClampScroll() {
    // The inner max keeps the upper limit at 0 when the content is shorter than the popup;
    // std::clamp needs its limits in order.
    scroll_ = std::clamp(scroll_, 0.0f, std::max(ContentHeight() - bounds.height, 0.0f));
}

void ListPopup::KeepVisible(int row) {
    if (row < 0 || row >= static_cast<int>(items_.size())) return;
    const float top = tops_[static_cast<std::size_t>(row)];
    const float height = RowHeight(static_cast<std::size_t>(row));
    // Scrolls by the least amount that shows the row and its margin. In a view 100 high at scroll
    // 0, a row at 100 needs 100 + 32 + 4 = 136, so the scroll becomes 36; going back to the first
    // row, at 4, returns it to 0.
    if (scroll_ > top - kPopupMargin) {
        scroll_ = std::max(top - kPopupMargin, 0.0f);
    } else if (top + height + kPopupMargin > scroll_ + bounds.height) {
        scroll_ = top + height + kPopupMargin - bounds.height;
    }
}

void ListPopup::Arrange() {
    // The bounds may have changed, so the old scroll is brought into range before the highlighted
    // row is shown.
    ClampScroll();
    if (highlight_ >= 0) KeepVisible(highlight_);
}

int ListPopup::RowAt(PointF point) const {
    if (!bounds.Contains(point)) return -1;
    const float y = point.y - bounds.y + scroll_;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // Half-open ranges give a shared edge to the lower row: with tops 4 and 36, y = 36 is row
        // 1. The margins belong to no row, while separators and headers are still reported.
        if (tops_[i] <= y && y < tops_[i] + RowHeight(i)) return static_cast<int>(i);
    }
    return -1;
}

void ListPopup::Choose(int row) {
    // Also turns away -1, from a release outside the rows or from Enter with no highlight.
    if (!Selectable(row) || !onChoose) return;
    auto choose = onChoose;  // the popup may be closed and deleted by the choice
    choose(row);
}

bool ListPopup::OnMouseDown(const MouseEvent& /*event*/) { return true; }

bool ListPopup::OnMouseUp(const MouseEvent& event) {
    // The row under the release counts, whichever row was pressed.
    Choose(RowAt(event.pos));
    return true;
}

bool ListPopup::OnMouseMove(const MouseEvent& event) {
    const int row = RowAt(event.pos);
    // Over a separator, header or disabled row the highlight stays where it was.
    if (Selectable(row) && row != highlight_) {
        highlight_ = row;
        KeepVisible(row);
        Invalidate();
    }
    return true;
}

bool ListPopup::OnWheel(PointF /*position*/, float notches) {
    // Positive notches move towards the top, two text rows each; the highlight keeps its row and
    // may scroll out of view.
    scroll_ -= notches * kListWheelStep;
    ClampScroll();
    Invalidate();
    return true;
}

void ListPopup::OnMouseLeave() { Invalidate(); }

void ListPopup::MoveHighlight(int step) {
    const int count = static_cast<int>(items_.size());
    if (count == 0) return;
    int n = highlight_;
    for (int tries = 0; tries < count; ++tries) {
        // With no highlight, the search enters at the first row going down or the last going up.
        // The clamp stops it at the ends.
        n = n >= 0 ? std::clamp(n + step, 0, count - 1) : (step > 0 ? 0 : count - 1);
        if (Selectable(n)) {
            if (n != highlight_) {
                highlight_ = n;
                KeepVisible(n);
                Invalidate();
            }
            return;
        }
        // The end was reached without a selectable row, so the highlight stays put instead of
        // trying the same row again.
        if ((step > 0 && n == count - 1) || (step < 0 && n == 0)) return;
    }
}

bool ListPopup::OnKeyDown(const KeyEvent& event) {
    switch (event.key) {
        case keys::Enter:
        case keys::Space: Choose(highlight_); return true;
        case keys::Up: MoveHighlight(-1); return true;
        case keys::Down: MoveHighlight(1); return true;
        case keys::Home:
            // Clearing the highlight makes the search start from the top, so it lands on the first
            // selectable row; End does the same from the bottom.
            highlight_ = -1;
            MoveHighlight(1);
            return true;
        case keys::End:
            highlight_ = -1;
            MoveHighlight(-1);
            return true;
        default: return false;
    }
}

void ListPopup::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const RectF& b = bounds;
    PaintShadow(ctx, b, 14, 10);
    ctx.FillRect(b, theme.Color(ColorId::Surface), 14);
    ctx.StrokeRect(b, theme.Color(ColorId::ControlBorder), 1, 14);
    // The clip is one unit inside the edge, so partly scrolled rows do not paint over the border.
    ctx.PushClip(RectF{b.x + 1, b.y + 1, std::max(b.width - 2, 0.0f), std::max(b.height - 2, 0.0f)});
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // The inverse of the mapping in RowAt; both must use the same offsets and scroll, or
        // clicks would miss the painted rows.
        const float top = b.y + tops_[i] - scroll_;
        const float height = RowHeight(i);
        if (!(b.y <= top + height && top <= b.Bottom())) continue;
        const ListPopupItem& item = items_[i];
        const int row = static_cast<int>(i);
        if (item.separator) {
            ctx.Line(PointF{b.x + 4, top + height / 2}, PointF{b.Right() - 4, top + height / 2},
                     theme.Color(ColorId::Divider), 1);
            continue;
        }
        if (item.header) {
            ctx.Text(item.text, RectF{b.x + 16, top, b.width - 32, height - 4}, kHeaderSpec,
                     theme.Color(ColorId::TextSecondary));
            continue;
        }
        const float left = b.x + 4;
        const float width = b.width - 8;
        const RectF box{left, top + 2, std::max(width, 0.0f), std::max(height - 4, 0.0f)};
        // A disabled current row can start out highlighted, so the enabled test lets it fall
        // through to the marked fill.
        if (row == highlight_ && item.enabled) {
            ctx.FillRect(box, theme.Color(ColorId::ControlFillHover), 6);
        } else if (Marked(row)) {
            ctx.FillRect(box, theme.Color(ColorId::ControlFillPressed), 6);
        }
        // Drawn apart from the fills, so a marked row keeps its accent strip while highlighted.
        if (Marked(row)) ctx.FillRect(RectF{left, top + (height - 16) / 2, 3, 16}, theme.Color(ColorId::Accent), 1.5f);
        ctx.Text(item.text, RectF{left + 12, top, width - 24, height}, kRowSpec,
                 theme.Color(item.enabled ? ColorId::TextPrimary : ColorId::TextDisabled));
    }
    ctx.PopClip();
}

}  // namespace velmora::ui
