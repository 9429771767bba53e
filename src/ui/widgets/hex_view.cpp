/*
 * Draws a scrolling hex dump and turns wheel, scroll bar, key and mouse input into a new top row
 * or cursor byte. Input is clamped to the source's current size before it is stored, and then a
 * repaint is asked for. Painting first makes the byte windows cover the rows on screen, then draws
 * from those windows and not from the source. UpdateMetrics derives the column positions and the
 * bytes per row from font, width and size, so it has to run before rows, bytes and points are
 * converted into each other.
 */
#include "ui/widgets/hex_view.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/saturating.h"
#include "core/text.h"
#include "ui/formatters.h"
#include "ui/render_context.h"
#include "ui/text.h"
#include "ui/widgets/scroll_view.h"
#include "ui/builders.h"

namespace velmora::ui {

namespace {

constexpr float kHexBarWidth = 14;

// Offsets, hex and text share this one font because their columns are computed from a single
// character width; a row drawn in another font would drift away from its cells.
constexpr TextSpec kHexMono{TextStyle::Monospace, 0, 1, false, false};

// The view's corner radius: the kept rows stop above the rounded bottom corners.
constexpr float kCornerRadius = 8;

// The kept rows are renumbered when the top row leaves a span this long.
constexpr std::uint64_t kSurfaceSpan = std::uint64_t{1} << 20;

ColorF Translucent(ColorF color, float alpha) {
    color.a = alpha;
    return color;
}

// Only the low four bits count, so a caller shifts for the high digit and passes the value as it
// is for the low one: 0xA7 gives A from value >> 4 and 7 from value.
wchar_t HexDigit(unsigned value) { return L"0123456789ABCDEF"[value & 0xF]; }

}  // namespace

HexView::HexView() {
    bar_ = Add<ScrollBar>(this);
    // The bar only asks for a position. OnBarScroll picks the row and writes the resulting
    // position back to the bar.
    bar_->onScroll = [this](double value) { OnBarScroll(value); };
}

HexView::~HexView() {
    EmptyWindow(mainWindow_);
    EmptyWindow(compareWindow_);
}

// A fresh window has filled == false: ValueAt answers -1 for it, and an emptied main window counts
// as stale in RefreshWindows.
void HexView::EmptyWindow(ByteWindow& window) { window = ByteWindow{}; }

// Asked anew on each call, so a size change is seen at once. No source and an empty source both
// give 0.
std::uint64_t HexView::SourceSize() const { return source_ != nullptr ? source_->Size() : 0; }

std::uint64_t HexView::TotalRows() const {
    const std::uint64_t size = SourceSize();
    // Rounds up without adding to the size first, since size + bytesPerRow_ - 1 could wrap near
    // 2^64. 33 bytes at 16 a row give 2 + 1 = 3 rows.
    return size / bytesPerRow_ + (size % bytesPerRow_ != 0 ? 1 : 0);
}

// Counts whole rows, after 4 units of padding. With a height of 424, a header of 24 and rows of
// 20, the band is 396 and 19 rows fit. Never below 1, even before layout, which the paging
// arithmetic relies on.
std::uint64_t HexView::VisibleRows() const {
    const float band = std::max(bounds.height - headerHeight_, 0.0f) - 4;
    if (rowHeight_ >= band) return 1;
    return static_cast<std::uint64_t>(std::floor(band / rowHeight_));
}

// The top row at which the last row is just fully in view; 0 when everything fits, where the
// unsigned subtraction would wrap.
std::uint64_t HexView::MaxTop() const {
    const std::uint64_t total = TotalRows();
    const std::uint64_t visible = VisibleRows();
    return total > visible ? total - visible : 0;
}

// A byte takes three characters, two digits and a space, and a 16-byte row has one more before
// byte 8, which so starts 3 * 8 + 1 = 25 characters in. PaintHeader and PaintRow put the same
// extra space into their strings and must stay in step with this.
float HexView::CellX(std::uint32_t index) const {
    const std::uint32_t gap = (bytesPerRow_ > 8 && index >= 8) ? 1 : 0;
    return hexX_ + static_cast<float>(3 * index + gap) * charWidth_;
}

// The order matters: the size gives the digit count, that gives hexX_, that decides the bytes per
// row, and those give textX_. Call it after a change to bounds, source, base offset or language.
void HexView::UpdateMetrics() {
    const SizeF mono = MeasureText(L"0000000000", kHexMono, 1e30f);
    // The average over ten characters. A zero width keeps the old value, because HitTestByte
    // divides by it.
    if (mono.width > 0) charWidth_ = mono.width / 10;
    rowHeight_ = std::ceil(mono.height + 5);
    const float caption = MeasureText(L"Ag", TextSpec{TextStyle::Caption}, 1e30f).height;
    headerHeight_ = std::ceil(std::max(caption, mono.height) + 10);

    const std::uint64_t size = SourceSize();
    const std::uint64_t last = core::SaturatingAdd(baseOffset_, size > 0 ? size - 1 : 0);
    // The width follows the last address shown, not the size: base 0xFFFFFFF0 with 32 bytes ends
    // at 0x10000000F and takes 12 digits.
    offsetDigits_ = last <= 0xFFFFFFFFull ? 8 : last <= 0xFFFFFFFFFFFFull ? 12 : 16;

    const float x = bounds.x;
    const float w = bounds.width;
    offsetX_ = x + 12;
    const float headerWidth = MeasureText(app::Tr("ui.hex.offset"), TextSpec{TextStyle::Caption}, 1e30f).width;
    // The wider of caption and digits counts, so a long translation pushes the hex column to the
    // right instead of running into it.
    hexX_ = offsetX_ + std::max(headerWidth, static_cast<float>(offsetDigits_) * charWidth_) + 2 * charWidth_;

    // From hexX_ a 16-byte row needs 66 characters: 49 of hex, 1 of space, 16 of text. With
    // characters 7 wide, 8 digits and a short caption the limit is 82 + 462 + 26 = 570 units. A
    // width of 0, before layout, keeps 16.
    const std::uint32_t perRow = (w > 0 && w < (hexX_ - x) + 66 * charWidth_ + 26) ? 8 : 16;
    // Another row length renumbers the rows: byte 100 is in row 6 at 16 a row and in row 12 at 8,
    // so the old top row would show other bytes.
    if (perRow != bytesPerRow_) {
        bytesPerRow_ = perRow;
        EmptyWindow(mainWindow_);
        EmptyWindow(compareWindow_);
        topRow_ = cursor_ / bytesPerRow_;  // the cursor's row comes to the top
    }
    const std::uint32_t columns = bytesPerRow_ > 8 ? 3 * bytesPerRow_ + 1 : 3 * bytesPerRow_;
    textX_ = hexX_ + static_cast<float>(columns) * charWidth_ + charWidth_;
}

// An offer of 1e29 or more counts as unbounded and gets the natural width; a smaller offer than
// that width gets it too. The height is the one at which VisibleRows returns 16.
SizeF HexView::Measure(float availableWidth) {
    UpdateMetrics();
    const float natural = (textX_ - bounds.x) + static_cast<float>(bytesPerRow_) * charWidth_ + 26;
    const float width = availableWidth < 1e29f ? std::max(availableWidth, natural) : natural;
    return SizeF{width, 16 * rowHeight_ + headerHeight_ + 4};
}

void HexView::Arrange() {
    UpdateMetrics();
    bar_->bounds = RectF{bounds.Right() - kHexBarWidth, bounds.y + headerHeight_, kHexBarWidth,
                         std::max(bounds.height - headerHeight_, 0.0f)};
    bar_->Arrange();
    // A taller view lowers the limit: 100 rows with 20 visible allow top row 80, with 40 visible
    // only 60. The bar is updated afterwards so that it shows the corrected row.
    topRow_ = std::min(topRow_, MaxTop());
    UpdateScrollBar();
}

bool HexView::IsFocusable() { return IsEnabledInTree() && source_ != nullptr; }

void HexView::UpdateScrollBar() {
    const std::uint64_t total = TotalRows();
    const std::uint64_t visible = VisibleRows();
    const std::uint64_t maxTop = MaxTop();
    const std::uint64_t top = std::min(topRow_, maxTop);
    double range = 0;
    double page = 0;
    double position = 0;
    // Up to this many rows one bar unit is one row, so positions convert exactly in both
    // directions.
    if (total <= kScaledBarRange) {
        range = static_cast<double>(total);
        page = static_cast<double>(std::min(visible, total));
        position = static_cast<double>(top);
    } else {
        range = static_cast<double>(kScaledBarRange);
        // The page shrinks by the same factor as the range but stays at 1 or more: 8,388,608 rows
        // with 20 visible give a page of 10. Top rows 0 to maxTop then spread over 0 to range -
        // page.
        page = std::max(static_cast<double>(visible) * range / static_cast<double>(total), 1.0);
        position = visible >= total ? 0.0 : static_cast<double>(top) / static_cast<double>(maxTop) * (range - page);
    }
    if (range == bar_->range && page == bar_->page && position == bar_->position) return;
    bar_->range = range;
    bar_->page = page;
    bar_->position = std::clamp(position, 0.0, std::max(range - page, 0.0));
    bar_->Invalidate();
}

// The inverse of UpdateScrollBar, which runs at the end so that the bar settles on the row chosen:
// 12.6 on an unscaled bar becomes row 13 and goes back as 13.
void HexView::OnBarScroll(double value) {
    const std::uint64_t total = TotalRows();
    const std::uint64_t maxTop = MaxTop();
    // Written as a negation so that NaN also leads to row 0 and never reaches the rounding below.
    if (!(value > 0) || maxTop == 0) {
        topRow_ = 0;
    } else if (total <= kScaledBarRange) {
        topRow_ = std::min(static_cast<std::uint64_t>(std::llround(value)), maxTop);
    } else {
        const double track = bar_->range - bar_->page;
        // The end of the track maps to maxTop directly, since the scaled product might stop short
        // of the last row. The second test keeps a track of 0 out of the division.
        if (value >= track || track <= 0) {
            topRow_ = maxTop;
        } else {
            const double m = value / track * static_cast<double>(maxTop);
            // A double cannot hold every row number above 2^53, so m may round up to maxTop or
            // past it. Testing before the cast, and again after rounding, keeps the row in range.
            topRow_ = m >= static_cast<double>(maxTop) ? maxTop
                                                       : std::min(static_cast<std::uint64_t>(m + 0.5), maxTop);
        }
    }
    UpdateScrollBar();
    Repaint();
}

// An unchanged row returns early without a repaint, so a caller that changed something else, as
// MoveCursor does, repaints on its own.
void HexView::SetTopRow(std::uint64_t row) {
    row = std::min(row, MaxTop());
    if (row == topRow_) return;
    topRow_ = row;
    UpdateScrollBar();
    Repaint();
}

// The windows hold offsets but not which source they came from, so they must be emptied here or
// old bytes would pass for the new source's. The cursor is zeroed before UpdateMetrics, which may
// derive the top row from it. onSelect is not called.
void HexView::SetSource(HexDataSource* source) {
    source_ = source;
    cursor_ = 0;
    topRow_ = 0;
    hasHover_ = false;
    EmptyWindow(mainWindow_);
    EmptyWindow(compareWindow_);
    UpdateMetrics();
    UpdateScrollBar();
    Repaint();
    RequestLayout();
}

void HexView::SetCompareSource(HexDataSource* source) {
    compare_ = source;
    EmptyWindow(compareWindow_);
    Repaint();
}

void HexView::SetHighlights(std::vector<HexHighlight> highlights) {
    highlights_ = std::move(highlights);
    Repaint();
}

// Windows, cursor and highlights use source offsets, so a new base does not outdate them; it
// changes the printed numbers and, through the digit count, perhaps the columns.
void HexView::SetBaseOffset(std::uint64_t base) {
    baseOffset_ = base;
    UpdateMetrics();
    Repaint();
}

void HexView::Reload() {
    EmptyWindow(mainWindow_);
    EmptyWindow(compareWindow_);
    UpdateMetrics();
    // The size may have shrunk: a cursor or top row past the end would show nothing at all.
    const std::uint64_t size = SourceSize();
    // Runs after UpdateMetrics, since the limits depend on the row length. A cursor pulled back
    // here is not reported through onSelect.
    cursor_ = size == 0 ? 0 : std::min(cursor_, size - 1);
    topRow_ = std::min(topRow_, MaxTop());
    if (hasHover_ && hover_ >= size) hasHover_ = false;
    UpdateScrollBar();
    Repaint();
}

// Scrolls just far enough to show the cursor: with 10 visible rows from row 0, moving to row 12
// makes row 3 the top. Does nothing on an empty source.
void HexView::MoveCursor(std::uint64_t offset) {
    const std::uint64_t size = SourceSize();
    if (size == 0) return;
    const std::uint64_t previous = cursor_;
    cursor_ = std::min(offset, size - 1);
    const std::uint64_t row = cursor_ / bytesPerRow_;
    const std::uint64_t visible = VisibleRows();
    if (row < topRow_) {
        SetTopRow(row);
    } else if (row - topRow_ >= visible) {
        SetTopRow(row - visible + 1);
    }
    Repaint();
    if (cursor_ != previous && onSelect) {
        auto callback = onSelect;  // the callee may replace it or rebuild the page
        callback(cursor_);
    }
}

// Scrolls first, so that MoveCursor finds the row in view and leaves the scroll alone. With 30
// visible rows, row 100 puts row 90 at the top and row 7 puts row 0 there. A changed cursor
// reaches onSelect from here too.
void HexView::SelectOffset(std::uint64_t offset) {
    const std::uint64_t size = SourceSize();
    if (size == 0) return;
    offset = std::min(offset, size - 1);
    const std::uint64_t row = offset / bytesPerRow_;
    const std::uint64_t visible = VisibleRows();
    if (row < topRow_ || row - topRow_ >= visible) {
        const std::uint64_t third = visible / 3;
        SetTopRow(row <= third ? 0 : row - third);
    }
    MoveCursor(offset);
}

// Tries the text column, then the hex cells. On false the offset is left untouched.
bool HexView::HitTestByte(PointF p, std::uint64_t& offset) const {
    if (source_ == nullptr) return false;
    const float rowsTop = bounds.y + headerHeight_;
    const float rowsHeight = std::max(bounds.height - headerHeight_, 0.0f);
    if (p.x < bounds.x || p.x >= bounds.Right() || p.y < rowsTop || p.y >= rowsTop + rowsHeight) return false;
    // Takes off the same 2 units that RowTop adds above the first row.
    const float f = p.y - rowsTop - 2;
    if (f < 0) return false;
    // An index equal to the row length means that no column was hit.
    std::uint32_t index = bytesPerRow_;
    if (p.x >= textX_ && p.x < textX_ + static_cast<float>(bytesPerRow_) * charWidth_) {
        index = static_cast<std::uint32_t>(std::floor((p.x - textX_) / charWidth_));
    } else {
        for (std::uint32_t i = 0; i < bytesPerRow_; ++i) {
            const float cell = CellX(i);
            // Half a character on either side makes each cell three characters wide, so neighbours
            // meet without a dead strip. Only the extra gap before byte 8 belongs to no byte.
            if (p.x >= cell - 0.5f * charWidth_ && p.x < cell + 2.5f * charWidth_) {
                index = i;
                break;
            }
        }
    }
    if (index >= bytesPerRow_) return false;
    const std::uint64_t row = core::SaturatingAdd(static_cast<std::uint64_t>(std::floor(f / rowHeight_)), topRow_);
    // Saturating: below the last row of a 2^64 - 1 byte source the product would wrap to a
    // byte at the top.
    const std::uint64_t hit = core::SaturatingAdd(core::SaturatingMul(row, bytesPerRow_), index);
    // Rejects the blank tail of the last row and all below it: with 20 bytes at 16 a row, column 5
    // of row 1 would be byte 21.
    if (hit >= SourceSize()) return false;
    offset = hit;
    return true;
}

bool HexView::OnMouseDown(const MouseEvent& event) {
    if (!IsEnabledInTree() || event.button != MouseButton::Left) return false;
    std::uint64_t offset = 0;
    if (HitTestByte(event.pos, offset)) MoveCursor(offset);
    return true;
}

// Needs no repaint, because the hover position is used only for the tooltip.
bool HexView::OnMouseMove(const MouseEvent& event) {
    std::uint64_t offset = 0;
    hasHover_ = HitTestByte(event.pos, offset);
    hover_ = hasHover_ ? offset : 0;
    return false;
}

void HexView::OnMouseLeave() { hasHover_ = false; }

void HexView::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    // The translated offset caption has a say in where the hex column starts.
    UpdateMetrics();
}

// A positive notch scrolls up, three rows each. Returns false when the view already stands at the
// end the wheel turns towards.
bool HexView::OnWheel(PointF /*position*/, float notches) {
    if (source_ == nullptr) return false;
    const std::uint64_t maxTop = MaxTop();
    if ((notches > 0 && topRow_ == 0) || (notches < 0 && topRow_ >= maxTop)) return false;
    // The fraction is carried over for fine wheels: two turns of 0.25 give -0.75, no row yet, then
    // -1.5, which scrolls one row up and keeps -0.5. The clamp bounds the value before the cast to
    // an integer.
    const float f = std::clamp(wheelRemainder_ - 3 * notches, -1e9f, 1e9f);
    const float whole = std::trunc(f);
    wheelRemainder_ = f - whole;
    const auto rows = static_cast<std::uint64_t>(std::fabs(whole));
    if (whole < 0) {
        SetTopRow(topRow_ - std::min(rows, topRow_));
    } else if (whole > 0) {
        SetTopRow(topRow_ + std::min(maxTop - std::min(topRow_, maxTop), rows));
    }
    return true;
}

bool HexView::OnKeyDown(const KeyEvent& event) {
    const std::uint64_t size = SourceSize();
    if (!IsEnabledInTree() || size == 0) return false;
    const std::uint64_t last = size - 1;
    const std::uint64_t b = bytesPerRow_;
    // A page is one row less than is visible, so one row stays in sight: 20 visible rows at 16
    // bytes move 19 * 16 = 304 bytes.
    const std::uint64_t page = core::SaturatingMul(std::max<std::uint64_t>(VisibleRows() - 1, 1), b);
    const std::uint64_t c = cursor_;
    std::uint64_t next = c;
    switch (event.key) {
        case keys::Left: next = c == 0 ? 0 : c - 1; break;
        case keys::Right: next = std::min(c + 1, last); break;
        case keys::Up: next = c >= b ? c - b : c; break;
        // Stays put when no byte lies straight below. Comparing last - c instead of c + b avoids a
        // wrap near 2^64.
        case keys::Down: next = last - c >= b ? c + b : c; break;
        // Less than a page from the start it goes to row 0 in the same column, while PageDown near
        // the end goes to the last byte.
        case keys::PageUp: next = c >= page ? c - page : c % b; break;
        case keys::PageDown: next = last - c >= page ? c + page : last; break;
        case keys::Home: next = event.ctrl ? 0 : c - c % b; break;
        case keys::End: next = event.ctrl ? last : std::min(core::SaturatingAdd(c - c % b, b - 1), last); break;
        default: return false;
    }
    MoveCursor(next);
    return true;
}

const HexHighlight* HexView::HighlightAt(std::uint64_t offset) const {
    for (const HexHighlight& h : highlights_) {
        // The difference is compared because offset + length could wrap; a range of length 0
        // matches nothing. The result points into highlights_, so it is good only until they are
        // replaced.
        if (offset >= h.offset && offset - h.offset < h.length) return &h;
    }
    return nullptr;
}

// Answers from the window alone and never reads the source. Bytes before the window, or from its
// valid count on, give -1.
HexView::ByteValue HexView::ValueAt(const ByteWindow& window, std::uint64_t offset) {
    if (!window.filled || offset < window.offset || offset - window.offset >= window.valid) return -1;
    return window.bytes[static_cast<std::size_t>(offset - window.offset)];
}

std::wstring HexView::TooltipText() {
    if (!hasHover_) return {};
    const std::uint64_t shown = core::SaturatingAdd(hover_, baseOffset_);
    std::wstring tip = core::FormatText(app::Tr("ui.hex.tip.offset"), {FormatOffset(shown, true, 0), app::FormatCount(shown)});
    if (const HexHighlight* h = HighlightAt(hover_); h != nullptr && !h->label.empty()) tip += L"\n" + h->label;
    if (compare_ != nullptr) {
        const ByteValue here = ValueAt(mainWindow_, hover_);
        const ByteValue there = ValueAt(compareWindow_, hover_);
        // Needs both bytes at hand, so an unreadable one gets no line about a difference here,
        // although PaintRow marks it.
        if (here >= 0 && there >= 0 && here != there) {
            tip += L"\n" + core::FormatText(app::Tr("ui.hex.tip.differs"),
                                            {FormatOffset(static_cast<std::uint64_t>(here), true, 2),
                                             FormatOffset(static_cast<std::uint64_t>(there), true, 2)});
        }
    }
    return tip;
}

void HexView::FillWindow(ByteWindow& window, HexDataSource* source, std::uint64_t offset, std::uint64_t count) {
    window.offset = offset;
    window.bytes.assign(static_cast<std::size_t>(count), 0);
    // Set even if the read delivers nothing, so an unreadable stretch is not requested again on
    // every paint. The count returned is capped because ValueAt indexes the buffer by it.
    window.filled = true;
    window.valid = 0;
    if (source != nullptr && count > 0) window.valid = std::min(source->Read(offset, window.bytes.data(), count), count);
}

void HexView::RefreshWindows() {
    const std::uint64_t size = SourceSize();
    const std::uint64_t b = bytesPerRow_;
    const std::uint64_t first = core::SaturatingMul(topRow_, b);
    if (first >= size) return;
    const std::uint64_t visible = VisibleRows();
    // One row more than fits whole, for the row cut off at the bottom.
    const std::uint64_t span = core::SaturatingMul(visible + 1, b);
    const std::uint64_t neededEnd = size - first < span ? size : first + span;
    const bool stale = !mainWindow_.filled || mainWindow_.offset > first ||
                       core::SaturatingAdd(mainWindow_.offset, mainWindow_.bytes.size()) < neededEnd;
    if (!stale) return;
    // Reads four rows beyond the need: with 20 visible rows from row 100 it holds rows 100 to 124,
    // so the top row can go down to 104 without another read. Any step upwards reads again.
    FillWindow(mainWindow_, source_, first, std::min(size - first, core::SaturatingMul(visible + 5, b)));
    if (compare_ != nullptr) FillWindow(compareWindow_, compare_, mainWindow_.offset, mainWindow_.bytes.size());
}

void HexView::PaintHeader(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const float x = bounds.x;
    const float y = bounds.y;
    const float h = headerHeight_;
    const float cw = charWidth_;
    ctx.Text(app::Tr("ui.hex.offset"), RectF{offsetX_, y, hexX_ - offsetX_, h},
             TextSpec{TextStyle::Caption, 0, 1, false, true}, theme.Color(ColorId::TextSecondary));
    std::wstring columns;
    for (std::uint32_t i = 0; i < bytesPerRow_; ++i) {
        if (i == 8) columns += L' ';
        columns += HexDigit(i >> 4);
        columns += HexDigit(i);
        columns += L' ';
    }
    ctx.Text(columns, RectF{hexX_, y, static_cast<float>(columns.size() + 1) * cw, h}, kHexMono,
             theme.Color(ColorId::TextTertiary));
    ctx.Text(app::Tr("ui.hex.text"), RectF{textX_, y, 16 * cw + 40, h}, TextSpec{TextStyle::Caption, 0, 1, false, true},
             theme.Color(ColorId::TextSecondary));
    ctx.Line(PointF{x + 1, y + h - 0.5f}, PointF{x + bounds.width - 1, y + h - 0.5f}, theme.Color(ColorId::Divider), 1);
}

// The row must exist, as size - o would wrap past the end. Fills come first, then the glyphs, then
// the cursor frame on top.
void HexView::PaintRow(RenderContext& ctx, std::uint64_t row, float top) {
    const Theme& theme = Theme::Get();
    const std::uint64_t size = SourceSize();
    const std::uint32_t b = bytesPerRow_;
    const float cw = charWidth_;
    const float rh = rowHeight_;
    const std::uint64_t o = core::SaturatingMul(row, b);
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - o, b));

    std::wstring offsetText = FormatOffset(core::SaturatingAdd(o, baseOffset_), true, offsetDigits_).substr(2);
    ctx.Text(offsetText, RectF{offsetX_, top, hexX_ - offsetX_, rh}, kHexMono, theme.Color(ColorId::TextSecondary));

    ByteValue values[16];
    ByteValue copies[16];
    for (std::uint32_t i = 0; i < n; ++i) {
        values[i] = ValueAt(mainWindow_, o + i);
        copies[i] = compare_ != nullptr ? ValueAt(compareWindow_, o + i) : -1;
    }

    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t k = o + i;
        const HexHighlight* highlight = HighlightAt(k);
        ColorF fill;
        // A difference covers a highlight, and a byte available in only one of the two copies
        // counts as different.
        if (compare_ != nullptr && values[i] != copies[i]) {
            fill = Translucent(theme.Color(ColorId::Danger), 0.16f);
        } else if (highlight != nullptr) {
            fill = Translucent(theme.Color(highlight->color), 0.3f);
        } else {
            continue;
        }
        const bool straddlesGap = i == 7 && b != 8;
        // Inside one range the fill reaches to the next cell's fill, so the range reads as a band.
        // It stops after byte 7 of a 16-byte row, where the gap would leave a hole anyway.
        const bool joined = i + 1 < n && !straddlesGap && highlight != nullptr && HighlightAt(k + 1) == highlight;
        ctx.FillRect(RectF{CellX(i) - 0.25f * cw, top + 1, joined ? 3 * cw : 2.5f * cw, rh - 2}, fill, 0);
        ctx.FillRect(RectF{textX_ + static_cast<float>(i) * cw, top + 1, cw, rh - 2}, fill, 0);
    }

    const auto kindOf = [&](std::uint32_t i) {
        if (values[i] < 0) return 2;
        if (compare_ != nullptr && values[i] != copies[i]) return 3;
        return values[i] == 0 ? 1 : 0;
    };
    // Neighbours of one kind share a colour and go out in one text call: 00 00 41 42 makes two
    // runs.
    for (std::uint32_t first = 0; first < n;) {
        const int kind = kindOf(first);
        std::uint32_t last = first;
        while (last + 1 < n && kindOf(last + 1) == kind) ++last;
        std::wstring hex;
        std::wstring text;
        for (std::uint32_t i = first; i <= last; ++i) {
            if (i > first) hex += (i == 8 && b > 8) ? L"  " : L" ";
            if (values[i] < 0) {
                hex += L"??";
                text += L' ';
            } else {
                const auto v = static_cast<unsigned>(values[i]);
                hex += HexDigit(v >> 4);
                hex += HexDigit(v);
                // Printable ASCII shows as itself and other values as a dot; an unavailable byte
                // is a blank, so later characters keep their column.
                text += (v >= 32 && v <= 126) ? static_cast<wchar_t>(v) : L'.';
            }
        }
        const ColorId color = kind == 0 ? ColorId::TextPrimary : kind == 3 ? ColorId::Danger : ColorId::TextTertiary;
        ctx.Text(hex, RectF{CellX(first), top, CellX(last) - CellX(first) + 3 * cw, rh}, kHexMono, theme.Color(color));
        ctx.Text(text, RectF{textX_ + static_cast<float>(first) * cw, top, static_cast<float>(text.size() + 1) * cw, rh},
                 kHexMono, theme.Color(color));
        first = last + 1;
    }

    if (cursor_ >= o && cursor_ - o < n) {
        const auto d = static_cast<std::uint32_t>(cursor_ - o);
        const ColorF color = theme.Color(focused ? ColorId::Accent : ColorId::ControlBorderStrong);
        const float width = focused ? 1.5f : 1.0f;
        ctx.StrokeRect(RectF{CellX(d) - 0.3f * cw, top + 0.5f, 2.6f * cw, rh - 1}, color, width, 2);
        ctx.StrokeRect(RectF{textX_ + static_cast<float>(d) * cw - 0.5f, top + 0.5f, cw + 1, rh - 1}, color, width, 2);
    }
}

void HexView::Repaint() {
    // All the view draws lies in its bounds, its focus ring within 3 DIPs around them; what a
    // cursor move means to the rest of the window its owner repaints (onSelect).
    InvalidateArea(RectF{bounds.x - 4, bounds.y - 4, bounds.width + 8, bounds.height + 8});
}

float HexView::RowTop(std::int64_t row) const {
    const auto top = static_cast<std::int64_t>(topRow_ - surfaceBase_);
    // The rows are subtracted as integers first, so the float product stays small and exact enough
    // far down a large source.
    return bounds.y + headerHeight_ + 2 + static_cast<float>(row - top) * rowHeight_;
}

void HexView::PaintRows(RenderContext& ctx, std::int64_t from, std::int64_t to) {
    // A negative row would wrap in the unsigned cast below. The upper end is up to the caller,
    // since PaintRow needs rows that exist.
    for (std::int64_t row = std::max<std::int64_t>(from, 0); row < to; ++row) {
        PaintRow(ctx, surfaceBase_ + static_cast<std::uint64_t>(row), RowTop(row));
    }
}

void HexView::PaintKeptRows(RenderContext& ctx, const RectF& rowsArea) {
    // The base is the multiple of 2^20 at or below the top row: row 3,000,000 gives base 2,097,152
    // and kept row 902,848. A new base gives the row numbers other contents, so the kept pictures
    // must go.
    if (topRow_ < surfaceBase_ || topRow_ - surfaceBase_ >= kSurfaceSpan) {
        surfaceBase_ = topRow_ - topRow_ % kSurfaceSpan;
        surface_.Reset();
    }
    const std::uint64_t total = TotalRows();
    const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(total - surfaceBase_, kSurfaceSpan * 2));
    const auto top = static_cast<std::int64_t>(topRow_ - surfaceBase_);
    // Inside the border, on whole device pixels (what the surface keeps lands where direct
    // drawing would put it), from the top row down to the rounded corners: the rows that reach
    // below are drawn directly, as all rows are wherever the backend keeps no pictures.
    const float scale = ctx.Dpi() > 0 ? ctx.Dpi() / 96.0f : 1.0f;
    const float left = SnapToPixel(rowsArea.x + 1, scale);
    const float right = SnapToPixel(rowsArea.Right() - 1, scale);
    const float firstTop = RowTop(top);  // the top row's; nothing is drawn above it
    const float upper = SnapToPixel(firstTop, scale);
    const float lower = SnapToPixel(rowsArea.Bottom() - kCornerRadius, scale);
    std::int64_t directFrom = top;
    if (right > left && lower > upper) {
        const RectF area{left, upper, right - left, lower - upper};
        // The distance from the top of kept row 0 to the area's top, including what pixel snapping
        // moved.
        const double scroll = static_cast<double>(top) * rowHeight_ + (upper - firstTop);
        if (surface_.Paint(ctx, area, scroll, rowHeight_, count, *this)) {
            // The first row that reaches below the kept area: 392 units of rows 20 high give 19.6,
            // so drawing resumes at the 20th row. The clip starts at the same edge and hides its
            // upper part, already drawn. Each branch pushes one clip for the single pop below.
            directFrom = top + static_cast<std::int64_t>(std::floor((lower - firstTop) / rowHeight_));
            ctx.PushClip(RectF{rowsArea.x, lower, rowsArea.width, std::max(rowsArea.Bottom() - lower, 0.0f)});
        } else {
            ctx.PushClip(rowsArea);
        }
    } else {
        ctx.PushClip(rowsArea);
    }
    const std::int64_t directTo =
        std::min<std::int64_t>(top + static_cast<std::int64_t>(VisibleRows()) + 1, count);
    PaintRows(ctx, directFrom, directTo);
    ctx.PopClip();
}

void HexView::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    ctx.FillRect(bounds, theme.Color(ColorId::ControlFill), kCornerRadius);
    ctx.StrokeRect(bounds, theme.Color(ColorId::ControlBorder), 1, kCornerRadius);
    PaintHeader(ctx);
    const RectF rowsArea{bounds.x, bounds.y + headerHeight_, bounds.width, std::max(bounds.height - headerHeight_, 0.0f)};
    const std::uint64_t size = SourceSize();
    if (size == 0) {
        ctx.Text(app::Tr("ui.hex.empty"), rowsArea, TextSpec{TextStyle::Body, 1, 1, false, true},
                 theme.Color(ColorId::TextTertiary));
    } else {
        RefreshWindows();
        ctx.PushClip(rowsArea);
        PaintKeptRows(ctx, rowsArea);
        ctx.PopClip();
    }
    PaintFocusRing(ctx, *this, bounds, kCornerRadius);
}

}  // namespace velmora::ui
