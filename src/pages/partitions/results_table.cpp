/*
 * Shows partition rows under a header painted by the table itself, with the rows as child widgets
 * inside a scroll view. The owner passes finished texts to `ShowRows`; `ResultsTable::Arrange`
 * turns them into column offsets and widths, which every row reads from the table when it arranges
 * and paints, so the table's column pass has to come before the rows'. Selection is held once, in
 * the table, as a row id with 0 for none, and mouse, keyboard, focus and drop-down all change it
 * through `SelectRow`. `SplitRow` is a separate layout helper that places two wrapping stacks side
 * by side, on a shared last line, or one below the other.
 */
#include "pages/partitions/results_table.h"

#include <algorithm>
#include <utility>

#include "core/language_manager.h"
#include "core/ui_dispatcher.h"
#include "pages/partitions/partition_texts.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::pages::partitions {

using ui::ColorId;
using ui::RectF;
using ui::SizeF;
using ui::TextSpec;
using ui::TextStyle;

namespace {

// The order here is the column index used throughout: `w`, `need`, `columnX`, `columnWidth` and
// the rows' `cell(i)` all count the same way, so a moved column has to move in each of them.
constexpr const char* kColumnKeys[ResultsTable::kColumns] = {
    "partitions.col.status", "partitions.col.fs",    "partitions.col.start",     "partitions.col.end",
    "partitions.col.size",   "partitions.col.label", "partitions.col.confidence"};

TextSpec CellSpec(TextStyle style, std::uint8_t halign) {
    TextSpec spec;
    spec.style = style;
    spec.halign = halign;
    spec.valign = 1;
    spec.ellipsis = true;
    return spec;
}

// Measured without a width limit, so the ellipsis never shortens the result. The style must be the
// one the text is painted in, or the column comes out too narrow for it.
float Width(const std::wstring& text, TextStyle style) {
    return ui::MeasureText(text, CellSpec(style, 0), ui::kUnbounded).width;
}

ui::ColorF Color(ColorId id) { return ui::Theme::Get().Color(id); }

}  // namespace

ResultsTable::ResultsTable() {
    scroll_ = ui::Add<ui::ScrollView>(this);
    content_ = scroll_->SetContent<ui::VStack>();
}

// `rows` holds plain pointers to widgets that `content_` owns, so clearing it frees nothing.
ResultsTable::~ResultsTable() {
    OnStatusChange = nullptr;
    OnSelect = nullptr;
    OnActivate = nullptr;
    rows.clear();
}

SizeF ResultsTable::Measure(float availableWidth) {
    // Room for three rows, or for fewer when there are fewer: an empty band below the last row
    // would only push the page's actions down. Without rows the band holds the empty text.
    const float shown = rows.empty() ? 3.0F : static_cast<float>(std::min<std::size_t>(rows.size(), 3));
    // Two rows ask for two row heights plus the header, ten rows for three; the scroll view
    // handles the rest.
    return {availableWidth, shown * RowHeight() + kHeaderHeight};
}

// Sets the column widths in order: first the room for the longest likely values, then a squeeze if
// the window is too narrow, then the label column with whatever is left. Texts are measured in the
// current language, so a language change needs a new layout.
void ResultsTable::Arrange() {
    std::array<float, kColumns> header{};
    // The 16 is the 8 that painting leaves free on each side of a cell's text.
    for (int i = 0; i < kColumns; ++i) header[i] = Width(app::Tr(kColumnKeys[i]), TextStyle::Caption) + 16;
    float s = 0;
    for (const char* key : {"partitions.status.primary", "partitions.status.logical", "partitions.status.extended",
                            "partitions.status.write", "partitions.status.not_written"}) {
        s = std::max(s, Width(app::Tr(key), TextStyle::Body));
    }
    std::array<float, kColumns> w{};
    // The drop-down needs 44 DIPs beside its widest item (padding and chevron), the cell 16 more:
    // any less and the widest status is cut in its box.
    w[0] = std::max({120.0F, s + 60, header[0]});
    // The longest file-system name, not one sample, so that no kind is cut ("Linux swap").
    float fsWidest = Width(FsKindText(engine::fs::kFsUnknown), TextStyle::BodyStrong);
    // Measured in BodyStrong because the rows paint the name in it. A kind numbered above 19 would
    // not be counted here.
    for (std::uint8_t kind = 1; kind <= 19; ++kind) fsWidest = std::max(fsWidest, Width(FsKindText(kind), TextStyle::BodyStrong));
    w[1] = std::max({80.0F, fsWidest + 16, header[1]});
    // Start and end share one width, so the wider of their two headers counts for both. The sample
    // has ten digits; a wider number ends in an ellipsis, since `ContentWidths` is capped at this
    // width too.
    float sector = std::max({116.0F, Width(L"9,999,999,999", TextStyle::Body) + 16, header[2], header[3]});
    // With CHS shown, a second, smaller line stands under each sector number, and it may be the
    // wider of the two.
    if (showChs) {
        sector = std::max(sector, std::max(Width(L"1023/254/63", TextStyle::Caption),
                                           Width(app::Tr("partitions.chs.beyond"), TextStyle::Caption)) +
                                      16);
    }
    w[2] = sector;
    w[3] = sector;
    w[4] = std::max({80.0F, Width(L"999 GB", TextStyle::Body) + 16, header[4]});
    // The percentage is sized for three digits. The same 22 + 10 + 16 is added in `ContentWidths`,
    // and the two sums must stay equal for the needed and the reserved widths to be comparable.
    const std::wstring pill = app::TrFormat("partitions.conf.medium", {L"100"});
    w[6] = std::max({110.0F, Width(pill, TextStyle::Caption) + 22 + 10 + 16, header[6]});
    // In a narrow window the other columns give way, but never the status column: its drop-down
    // is where the user decides what the new table holds, and a cut status cannot be read. The
    // others first give up the room kept for the longest values they might hold, down to what
    // their header and the rows shown need; then the label, free text that is cut anyway when
    // long, gives up the room kept for it; only past that are the others cut, by one factor.
    const float available = bounds.width;
    const float room = available - w[0];
    float natural = 0;
    for (int i : {1, 2, 3, 4, 6}) natural += w[i];
    // The label is to keep 72 as long as the others can spare it. With room 700 and natural 650,
    // only 628 is left for the five columns, so they have to shrink.
    if (room - 72 < natural && natural > 0) {
        const std::array<float, kColumns> need = ContentWidths(header, w);
        float floor = 0;
        for (int i : {1, 2, 3, 4, 6}) floor += need[i];
        if (room - 72 >= floor) {
            // Each column keeps the same share of its spare room. With room 700, floor 500 and
            // natural 650 the share is 128 / 150, about 0.85, so a column that needs 100 and had
            // 150 gets about 143. The five then add up to 628 and the label gets its 72.
            const float share = natural > floor ? (room - 72 - floor) / (natural - floor) : 0.0F;
            for (int i : {1, 2, 3, 4, 6}) w[i] = need[i] + (w[i] - need[i]) * share;
        } else {
            // While room still covers the floor, the factor stays 1 and only the label shrinks,
            // from 72 towards 0. Below that the columns shrink: floor 500 and room 400 give 0.8.
            // The factor stops at 0.4, and in a still narrower window the columns run past the
            // right edge.
            const float factor = std::clamp(room / floor, 0.4F, 1.0F);
            for (int i : {1, 2, 3, 4, 6}) w[i] = need[i] * factor;
        }
    }
    w[5] = std::max(available - w[0] - w[1] - w[2] - w[3] - w[4] - w[6], 0.0F);
    float x = 0;
    for (int i = 0; i < kColumns; ++i) {
        // Offsets count from the table's left edge; the header and the rows add their own
        // `bounds.x`.
        columnX[i] = x;
        columnWidth[i] = w[i];
        x += w[i];
    }
    scroll_->bounds = RectF{bounds.x, bounds.y + kHeaderHeight, bounds.width,
                            std::max(bounds.height - kHeaderHeight - 2, 0.0F)};
    // Has to follow the loop above, because the rows place their drop-downs from `columnX` and
    // `columnWidth`.
    scroll_->Arrange();
    // A pass without height leaves the request standing, so the reveal happens in the first layout
    // that has room to scroll in.
    if (!revealSelected_ || scroll_->bounds.height <= 0) return;
    revealSelected_ = false;
    for (const ResultRow* row : rows) {
        if (row->view.id == selectedId) ScrollIntoView(*row);
    }
}

// Gives the width each column needs for its header and the rows now held. Columns 0 and 5 are not
// widened by the rows, and `Arrange` does not use their values.
std::array<float, ResultsTable::kColumns> ResultsTable::ContentWidths(const std::array<float, kColumns>& header,
                                                                     const std::array<float, kColumns>& natural) const {
    std::array<float, kColumns> need = header;
    const auto widen = [&need](int column, float width) { need[column] = std::max(need[column], width); };
    for (const ResultRow* row : rows) {
        const RowView& v = row->view;
        widen(1, Width(v.fsText, TextStyle::BodyStrong) + 16);
        widen(2, Width(v.startText, TextStyle::Body) + 16);
        widen(3, Width(v.endText, TextStyle::Body) + 16);
        if (showChs) {
            widen(2, Width(v.startChs, TextStyle::Caption) + 16);
            widen(3, Width(v.endChs, TextStyle::Caption) + 16);
        }
        widen(4, Width(v.sizeText, TextStyle::Body) + 16);
        if (!v.confidenceText.empty()) widen(6, Width(v.confidenceText, TextStyle::Caption) + 22 + 10 + 16);
    }
    // Never more than the room kept for the longest possible value.
    for (int i = 0; i < kColumns; ++i) need[i] = std::min(need[i], natural[i]);
    return need;
}

// Only leaves a request for the next `Arrange`: rows that were just built have no bounds to scroll
// to until they are laid out.
void ResultsTable::RevealSelected() {
    revealSelected_ = true;
    RequestLayout();
}

void ResultsTable::ScrollIntoView(const ResultRow& row) { scroll_->RevealNow(row.bounds, 8); }

void ResultsTable::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, Color(ColorId::Surface), 8);
    ctx.StrokeRect(bounds, Color(ColorId::ControlBorder), 1, 8);
    for (int i = 0; i < kColumns; ++i) {
        const RectF cell{bounds.x + columnX[i] + 8, bounds.y, std::max(columnWidth[i] - 16, 0.0F), kHeaderHeight};
        // Start, end and size are aligned as the rows align them, so each header stands over its
        // numbers.
        const std::uint8_t align = (i >= 2 && i <= 4) ? 2 : 0;
        ctx.Text(app::Tr(kColumnKeys[i]), cell, CellSpec(TextStyle::Caption, align), Color(ColorId::TextSecondary));
    }
    ctx.Line({bounds.x, bounds.y + 31.5F}, {bounds.x + bounds.width, bounds.y + 31.5F}, Color(ColorId::Divider), 1);
    const std::wstring empty = emptyText.Resolve();
    if (rows.empty() && !empty.empty()) {
        TextSpec spec = CellSpec(TextStyle::Body, 1);
        spec.wrap = true;
        const RectF area{bounds.x + 24, bounds.y + kHeaderHeight, std::max(bounds.width - 48, 0.0F),
                         std::max(bounds.height - kHeaderHeight, 0.0F)};
        ctx.Text(empty, area, spec, Color(ColorId::TextSecondary));
    }
}

// Stores the id even when no row carries it. `OnSelect` is called last, when the table's own state
// is settled; with `notify` false the owner can set the selection without being called back.
void ResultsTable::SelectRow(std::uint32_t id, bool notify) {
    // One action can arrive here twice, for instance an arrow key that moves the focus and then
    // selects. The second call ends here, so `OnSelect` runs once.
    if (id == selectedId) return;
    selectedId = id;
    for (ResultRow* row : rows) {
        if (row->view.id == id && scroll_ != nullptr) ScrollIntoView(*row);
    }
    Invalidate();
    if (notify && OnSelect) OnSelect(id);
}

void ResultsTable::SetEmptyText(ui::UiText text) {
    emptyText = std::move(text);
    Invalidate();
}

// Keeps the row widgets when the ids are the same in the same order and only hands them new
// contents; otherwise all rows are rebuilt. Ids 1, 2, 3 followed by 1, 3 mean a rebuild, as does a
// mere change of order.
void ResultsTable::ShowRows(std::vector<RowView> views, bool chs) {
    bool relayout = showChs != chs;
    showChs = chs;
    bool same = rows.size() == views.size();
    for (std::size_t i = 0; same && i < views.size(); ++i) same = rows[i]->view.id == views[i].id;
    if (!same) {
        while (!content_->children.empty()) content_->RemoveChild(content_->children.back().get());
        // The pointers still name the widgets just removed from `content_`, so they must go before
        // the new rows are added.
        rows.clear();
        for (std::size_t i = 0; i < views.size(); ++i) {
            rows.push_back(ui::Add<ResultRow>(content_, this));
        }
        relayout = true;
    }
    for (std::size_t i = 0; i < views.size(); ++i) rows[i]->TakeView(std::move(views[i]));
    const bool kept = std::any_of(rows.begin(), rows.end(), [this](const ResultRow* r) { return r->view.id == selectedId; });
    // The selected partition is no longer listed. `OnSelect` is not called for this, so an owner
    // that keeps its own copy of the id has to update it itself.
    if (!kept) selectedId = 0;
    if (relayout) RequestLayout();
    Invalidate();
}

ResultRow::ResultRow(ResultsTable* table) : table_(table) {
    status_ = ui::Add<ui::ComboBox>(this);
    status_->SetMinWidth(80);
    status_->onChange = [this](int index) { OnStatusPicked(index); };
}

// Compares with the old `view` and reads `next` before the move at the end, so the move must stay
// last. A choice index outside the list becomes -1, which stands for no choice.
void ResultRow::TakeView(RowView next) {
    if (next.choiceTexts != view.choiceTexts) status_->SetItems(next.choiceTexts);
    const int count = static_cast<int>(next.choiceTexts.size());
    status_->SetSelected(next.choiceIndex >= 0 && next.choiceIndex < count ? next.choiceIndex : -1);
    const bool editable = next.editable != 0;
    if (status_->enabled != editable) status_->SetEnabled(editable);
    view = std::move(next);
    Invalidate();
}

void ResultRow::OnStatusPicked(int index) {
    if (index < 0 || index >= static_cast<int>(view.choices.size())) return;
    // Status and id are copied out of `view` because the posted call runs later, when this row may
    // have been replaced. The callback is copied for the same reason, so the call needs neither
    // row nor table.
    const engine::part::PartStatus status = view.choices[static_cast<std::size_t>(index)];
    const std::uint32_t id = view.id;
    table_->SelectRow(id, true);
    if (table_->OnStatusChange) {
        // From the queue: the handler may rebuild the rows, this drop-down among them.
        app::PostToUiThread([callback = table_->OnStatusChange, id, status] { callback(id, status); });
    }
}

SizeF ResultRow::Measure(float availableWidth) { return {availableWidth, table_->RowHeight()}; }

// The drop-down is a real child widget in column 0, 32 high and centred in the row; `Paint`
// therefore draws only columns 1 to 6.
void ResultRow::Arrange() {
    const float width = std::max(table_->columnWidth[0] - 16, 0.0F);
    status_->bounds = RectF{bounds.x + table_->columnX[0] + 8, bounds.y + (bounds.height - 32) / 2, width, 32};
    status_->Arrange();
}

void ResultRow::Paint(ui::RenderContext& ctx) {
    const RectF b = bounds;
    const auto cell = [&](int i) {
        return RectF{b.x + table_->columnX[i] + 8, b.y, std::max(table_->columnWidth[i] - 16, 0.0F), b.height};
    };
    const RectF back{b.x + 2, b.y + 1, std::max(b.width - 4, 0.0F), std::max(b.height - 2, 0.0F)};
    // Id 0 means no selection, so a row with id 0 must not light up when nothing is selected.
    if (view.id != 0 && view.id == table_->selectedId) {
        ctx.FillRect(back, Color(ColorId::SelectedBackground), 6);
    } else if (hovered) {
        ctx.FillRect(back, Color(ColorId::ControlFillHover), 6);
    }
    ctx.Line({b.x + 8, b.y + b.height - 0.5F}, {b.x + b.width - 8, b.y + b.height - 0.5F}, Color(ColorId::Divider), 1);
    const ui::ColorF text = Color(view.notWritten != 0 ? ColorId::TextSecondary : ColorId::TextPrimary);
    ctx.Text(view.fsText, cell(1), CellSpec(TextStyle::BodyStrong, 0), text);
    const std::wstring* numbers[2] = {&view.startText, &view.endText};
    const std::wstring* chs[2] = {&view.startChs, &view.endChs};
    for (int i = 0; i < 2; ++i) {
        const RectF c = cell(2 + i);
        if (!table_->showChs) {
            ctx.Text(*numbers[i], c, CellSpec(TextStyle::Body, 2), text);
            continue;
        }
        // The row is split into two lines. At a height of 48 the sector number gets 4 to 26 and
        // the CHS text 24 to 44.
        ctx.Text(*numbers[i], RectF{c.x, b.y + 4, c.width, b.height / 2 - 2}, CellSpec(TextStyle::Body, 2), text);
        ctx.Text(*chs[i], RectF{c.x, b.y + b.height / 2, c.width, b.height / 2 - 4}, CellSpec(TextStyle::Caption, 2),
                 Color(ColorId::TextTertiary));
    }
    ctx.Text(view.sizeText, cell(4), CellSpec(TextStyle::Body, 2), text);
    ctx.Text(view.label.empty() ? std::wstring(L"\u2014") : view.label, cell(5), CellSpec(TextStyle::Body, 0), text);
    ui::PaintBadge(ctx, cell(6), static_cast<ui::RiskLevel>(view.confidenceLevel), view.confidenceText, 0);
    ui::PaintFocusRing(ctx, *this, RectF{b.x + 2, b.y + 1, b.width - 4, b.height - 2}, 6);
}

bool ResultRow::OnMouseDown(const ui::MouseEvent& event) {
    if (event.button != ui::MouseButton::Left && event.button != ui::MouseButton::Right) return false;
    table_->SelectRow(view.id, true);
    return true;
}

bool ResultRow::OnMouseUp(const ui::MouseEvent& event) { return event.button == ui::MouseButton::Left; }

bool ResultRow::OnDoubleClick(const ui::MouseEvent& /*event*/) {
    if (table_->OnActivate) table_->OnActivate(view.id);
    return true;
}

// Enter activates this row; Up and Down move the focus and the selection together. The arrow keys
// report true even at the first or last row, where nothing moves.
bool ResultRow::OnKeyDown(const ui::KeyEvent& event) {
    if (event.key == ui::keys::Enter) {
        if (table_->OnActivate) table_->OnActivate(view.id);
        return true;
    }
    if (event.key != ui::keys::Up && event.key != ui::keys::Down) return false;
    const auto& rows = table_->rows;
    if (rows.empty()) return true;
    int k = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->view.id == table_->selectedId) k = static_cast<int>(i);
    }
    // The step starts from the selected row, not from the one that has the focus. With five rows
    // and the last selected, Down gives 5, which is clamped back to 4; with no selected row either
    // key goes to the first.
    int target = k < 0 ? 0 : (event.key == ui::keys::Down ? k + 1 : k - 1);
    target = std::clamp(target, 0, static_cast<int>(rows.size()) - 1);
    ResultRow* next = rows[static_cast<std::size_t>(target)];
    if (ui::WidgetHost* host = table_->Host()) host->SetFocus(next);
    // Does nothing when the focus change has already selected the row, and makes the selection
    // itself when the table has no host.
    table_->SelectRow(next->view.id, true);
    return true;
}

// Makes a row that gets the focus in some other way the selected one as well. Losing the focus
// leaves the selection alone.
void ResultRow::OnFocusChanged(bool gained) {
    if (gained) table_->SelectRow(view.id, true);
    Invalidate();
}

SplitRow::SplitRow() {
    left = ui::Add<ui::HStack>(this);
    right = ui::Add<ui::HStack>(this);
    left->wrap = true;
    right->wrap = true;
    // Keeps the right stack's items at the right edge even when the stack is given the full width
    // on a line of its own.
    right->justify = ui::Justify::End;
}

// The width on a single unwrapped line; a hidden stack counts as 0.
float SplitRow::NaturalWidth(ui::Widget* stack) {
    return stack->visible ? stack->Measure(ui::kUnbounded).width : 0.0F;
}

bool SplitRow::SharesLastLine(float width, float lw, float rw) {
    // Too narrow for both side by side: the right stack may still sit at the end of the left
    // one's last line, which saves the page a line where the left stack wraps anyway.
    if (!left->visible || !right->visible || width >= lw + 16 + rw) return false;
    // With width 500, a last line of 300 and a right stack of 150, 466 fits; a last line of 350
    // would need 516 and does not. The right stack must also be no taller than the left one, since
    // it is placed against the left one's bottom and would otherwise stick out above the row.
    return left->LastLineWidth(width) + 16 + rw <= width && right->Measure(rw).height <= left->Measure(width).height;
}

// Chooses between the same three layouts, by the same tests, as `Arrange`. A change to one must be
// made in the other, or the height asked for no longer fits what is placed.
SizeF SplitRow::Measure(float availableWidth) {
    const float lw = NaturalWidth(left);
    const float rw = NaturalWidth(right);
    const auto height = [](ui::Widget* stack, float width) {
        return stack->visible ? stack->Measure(width).height : 0.0F;
    };
    if (availableWidth >= lw + 16 + rw) return {availableWidth, std::max(height(left, lw), height(right, rw))};
    if (SharesLastLine(availableWidth, lw, rw)) return {availableWidth, height(left, availableWidth)};
    const float lh = height(left, availableWidth);
    const float rh = height(right, availableWidth);
    // The gap of 8 counts only between two stacks that both take up height.
    return {availableWidth, lh + rh + (lh > 0 && rh > 0 ? 8.0F : 0.0F)};
}

void SplitRow::Arrange() {
    const float lw = NaturalWidth(left);
    const float rw = NaturalWidth(right);
    const RectF b = bounds;
    if (b.width >= lw + 16 + rw) {
        const float lh = left->visible ? left->Measure(lw).height : 0;
        const float rh = right->visible ? right->Measure(rw).height : 0;
        // Each stack is centred vertically on its own height, and the left one gets all the width
        // up to the 16 kept between them.
        left->bounds = RectF{b.x, b.y + (b.height - lh) / 2, std::max(b.width - rw - 16, 0.0F), lh};
        right->bounds = RectF{b.x + b.width - rw, b.y + (b.height - rh) / 2, rw, rh};
    } else if (SharesLastLine(b.width, lw, rw)) {
        const float lh = left->Measure(b.width).height;
        const float rh = right->Measure(rw).height;
        left->bounds = RectF{b.x, b.y, b.width, lh};
        // Lines up the bottoms: with a left height of 72 and a right height of 32, the right stack
        // starts 40 down, beside the left one's last line.
        right->bounds = RectF{b.x + b.width - rw, b.y + lh - rh, rw, rh};
    } else {
        const float lh = left->visible ? left->Measure(b.width).height : 0;
        const float gap = lh > 0 ? 8.0F : 0.0F;
        left->bounds = RectF{b.x, b.y, b.width, lh};
        // The right stack goes below the left one and takes the height that remains, which is the
        // whole row when the left one is hidden.
        right->bounds = RectF{b.x, b.y + lh + gap, b.width, std::max(b.height - lh - gap, 0.0F)};
    }
    left->Arrange();
    right->Arrange();
}

}  // namespace velmora::pages::partitions
