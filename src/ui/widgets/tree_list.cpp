/*
 * Draws and drives a scrolling list of the rows that model_ builds from a TreeDataSource. The
 * model holds rows, expansion, selection and checks; the code here turns row indexes into
 * positions, and pointer positions back into rows, parts and columns. position_ is where the list
 * stands and target_ where it is heading: the wheel moves target_ and Animate closes the gap,
 * while the bar and the keyboard set both. Each change of position or row count goes through
 * UpdateScroll, which clamps the two and updates the bar. Input handlers change the model first
 * and call the owner's callbacks after that.
 */
#include "ui/widgets/tree_list.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/language_manager.h"
#include "ui/animation.h"
#include "ui/render_context.h"
#include "ui/builders.h"
#include "ui/theme.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::ui {

TreeList::TreeList() {
    bar_ = Add<ScrollBar>(this);
    // The bar only reports the value it was moved to; its range, page and position are written by
    // UpdateScroll.
    bar_->onScroll = [this](double value) { OnBarScroll(value); };
}

void TreeList::SetColumns(std::vector<TreeColumn> columns) {
    columns_ = std::move(columns);
    // The pointer and a held press may rest on a column that is gone; the next move finds the
    // column under the pointer again. The columns are laid out now, not at the host's next
    // layout pass: a paint or a release before that must find one position per column.
    hoverColumn_ = -1;
    hoverHeader_ = -1;
    pressedHeader_ = -1;
    LayOutColumns();
    RequestLayout();
}

// Node ids are chosen by the source, so expansion and selection kept from the old one would point
// at unrelated nodes. The bar gets its new range when the layout reaches Arrange.
void TreeList::SetSource(TreeDataSource* source) {
    model_.SetSource(source);
    model_.ClearExpanded();
    model_.ClearSelection();
    model_.Reset();
    position_ = 0;
    target_ = 0;
    hoverRow_ = -1;
    RequestLayout();
}

// Unlike SetSource, this keeps the scroll position, clamped if there are fewer rows now. The
// hovered index is dropped because another node may have that row.
void TreeList::Refresh() {
    model_.Reset();
    hoverRow_ = -1;
    UpdateScroll(position_);
}

void TreeList::SetEmptyText(UiText text) {
    emptyText_ = std::move(text);
    Repaint();
}

void TreeList::SetShowChecks(bool show) {
    showChecks_ = show;
    Repaint();
}

void TreeList::Repaint() {
    // Everything the list draws lies in its bounds, its focus ring within 3 DIPs around them: a
    // change of the list repaints that part of the window and nothing else.
    InvalidateArea(RectF{bounds.x - 4, bounds.y - 4, bounds.width + 8, bounds.height + 8});
}

void TreeList::RepaintRows() {
    // A scroll, a selection or a check changes nothing in the header: its texts are not drawn
    // again (under wine each costs milliseconds).
    const float top = bounds.y + HeaderHeight();
    InvalidateArea(RectF{bounds.x - 4, top, bounds.width + 8, bounds.Bottom() + 4 - top});
}

float TreeList::BodyHeight() const { return std::max(bounds.height - HeaderHeight(), 0.0f); }

// Zero when all rows fit. Computed in double, since a float no longer holds every whole number
// above 16,777,216, which a long list passes.
double TreeList::MaxScroll() const {
    return std::max(static_cast<double>(model_.RowCount()) * kRowHeight - BodyHeight(), 0.0);
}

// RowTop and RowAt both use the rounded value, so a click meets the row that is drawn under it
// even in the middle of a glide.
double TreeList::RoundedPosition() const { return std::round(position_); }

// The large terms cancel in double before the result is narrowed. With rows 30 high, row 1,000,000
// lies at 30,000,000, where a float would already be off by whole units.
float TreeList::RowTop(std::int64_t row) const {
    return static_cast<float>(static_cast<double>(bounds.y + HeaderHeight()) + static_cast<double>(row) * kRowHeight -
                              RoundedPosition());
}

// Leaves target_ alone apart from clamping it, so a layout during a glide does not stop it. A
// caller that jumps must set target_ too, or a running animation would pull the list back.
void TreeList::UpdateScroll(double position) {
    const double maxScroll = MaxScroll();
    position_ = std::clamp(position, 0.0, maxScroll);
    target_ = std::clamp(target_, 0.0, maxScroll);
    bar_->bounds = RectF{bounds.Right() - kScrollBarWidth, bounds.y + HeaderHeight(), kScrollBarWidth, BodyHeight()};
    bar_->Arrange();
    const double range = static_cast<double>(model_.RowCount()) * kRowHeight;
    const double page = BodyHeight();
    if (bar_->range != range || bar_->page != page || bar_->position != position_) {
        bar_->range = range;
        bar_->page = page;
        bar_->position = std::clamp(position_, 0.0, std::max(range - page, 0.0));
    }
    RepaintRows();
}

void TreeList::OnBarScroll(double value) {
    const double v = std::clamp(value, 0.0, MaxScroll());
    target_ = v;
    UpdateScroll(v);
}

// Measures against target_, where a running glide will end, not against position_. With rows 30
// high, a body of 200 and target_ 0, row 7 spans 210 to 240 and the target becomes 40. A row that
// will be fully in view changes nothing.
void TreeList::EnsureRowVisible(std::int64_t row) {
    if (row < 0) return;
    const double top = static_cast<double>(row) * kRowHeight;
    const double body = BodyHeight();
    double next = 0;
    if (target_ > top) {
        next = top;
    } else if (top + kRowHeight > target_ + body) {
        next = top + kRowHeight - body;
    } else {
        return;
    }
    target_ = std::clamp(next, 0.0, MaxScroll());
    UpdateScroll(target_);
}

void TreeList::NotifySelection() {
    RepaintRows();
    if (onSelect) {
        // Calling a copy keeps the running function alive if the callee assigns a new onSelect;
        // the other callbacks are copied for the same reason.
        auto callback = onSelect;
        callback(model_.SelectedRow(), model_.SelectedNode());
    }
}

void TreeList::NotifyChecks() {
    RepaintRows();
    if (onCheckChanged) {
        auto callback = onCheckChanged;
        callback();
    }
}

void TreeList::CheckAll(bool checked) {
    model_.SetAllChecked(checked);
    NotifyChecks();
}

// Callers without a width limit pass about 1e30, which would be useless as a width, so 480 stands
// in for it.
SizeF TreeList::Measure(float availableWidth) { return SizeF{availableWidth >= 1e29f ? 480.0f : availableWidth, 248}; }

void TreeList::Arrange() {
    LayOutColumns();
    UpdateScroll(position_);
}

// Take 400 usable, a flexible column with minimum 170, and fixed ones of 150 (minimum 100) and 130
// (minimum 80). 120 are left, so 50 of the 100 giveable are taken: the fixed columns become 125
// and 105, the flexible one 170. With 300 usable all 100 are taken and the flexible column gets
// the remaining 120, below its minimum.
void TreeList::LayOutColumns() {
    float fixed = 0;
    float weights = 0;
    for (const TreeColumn& c : columns_) {
        if (c.flexible) {
            // A flexible column's width is its weight in sharing the free room, not a size.
            weights += std::max(c.width, 0.0f);
        } else {
            fixed += c.width;
        }
    }
    const float room = bounds.width - kRightGutter - fixed;
    // Flexible columns (names) below their minimum take room from the fixed ones, each down to its
    // own minimum, before anything runs past the edge: a fixed column's spare room is worth less
    // than a readable name.
    float flexMinimum = 0;
    float giveable = 0;
    for (const TreeColumn& c : columns_) {
        if (c.flexible) {
            flexMinimum += c.minWidth;
        } else {
            giveable += std::max(c.width - c.minWidth, 0.0f);
        }
    }
    const float taken = std::min(std::max(flexMinimum - room, 0.0f), giveable);
    const float free = std::max(room + taken, 0.0f);
    // With every fixed column at its minimum the flexible ones share what is left rather than
    // push the last columns out of sight past the edge (there is no sideways scrolling).
    const bool squeezed = free < flexMinimum;
    // One entry per column, as PaintHeader and PaintRowTexts index these arrays with positions
    // from columns_.
    columnX_.assign(columns_.size(), 0);
    columnW_.assign(columns_.size(), 0);
    float x = bounds.x;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const TreeColumn& c = columns_[i];
        float w = c.width;
        if (c.flexible) {
            // With no weights there is nothing to divide by; the column starts at 0 and is raised
            // to its minimum below unless squeezed.
            w = weights > 0 ? std::max(c.width, 0.0f) * free / weights : 0;
        } else if (taken > 0) {
            // Each fixed column gives in proportion to its spare room. taken is never more than
            // giveable, so the divisor is above zero here.
            w -= std::max(c.width - c.minWidth, 0.0f) * taken / giveable;
        }
        if (!c.flexible || !squeezed) w = std::max(w, c.minWidth);
        columnX_[i] = x;
        columnW_[i] = w;
        x += w;
    }
}

// Returns -1 over the header, outside the list and below the last row. With rows 30 high, a
// position of 45 and a point 20 below the header, (45 + 20) / 30 rounds down to row 2, which
// RowTop places from 15 to 45.
std::int64_t TreeList::RowAt(PointF p) const {
    const float bodyTop = bounds.y + HeaderHeight();
    if (p.x < bounds.x || p.x >= bounds.Right() || p.y < bodyTop || p.y >= bodyTop + BodyHeight()) return -1;
    const double row = std::floor((RoundedPosition() + p.y - bodyTop) / kRowHeight);
    if (row < 0 || row >= static_cast<double>(model_.RowCount())) return -1;
    return static_cast<std::int64_t>(row);
}

// The row is not checked: it must be a valid index into the model's rows.
TreeList::RowGeometry TreeList::GeometryOf(std::int64_t row) const {
    const float x0 = columnX_.empty() ? bounds.x : columnX_[0];
    const float depth = static_cast<float>(model_.Rows()[static_cast<std::size_t>(row)].depth);
    const float top = RowTop(row);
    return RowGeometry{x0 + 12 + depth * kIndent, top + kRowHeight / 2, top};
}

// The steps must match what PaintRowGlyphs draws: 22 for the expander, 28 for the check box, 24
// for a 16-wide icon and its gap. With all three the text starts 74 right of g.left.
RectF TreeList::FirstColumnTextRect(std::int64_t row) const {
    const RowGeometry g = GeometryOf(row);
    const float x0 = columnX_.empty() ? bounds.x : columnX_[0];
    const float w0 = columnW_.empty() ? bounds.width : columnW_[0];
    float left = g.left + 22;
    if (showChecks_) left += 28;
    TreeDataSource* source = model_.Source();
    if (source != nullptr && source->Icon(model_.Rows()[static_cast<std::size_t>(row)].node) != IconId::None) left += 24;
    return RectF{left, g.top, std::max(x0 + w0 - left - 8, 0.0f), kRowHeight};
}

// The width at which the first column would show this row's text uncut: if the text starts 86 into
// the column and is 100 wide, that is 194. Gives 0 without a source or for a row out of range.
float TreeList::FirstColumnNeed(std::int64_t row) const {
    TreeDataSource* source = model_.Source();
    if (source == nullptr || row < 0 || row >= model_.RowCount()) return 0;
    const std::uint64_t node = model_.Rows()[static_cast<std::size_t>(row)].node;
    const float x0 = columnX_.empty() ? bounds.x : columnX_[0];
    const float text = MeasureText(source->CellText(node, 0), TextSpec{source->CellStyle(node, 0)}, kUnbounded).width;
    // The text rectangle ends 8 before the column's edge.
    return FirstColumnTextRect(row).x - x0 + text + 8;
}

// The hit areas are larger than the glyphs: the box is drawn from g.left + 22 to + 40 but hit from
// + 18 to + 44. Where it overlaps the expander's area, from + 18 to + 20, the expander wins; a row
// without children has none.
TreeList::Part TreeList::PartAt(std::int64_t row, PointF p) const {
    if (row < 0 || row >= model_.RowCount()) return Part::None;
    const RowGeometry g = GeometryOf(row);
    if (model_.Rows()[static_cast<std::size_t>(row)].hasChildren != 0 &&
        RectF{g.left - 4, g.centre - 10, 24, 20}.Contains(p)) {
        return Part::Expander;
    }
    if (showChecks_ && RectF{g.left + 18, g.centre - 13, 26, 26}.Contains(p)) return Part::CheckBox;
    return Part::Body;
}

int TreeList::ColumnAtX(float x) const {
    int found = -1;
    for (std::size_t i = 0; i < columnX_.size(); ++i) {
        // The right edge belongs to the next column, and a column of zero width is never found.
        if (x >= columnX_[i] && x < columnX_[i] + columnW_[i]) found = static_cast<int>(i);
    }
    return found;
}

int TreeList::HeaderColumnAt(PointF p) const {
    if (!showHeader_ || p.y < bounds.y || p.y >= bounds.y + kHeaderHeight || p.x < bounds.x || p.x >= bounds.Right()) {
        return -1;
    }
    return ColumnAtX(p.x);
}

void TreeList::ToggleExpansion(std::int64_t row) {
    const TreeRow& r = model_.Rows()[static_cast<std::size_t>(row)];
    // r refers into the model's rows, which this call may rebuild, so it is not read afterwards.
    // Callers likewise have to fetch rows and indexes again.
    model_.SetExpanded(r.node, r.expanded == 0);
    // The row count has changed, so the scroll limits and the bar have to follow; collapsing near
    // the end can pull the list up.
    UpdateScroll(position_);
    if (onExpandChanged) {
        auto changed = onExpandChanged;
        changed();
    }
}

// Takes any index and clamps it, so stepping past either end stops at the first or last row. If
// SelectRow returns false, nothing scrolls and nobody is told.
void TreeList::SelectIndex(std::int64_t index) {
    const std::int64_t count = model_.RowCount();
    if (count == 0) return;  // nothing to clamp into
    if (!model_.SelectRow(std::clamp<std::int64_t>(index, 0, count - 1))) return;
    // Scrolled first, so the callback finds the list already showing the new row.
    EnsureRowVisible(model_.SelectedRow());
    NotifySelection();
}

void TreeList::PaintHeader(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const float top = bounds.y;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const TreeColumn& c = columns_[i];
        const float x = columnX_[i];
        const float w = columnW_[i];
        if (c.sortable && static_cast<int>(i) == hoverHeader_) {
            ctx.FillRect(RectF{x + 2, top + 4, std::max(w - 4, 0.0f), 24}, theme.Color(ColorId::ControlFillHover), 6);
        }
        float left = x + 12;
        // Lines the first header up with the row texts, past the expander and check box columns; a
        // row's icon is not counted.
        if (i == 0) left += 22 + (showChecks_ ? 28.0f : 0.0f);
        float right = x + w - 12;
        const bool sorted = static_cast<int>(i) == sortColumn_;
        // Room for the arrow: 10 wide with a gap of 4.
        if (sorted) right -= 14;
        const RectF rect{left, top, std::max(right - left, 0.0f), kHeaderHeight};
        const std::uint8_t align = c.kind == 1 ? 0 : c.align;
        const std::wstring text = c.header.Resolve();
        ctx.Text(text, rect, TextSpec{TextStyle::Caption, align, 1, false, true}, theme.Color(ColorId::TextSecondary));
        if (sorted) {
            // Text that does not fit is trimmed to the rectangle, so the arrow must not be placed
            // beyond that width.
            const float textWidth = std::min(MeasureText(text, TextSpec{TextStyle::Caption}, 1e30f).width, rect.width);
            float arrowX = rect.x + textWidth + 4;
            // In a rectangle 100 wide, centred text of 40 ends at 70, so the arrow starts at 74.
            // For right-aligned text it uses the 14 kept free beyond the rectangle.
            if (align == 1) arrowX = rect.x + (rect.width + textWidth) / 2 + 4;
            if (align == 2) arrowX = rect.x + rect.width + 4;
            ctx.Icon(sortAscending_ ? IconId::ChevronUp : IconId::ChevronDown, RectF{arrowX, top + 11, 10, 10},
                     theme.Color(ColorId::TextSecondary));
        }
    }
    ctx.FillRect(RectF{bounds.x, top + 31, bounds.width, 1}, theme.Color(ColorId::Divider), 0);
}

void TreeList::PaintRowBackground(RenderContext& ctx, std::int64_t row) {
    const Theme& theme = Theme::Get();
    const RowGeometry g = GeometryOf(row);
    const RectF inner{bounds.x + 4, g.top + 2, std::max(bounds.width - 8, 0.0f), kRowHeight - 4};
    if (row == model_.SelectedRow()) {
        ctx.FillRect(inner, theme.Color(ColorId::SelectedBackground), 6);
        ctx.FillRect(RectF{inner.x, inner.y + (inner.height - 16) / 2, 3, 16}, theme.Color(ColorId::Accent), 1.5f);
    } else if (row == hoverRow_ && IsEnabledInTree()) {
        ctx.FillRect(inner, theme.Color(ColorId::ControlFillHover), 6);
    }
}

void TreeList::PaintRowGlyphs(RenderContext& ctx, std::int64_t from, std::int64_t to) {
    const Theme& theme = Theme::Get();
    TreeDataSource& source = *model_.Source();
    const bool enabled = IsEnabledInTree();
    const ColorF ink = theme.Color(enabled ? ColorId::TextSecondary : ColorId::TextDisabled);
    // Boxes of one kind, drawn in one call each: most rows show the same few glyphs.
    std::vector<std::pair<IconId, std::vector<RectF>>> icons;
    auto addIcon = [&](IconId id, const RectF& rect) {
        auto it = std::find_if(icons.begin(), icons.end(), [&](const auto& entry) { return entry.first == id; });
        // insert may move the whole vector, so the iterator is replaced by the one it returns.
        if (it == icons.end()) it = icons.insert(icons.end(), {id, {}});
        it->second.push_back(rect);
    };
    std::vector<RectF> restingBoxes;  // unchecked, enabled, neither hot nor pressed
    for (std::int64_t row = from; row < to; ++row) {
        const TreeRow& r = model_.Rows()[static_cast<std::size_t>(row)];
        const RowGeometry g = GeometryOf(row);
        if (r.hasChildren != 0) {
            addIcon(r.expanded != 0 ? IconId::ChevronDown : IconId::ChevronRight,
                    RectF{g.left - 2 + 3, g.centre - 8 + 1, 14, 14});
        }
        if (showChecks_) {
            const RectF box{g.left + 22, g.centre - 9, 18, 18};
            const CheckState state = model_.CheckStateOfRow(row);
            const bool checkable = enabled && model_.IsRowCheckable(row);
            const bool hot = row == hoverRow_ && enabled;
            const bool pressed = row == pressedRow_ && pressedPart_ == Part::CheckBox;
            // Boxes in this state all look alike and can share one call. The others depend on
            // their own state, hover or press and are painted one by one.
            if (state == CheckState::Unchecked && checkable && !hot && !pressed) {
                restingBoxes.push_back(box);
            } else {
                PaintCheckBox(ctx, box, state, checkable, hot ? 0.6f : 0.0f, pressed);
            }
        }
        const IconId icon = source.Icon(r.node);
        if (icon != IconId::None) addIcon(icon, RectF{g.left + 22 + (showChecks_ ? 28.0f : 0.0f), g.centre - 8, 16, 16});
    }
    PaintRestingCheckBoxes(ctx, restingBoxes);
    for (const auto& [id, rects] : icons) ctx.Icons(id, rects, ink);
}

// Without columns the loop still runs once, so each row shows its cell 0. The column arrays are
// read only from the second column on, and are not touched in that case.
void TreeList::PaintRowTexts(RenderContext& ctx, std::int64_t row) {
    const Theme& theme = Theme::Get();
    TreeDataSource& source = *model_.Source();
    const TreeRow& r = model_.Rows()[static_cast<std::size_t>(row)];
    const bool enabled = IsEnabledInTree();
    const RowGeometry g = GeometryOf(row);
    for (std::size_t i = 0; i < std::max<std::size_t>(columns_.size(), 1); ++i) {
        const TreeColumn column = i < columns_.size() ? columns_[i] : TreeColumn{};
        RectF cell = FirstColumnTextRect(row);
        if (i > 0) cell = RectF{columnX_[i] + 12, g.top, std::max(columnW_[i] - 24, 0.0f), kRowHeight};
        if (cell.width <= 0) continue;
        if (column.kind == 1) {
            if (!source.HasRisk(r.node)) continue;
            const RiskLevel level = source.Risk(r.node);
            std::wstring text = source.CellText(r.node, i);
            // A source may leave a badge's text empty and gets the translated name of the risk
            // level instead.
            if (text.empty()) text = app::Tr(RiskLevelKey(level));
            PaintBadge(ctx, cell, level, text, column.align);
            continue;
        }
        const std::wstring text = source.CellText(r.node, i);
        if (text.empty()) continue;
        const std::uint8_t align = i == 0 ? 0 : column.align;
        ctx.Text(text, cell, TextSpec{source.CellStyle(r.node, i), align, 1, false, true},
                 theme.Color(enabled ? source.CellColor(r.node, i) : ColorId::TextDisabled));
    }
}

// Draws rows from up to, but not including, to. Backgrounds come first so that they cover nothing;
// glyphs get a pass of their own so that equal ones can be drawn together across rows.
void TreeList::PaintRows(RenderContext& ctx, std::int64_t from, std::int64_t to) {
    for (std::int64_t row = from; row < to; ++row) PaintRowBackground(ctx, row);
    PaintRowGlyphs(ctx, from, to);
    for (std::int64_t row = from; row < to; ++row) PaintRowTexts(ctx, row);
}

void TreeList::Paint(RenderContext& ctx) {
    if (showHeader_) PaintHeader(ctx);
    const RectF body{bounds.x, bounds.y + HeaderHeight(), bounds.width, BodyHeight()};
    ctx.PushClip(body);
    const std::int64_t count = model_.RowCount();
    if (count == 0 || model_.Source() == nullptr) {
        ctx.Text(emptyText_.Resolve(), body, TextSpec{TextStyle::Body, 1, 1, false, true},
                 Theme::Get().Color(ColorId::TextTertiary));
    } else {
        const double from = std::max(RoundedPosition(), 0.0);
        // The surface covers the body on whole device pixels, so what it keeps lands where
        // direct drawing would put it.
        const float scale = ctx.Dpi() > 0 ? ctx.Dpi() / 96.0f : 1.0f;
        const float left = SnapToPixel(body.x, scale);
        const float top = SnapToPixel(body.y, scale);
        const RectF area{left, top, SnapToPixel(body.Right(), scale) - left, SnapToPixel(body.Bottom(), scale) - top};
        if (!surface_.Paint(ctx, area, from, kRowHeight, count, *this)) {
            // Reached when the surface did not draw the rows. With rows 30 high, from 45 and a
            // body of 200, first is 1 and last is 9, so rows 1 to 8 are drawn, including those cut
            // at either edge.
            const auto first = static_cast<std::int64_t>(std::floor(from / kRowHeight));
            const auto last = static_cast<std::int64_t>(std::ceil((from + body.height) / kRowHeight));
            PaintRows(ctx, std::min(first, count), std::min(last, count));
        }
    }
    ctx.PopClip();
    // Drawn after the clip is removed, because the ring goes round the whole list and the clip
    // covers only the body.
    PaintFocusRing(ctx, *this, bounds, 8);
}

bool TreeList::OnMouseDown(const MouseEvent& event) {
    if (!IsEnabledInTree()) return false;
    const int header = HeaderColumnAt(event.pos);
    if (header >= 0) {
        pressedHeader_ = header;
        return true;
    }
    pressedHeader_ = -1;
    pressedRow_ = RowAt(event.pos);
    pressedPart_ = PartAt(pressedRow_, event.pos);
    // The right button selects on any part, so that a context menu concerns the selected row. The
    // left button selects only on the body: using an expander or a check box does not move the
    // selection.
    const bool selects = pressedRow_ >= 0 && (event.button == MouseButton::Right || pressedPart_ == Part::Body);
    if (selects && model_.SelectRow(pressedRow_)) NotifySelection();
    Repaint();
    return true;
}

bool TreeList::OnMouseUp(const MouseEvent& event) {
    const std::int64_t row = pressedRow_;
    const Part part = pressedPart_;
    const int header = pressedHeader_;
    // The press is cleared before anything is acted on, also when the list was disabled in the
    // meantime, so neither an early return nor a callback leaves a stale press.
    pressedRow_ = -1;
    pressedPart_ = Part::None;
    pressedHeader_ = -1;
    Repaint();
    if (!IsEnabledInTree()) return true;
    if (header >= 0) {
        // The index is still in range: SetColumns resets pressedHeader_ when it replaces the
        // columns.
        if (HeaderColumnAt(event.pos) == header && columns_[static_cast<std::size_t>(header)].sortable &&
            event.button == MouseButton::Left) {
            // Another column starts ascending, the same one flips. Only the arrow changes here;
            // ordering the rows is left to onSort.
            sortAscending_ = header != sortColumn_ ? true : !sortAscending_;
            sortColumn_ = header;
            Repaint();
            if (onSort) {
                auto callback = onSort;
                callback(header, sortAscending_);
            }
        }
        return true;
    }
    // RowAt returns only existing rows, so matching it also proves that the pressed index is still
    // valid if rows went away since the press.
    if (row < 0 || RowAt(event.pos) != row) return true;
    if (event.button == MouseButton::Right) {
        if (onContextMenu) {
            auto callback = onContextMenu;
            callback(static_cast<std::uint64_t>(row), model_.Rows()[static_cast<std::size_t>(row)].node, event.pos);
        }
        return true;
    }
    // The release has to hit the same part as well: a press on a check box released over the text
    // does nothing.
    if (event.button != MouseButton::Left || PartAt(row, event.pos) != part) return true;
    if (part == Part::Expander) {
        ToggleExpansion(row);
    } else if (part == Part::CheckBox && model_.IsRowCheckable(row)) {
        model_.ToggleRowCheck(row);
        NotifyChecks();
    }
    return true;
}

bool TreeList::OnDoubleClick(const MouseEvent& event) {
    if (!IsEnabledInTree() || event.button != MouseButton::Left) return false;
    const std::int64_t row = RowAt(event.pos);
    if (row < 0) return false;
    const Part part = PartAt(row, event.pos);
    // These parts act in OnMouseUp, so the double click is left unhandled there.
    if (part == Part::Expander || part == Part::CheckBox) return false;
    if (model_.Rows()[static_cast<std::size_t>(row)].hasChildren != 0) {
        ToggleExpansion(row);
    } else if (onActivate) {
        auto callback = onActivate;
        callback(row, model_.Rows()[static_cast<std::size_t>(row)].node);
    }
    return true;
}

bool TreeList::OnMouseMove(const MouseEvent& event) {
    const std::int64_t row = RowAt(event.pos);
    const int header = HeaderColumnAt(event.pos);
    // Stored without a repaint, since only TooltipText uses it.
    hoverColumn_ = ColumnAtX(event.pos.x);
    if (row != hoverRow_ || header != hoverHeader_) {
        hoverRow_ = row;
        hoverHeader_ = header;
        Repaint();
    }
    return false;
}

void TreeList::OnMouseLeave() {
    hoverRow_ = -1;
    hoverHeader_ = -1;
    Repaint();
}

bool TreeList::OnWheel(PointF /*position*/, float notches) {
    const double maxScroll = MaxScroll();
    // Returning false at either end leaves the turn to the caller. The test uses target_, so it
    // already holds while the list is still gliding towards that end.
    if (maxScroll <= 0 || (notches > 0 && target_ <= 0) || (notches < 0 && target_ >= maxScroll)) return false;
    target_ = std::clamp(target_ - static_cast<double>(notches) * kWheelStep, 0.0, maxScroll);
    if (WidgetHost* h = Host()) {
        // Without this the first step would count the time since the previous glide and jump most
        // of the way.
        lastStep_ = NowMs();
        h->StartAnimation(this);
    } else {
        UpdateScroll(target_);
    }
    return true;
}

// Each step covers a share of the remaining gap that depends on elapsed time, not on frame rate:
// after 16 ms it is 1 - exp(-16 / 60), about 0.23, so a gap of 100 shrinks by 23. dt is at least
// 1, so a clock that has not advanced still gives movement.
bool TreeList::Animate(double nowMs) {
    const double dt = std::max(nowMs - lastStep_, 1.0);
    lastStep_ = nowMs;
    const double before = position_;
    double next = position_ + (target_ - position_) * (1 - std::exp(-dt / 60));
    // Snap when close, and when a step no longer moves the position at all.
    const bool done = std::fabs(target_ - next) < 0.5 || next == before;
    if (done) next = target_;
    UpdateScroll(next);
    return !done;
}

bool TreeList::OnKeyDown(const KeyEvent& event) {
    if (!IsEnabledInTree()) return false;
    const std::int64_t count = model_.RowCount();
    const std::int64_t selected = model_.SelectedRow();
    const bool hasSelection = selected >= 0 && selected < count;
    // Whole rows in view, 6 for a body of 200 and rows 30 high. At least 1, so that the page keys
    // move even in a very low list.
    const auto pageRows = static_cast<std::int64_t>(std::max(std::floor(BodyHeight() / kRowHeight), 1.0f));
    const int key = event.key;
    if (key == keys::Apps || (key == keys::F10 && event.shift)) {
        if (!hasSelection || !onContextMenu) return false;
        // Scrolled first, because the menu point is taken from RowTop, which depends on the
        // position.
        EnsureRowVisible(selected);
        const PointF point{bounds.x + 48, RowTop(selected) + kRowHeight};
        auto callback = onContextMenu;
        callback(static_cast<std::uint64_t>(selected), model_.SelectedNode(), point);
        return true;
    }
    if (key == keys::Letter('A') && event.ctrl) {
        const TreeTotals totals = model_.RootTotals();
        // Checks everything unless everything is checked already: 5 of 8 leads to 8, and 8 of 8 to
        // none.
        CheckAll(totals.checked == 0 || totals.checked < totals.checkable);
        return true;
    }
    switch (key) {
        case keys::Enter: {
            if (!hasSelection) return false;
            if (model_.Rows()[static_cast<std::size_t>(selected)].hasChildren != 0) {
                ToggleExpansion(selected);
                Repaint();
            } else if (onActivate) {
                auto callback = onActivate;
                callback(selected, model_.SelectedNode());
            }
            return true;
        }
        case keys::Space:
            if (hasSelection && model_.IsRowCheckable(selected)) {
                model_.ToggleRowCheck(selected);
                EnsureRowVisible(selected);
                NotifyChecks();
            }
            // Consumed even when the row cannot be checked.
            return true;
        case keys::PageUp: SelectIndex(hasSelection ? selected - pageRows : 0); return true;
        case keys::PageDown: SelectIndex(hasSelection ? selected + pageRows : 0); return true;
        case keys::Home: SelectIndex(0); return true;
        // In an empty list this passes -1, which SelectIndex ignores.
        case keys::End: SelectIndex(count - 1); return true;
        case keys::Up: SelectIndex(hasSelection ? selected - 1 : 0); return true;
        case keys::Down: SelectIndex(hasSelection ? selected + 1 : 0); return true;
        case keys::Left: {
            if (!hasSelection) {
                SelectIndex(0);
                return true;
            }
            const TreeRow& r = model_.Rows()[static_cast<std::size_t>(selected)];
            if (r.expanded != 0) {
                ToggleExpansion(selected);
                // The index is read again because the callback inside ToggleExpansion may have
                // changed rows or selection.
                EnsureRowVisible(model_.SelectedRow());
                Repaint();
            } else if (r.parent >= 0) {
                // parent is a row index, negative for a top-level row, where Left does nothing
                // more.
                SelectIndex(r.parent);
            }
            return true;
        }
        case keys::Right: {
            if (!hasSelection) {
                SelectIndex(0);
                return true;
            }
            const TreeRow& r = model_.Rows()[static_cast<std::size_t>(selected)];
            if (r.hasChildren != 0 && r.expanded == 0) {
                ToggleExpansion(selected);
                EnsureRowVisible(model_.SelectedRow());
                Repaint();
            } else if (r.expanded != 0) {
                // An expanded group's first child is the row right below it.
                SelectIndex(selected + 1);
            }
            return true;
        }
        default: return false;
    }
}

// Prefers a badge that is cut off, with the source's tip under it, then the source's tip alone,
// then the first column's text if that is cut off.
std::wstring TreeList::TooltipText() {
    TreeDataSource* source = model_.Source();
    if (source == nullptr || columns_.empty() || hoverRow_ < 0 || hoverRow_ >= model_.RowCount()) return {};
    const std::uint64_t node = model_.Rows()[static_cast<std::size_t>(hoverRow_)].node;
    const std::wstring tip = source->Tooltip(node);
    // The first column is left out here, as is -1 for no column.
    const bool onColumn = hoverColumn_ > 0 && static_cast<std::size_t>(hoverColumn_) < columns_.size() &&
                          static_cast<std::size_t>(hoverColumn_) < columnW_.size();
    if (onColumn && columns_[static_cast<std::size_t>(hoverColumn_)].kind == 1 && source->HasRisk(node)) {
        std::wstring badge = source->CellText(node, static_cast<std::uint64_t>(hoverColumn_));
        if (badge.empty()) badge = app::Tr(RiskLevelKey(source->Risk(node)));
        // The 24 is the cell padding from PaintRowTexts, 12 on each side. The extra 0.5 keeps a
        // tiny measuring difference from counting as cut off: in a column of 100 the badge must be
        // wider than 76.5.
        if (MeasureBadge(badge).width > columnW_[static_cast<std::size_t>(hoverColumn_)] - 24 + 0.5f) {
            return tip.empty() ? badge : badge + L"\n" + tip;
        }
    }
    if (!tip.empty()) return tip;
    const std::wstring text = source->CellText(node, 0);
    const float width = MeasureText(text, TextSpec{source->CellStyle(node, 0)}, 1e30f).width;
    return width > FirstColumnTextRect(hoverRow_).width ? text : std::wstring();
}

}  // namespace velmora::ui
