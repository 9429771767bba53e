/*
 * Sizes, paints and hit-tests a table of field rows with two values each. ColumnsFor derives the
 * column widths and header height from the texts; Measure, Arrange, Paint and RowCut each call it
 * afresh, so they agree for the same width. RowAt instead uses the header height that Arrange
 * stored, so mouse positions match the picture only after a layout pass. Mouse presses and keys
 * meet in Select, which passes selected_ and onSelect to MoveSelection, while SetSelected writes
 * the index directly.
 */
#include "ui/widgets/compare_table.h"

#include <algorithm>
#include <cmath>

#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/item_marks.h"

namespace velmora::ui {

namespace {

constexpr float kRowHeight = 32;
// Gives the one-line width of a header; the wrapping spec below gives its height in a given room
// and is the one painted.
constexpr TextSpec kHeaderMeasureSpec{TextStyle::Caption, 0, 1, false, true};
constexpr TextSpec kHeaderWrapSpec{TextStyle::Caption, 0, 1, true, true};
constexpr TextSpec kValueSpec{TextStyle::Monospace, 0, 1, false, true};

// Measuring and painting both take the style from here, so a differing row is sized in the
// stronger face it is drawn with.
TextSpec FieldSpec(bool differs) { return TextSpec{differs ? TextStyle::BodyStrong : TextStyle::Body, 0, 1, false, true}; }

float Width(const std::wstring& text, const TextSpec& spec) { return MeasureText(text, spec, kUnbounded).width; }

}  // namespace

CompareTable::Columns CompareTable::ColumnsFor(float width) const {
    const std::wstring fieldHeader = fieldHeader_.Resolve();
    const std::wstring firstHeader = firstHeader_.Resolve();
    const std::wstring secondHeader = secondHeader_.Resolve();
    float fieldWidth = Width(fieldHeader, kHeaderMeasureSpec);
    // Headers can wrap, so they ask for only 60% of their one-line width: a header 200 wide asks
    // for 120. Values stay on one line and ask for their full width.
    float valueWidth = 0.6f * std::max(Width(firstHeader, kHeaderMeasureSpec), Width(secondHeader, kHeaderMeasureSpec));
    for (const CompareRow& row : rows_) {
        fieldWidth = std::max(fieldWidth, Width(row.field, FieldSpec(row.differs)));
        valueWidth = std::max({valueWidth, Width(row.first, kValueSpec), Width(row.second, kValueSpec)});
    }
    // 12 of padding on each side; the field column adds 3 for the bar that marks differing rows.
    // Paint and RowCut subtract the same 24 and 27, so these numbers must change together.
    const float v = std::max(72.0f, valueWidth) + 24;
    const float f = fieldWidth + 24 + 3;
    Columns columns;
    if (width >= 2 * v + f) {
        columns.field = f;
    } else {
        // Too narrow for all texts: the field column shrinks in proportion, within 30% to 60% of
        // the width. With f 200, v 150 and width 400 it gets 200 * 400 / 500 = 160, and each value
        // column gets 120.
        columns.field = std::clamp(f * width / (2 * v + f), 0.3f * width, 0.6f * width);
    }
    columns.value = std::max((width - columns.field) / 2, 0.0f);
    const float fieldHeaderHeight = MeasureText(fieldHeader, kHeaderWrapSpec, std::max(columns.field - 27, 1.0f)).height;
    const float valueRoom = std::max(columns.value - 24, 1.0f);
    const float tallest = std::max({fieldHeaderHeight, MeasureText(firstHeader, kHeaderWrapSpec, valueRoom).height,
                                    MeasureText(secondHeader, kHeaderWrapSpec, valueRoom).height});
    columns.header = std::max(std::ceil(tallest + 14), 32.0f);
    return columns;
}

SizeF CompareTable::Measure(float availableWidth) {
    // An unbounded width cannot be filled, so 520 stands in for it.
    const float width = availableWidth >= 1e29f ? 520.0f : availableWidth;
    return SizeF{width, static_cast<float>(rows_.size()) * kRowHeight + ColumnsFor(width).header};
}

void CompareTable::Arrange() { headerHeight_ = ColumnsFor(bounds.width).header; }

void CompareTable::SetHeaders(UiText field, UiText first, UiText second) {
    fieldHeader_ = std::move(field);
    firstHeader_ = std::move(first);
    secondHeader_ = std::move(second);
    RequestLayout();
}

void CompareTable::SetRows(std::vector<CompareRow> rows) {
    rows_ = std::move(rows);
    // The selection is kept by index, not by content: after new rows arrive, index 2 stays
    // selected if it exists, whatever that row now holds.
    if (selected_ >= static_cast<int>(rows_.size())) selected_ = -1;
    hoverRow_ = -1;
    RequestLayout();
}

void CompareTable::SetSelected(int index) {
    selected_ = index >= 0 && index < static_cast<int>(rows_.size()) ? index : -1;
    Invalidate();
}

void CompareTable::Select(int index) { MoveSelection(*this, selected_, index, onSelect); }

int CompareTable::RowAt(PointF point) const {
    if (!bounds.Contains(point)) return -1;
    const float below = point.y - bounds.y - headerHeight_;
    if (below < 0) return -1;
    // With a 32 high header, a point 100 below the top is 68 into the rows, so row 2. The
    // comparison is made in the wide type before narrowing to int.
    const auto row = static_cast<long long>(std::floor(below / kRowHeight));
    return row < static_cast<long long>(rows_.size()) ? static_cast<int>(row) : -1;
}

bool CompareTable::OnMouseDown(const MouseEvent& event) {
    if (!IsEnabledInTree() || event.button != MouseButton::Left) return false;
    const int row = RowAt(event.pos);
    if (row >= 0) Select(row);
    // A left press on the header is also taken, though it selects nothing.
    return true;
}

bool CompareTable::OnMouseMove(const MouseEvent& event) {
    MoveHover(*this, hoverRow_, RowAt(event.pos));
    return false;
}

void CompareTable::OnMouseLeave() { MoveHover(*this, hoverRow_, -1); }

bool CompareTable::OnKeyDown(const KeyEvent& event) {
    if (!IsEnabledInTree() || rows_.empty()) return false;
    const int last = static_cast<int>(rows_.size()) - 1;
    switch (event.key) {
        case keys::Home: Select(0); return true;
        case keys::End: Select(last); return true;
        // With nothing selected (-1), both Up and Down land on row 0; at either end the index
        // stays put.
        case keys::Up: Select(std::max(selected_ - 1, 0)); return true;
        case keys::Down: Select(std::min(selected_ + 1, last)); return true;
        default: return false;
    }
}

bool CompareTable::RowCut(int row) const {
    // Also rejects the -1 of no hover, which TooltipText relies on before it indexes rows_.
    if (row < 0 || row >= static_cast<int>(rows_.size())) return false;
    const CompareRow& r = rows_[static_cast<std::size_t>(row)];
    const Columns columns = ColumnsFor(bounds.width);
    const float valueRoom = columns.value - 24;
    return Width(r.first, kValueSpec) > valueRoom || Width(r.second, kValueSpec) > valueRoom ||
           Width(r.field, FieldSpec(r.differs)) > columns.field - 27;
}

std::wstring CompareTable::TooltipText() {
    if (!RowCut(hoverRow_)) return {};
    const CompareRow& row = rows_[static_cast<std::size_t>(hoverRow_)];
    return row.field + L"\n" + firstHeader_.Resolve() + L": " + row.first + L"\n" + secondHeader_.Resolve() + L": " +
           row.second;
}

void CompareTable::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const RectF& b = bounds;
    const Columns columns = ColumnsFor(b.width);
    const float c = columns.field;
    const float p = columns.value;
    const float h = columns.header;
    const ColorF headerColor = theme.Color(ColorId::TextSecondary);
    const auto header = [&](const UiText& text, float left, float width, float room) {
        const std::wstring resolved = text.Resolve();
        // The wrapped height at the column's room centres the text in the band; the floor of 1
        // keeps the measuring width positive in a collapsed column.
        const float th = MeasureText(resolved, kHeaderWrapSpec, std::max(room, 1.0f)).height;
        ctx.Text(resolved, RectF{left, b.y + std::max((h - th) / 2, 0.0f), width, th + 1}, kHeaderWrapSpec, headerColor);
    };
    header(fieldHeader_, b.x + 15, std::max(c - 27, 0.0f), c - 27);
    header(firstHeader_, b.x + c + 12, std::max(p - 24, 0.0f), p - 24);
    header(secondHeader_, b.x + c + p + 12, std::max(p - 24, 0.0f), p - 24);
    ctx.Line(PointF{b.x, b.y + h - 0.5f}, PointF{b.Right(), b.y + h - 0.5f}, theme.Color(ColorId::Divider), 1);

    const bool enabled = IsEnabledInTree();
    const ColorF rowColor = theme.Color(enabled ? ColorId::TextPrimary : ColorId::TextDisabled);
    const ColorF quiet = theme.Color(ColorId::TextSecondary);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const CompareRow& row = rows_[i];
        const int index = static_cast<int>(i);
        const float top = b.y + h + kRowHeight * static_cast<float>(i);
        const RectF box{b.x + 2, top + 2, std::max(b.width - 4, 0.0f), 28};
        // One fill per row: selection wins over the difference tint, and the tint wins over hover.
        if (index == selected_) {
            ctx.FillRect(box, theme.Color(ColorId::SelectedBackground), 6);
        } else if (row.differs) {
            ColorF tint = theme.Color(ColorId::Warning);
            tint.a = theme.Dark() ? 0.16f : 0.12f;
            ctx.FillRect(box, tint, 6);
        } else if (index == hoverRow_ && enabled) {
            ctx.FillRect(box, theme.Color(ColorId::ControlFillHover), 6);
        }
        // Drawn over whichever fill was chosen, so a selected row still shows that its values
        // differ. The bar is centred in the box: 5 + 18 + 5 = 28.
        if (row.differs) ctx.FillRect(RectF{b.x + 2, top + 2 + 5, 3, 18}, theme.Color(ColorId::Warning), 1.5f);
        ctx.Text(row.field, RectF{b.x + 15, top, std::max(c - 27, 0.0f), kRowHeight}, FieldSpec(row.differs), rowColor);
        const ColorF valueColor = row.differs || !enabled ? rowColor : quiet;
        const float valueWidth = std::max(p - 24, 0.0f);
        ctx.Text(row.first, RectF{b.x + c + 12, top, valueWidth, kRowHeight}, kValueSpec, valueColor);
        ctx.Text(row.second, RectF{b.x + c + p + 12, top, valueWidth, kRowHeight}, kValueSpec, valueColor);
        // Divider lines appear only between two plain rows; next to a tinted box they are left
        // out.
        if (i + 1 < rows_.size() && !row.differs && !rows_[i + 1].differs) {
            const float y = top + kRowHeight - 0.5f;
            ctx.Line(PointF{b.x + 12, y}, PointF{b.Right() - 12, y}, theme.Color(ColorId::Divider), 1);
        }
    }
    if (focused && KeyboardCuesVisible()) {
        const ColorF ring = theme.Color(ColorId::FocusRing);
        // Without a selection the ring surrounds the whole table; otherwise it surrounds the
        // selected row, one unit outside its 32 height on either side.
        if (selected_ < 0) {
            ctx.StrokeRect(RectF{b.x - 3, b.y - 3, b.width + 6, b.height + 6}, ring, 2, 11);
        } else {
            const float top = b.y + h + kRowHeight * static_cast<float>(selected_);
            ctx.StrokeRect(RectF{b.x - 1, top - 1, std::max(b.width - 4, 0.0f) + 6, 34}, ring, 2, 9);
        }
    }
}

}  // namespace velmora::ui
