/*
 * Reduces runs of sectors to a grid of equal cells and draws it with a legend, a hover outline and
 * a tooltip. SectorCells marks where runs begin and end, then sums the marks into one state per
 * cell; its Picture turns the cells back into a short list of runs. SectorMap keeps the runs and
 * rebuilds its cells only when they are asked for and stale, so the setters just store data and
 * raise a flag. Arrange fixes the columns, rows and origin that painting, hovering and the cell
 * count depend on.
 */
#include "ui/widgets/sector_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/language_manager.h"
#include "core/saturating.h"
#include "core/locale_format.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui {

namespace {

using core::SaturatingAdd;

constexpr TextSpec kLegendSpec{TextStyle::Caption, 0, 1, false, true};
constexpr SectorState kLegendOrder[] = {SectorState::Good, SectorState::Skipped, SectorState::Bad, SectorState::NotRead};

ColorId CellColor(SectorState state) {
    switch (state) {
        case SectorState::Good: return ColorId::Success;
        case SectorState::Skipped: return ColorId::Warning;
        case SectorState::Bad: return ColorId::Danger;
        default: return ColorId::ControlBorder;
    }
}

float LegendLineHeight() { return MeasureText(L"Ag", kLegendSpec, kUnbounded).height; }

// floor(a * b / c) and its remainder, for c > 0 and a quotient that fits in 64 bits (a < c or
// b <= c); the product is formed in 128 bits, so nothing overflows.
std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t* remainder = nullptr) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 Wide;
    const Wide product = static_cast<Wide>(a) * b;
    if (remainder != nullptr) *remainder = static_cast<std::uint64_t>(product % c);
    return static_cast<std::uint64_t>(product / c);
#else
    const std::uint64_t aLo = a & 0xFFFFFFFFu, aHi = a >> 32, bLo = b & 0xFFFFFFFFu, bHi = b >> 32;
    const std::uint64_t low = aLo * bLo, mid1 = aHi * bLo, mid2 = aLo * bHi;
    // Sums the middle 32-bit column apart: its three parts can reach almost 3 * 2^32, and what
    // exceeds 32 bits, at most 2, belongs to the high word.
    const std::uint64_t carry = ((low >> 32) + (mid1 & 0xFFFFFFFFu) + (mid2 & 0xFFFFFFFFu)) >> 32;
    const std::uint64_t hi = aHi * bHi + (mid1 >> 32) + (mid2 >> 32) + carry;
    const std::uint64_t lo = a * b;
    std::uint64_t rest = 0;
    std::uint64_t quotient = 0;
    for (int bit = 127; bit >= 0; --bit) {
        // Long division, one bit at a time. The shift can push the top bit out of rest when c is
        // above 2^63; the true value then exceeds c, and the wrapped subtraction still gives the
        // right remainder.
        const bool overflow = (rest >> 63) != 0;
        rest = (rest << 1) | (((bit >= 64 ? hi >> (bit - 64) : lo >> bit)) & 1u);
        if (overflow || rest >= c) {
            rest -= c;
            if (bit < 64) quotient |= std::uint64_t{1} << bit;
        }
    }
    if (remainder != nullptr) *remainder = rest;
    return quotient;
#endif
}

}  // namespace

const char* SectorStateKey(SectorState state) {
    switch (state) {
        case SectorState::Good: return "ui.sectormap.good";
        case SectorState::Skipped: return "ui.sectormap.skipped";
        case SectorState::Bad: return "ui.sectormap.bad";
        default: return "ui.sectormap.not_read";
    }
}

SectorCells::SectorCells(std::uint64_t firstSector, std::uint64_t sectorCount, std::uint64_t cells)
    : firstSector_(firstSector), sectorCount_(sectorCount), count_(std::min(cells, sectorCount)) {
    // With no cells the difference arrays stay empty and only the totals are kept, which is how
    // SectorMap::Totals uses it. Otherwise the extra slot takes the -1 of a run that ends in the
    // last cell.
    if (count_ == 0) return;
    for (auto& diff : touches_) diff.assign(static_cast<std::size_t>(count_) + 1, 0);
}

// The cell holding a sector offset: ceil((offset + 1) * n / count) - 1.
std::uint64_t SectorCells::CellOf(std::uint64_t offset) const {
    // Needs count_ above 0 and an offset inside the range. Ten sectors in four cells start at 0,
    // 2, 5 and 7: offset 4 gives 5 * 4 / 10 = 2 with no rest, so cell 1; offset 5 gives 2 with a
    // rest, so cell 2. A quotient of 0 always leaves a rest, so the subtraction cannot wrap.
    std::uint64_t rest = 0;
    const std::uint64_t q = MulDiv(offset + 1, count_, sectorCount_, &rest);
    return std::min(q + (rest != 0 ? 1 : 0) - 1, count_ - 1);
}

void SectorCells::Add(const SectorRun& run) {
    // The state minus one is the array index further down, so values outside these three must stop
    // here.
    if (run.state != SectorState::Good && run.state != SectorState::Skipped && run.state != SectorState::Bad) return;
    const std::uint64_t end = SaturatingAdd(firstSector_, sectorCount_);
    const std::uint64_t from = std::max(run.first, firstSector_);
    const std::uint64_t to = std::min(SaturatingAdd(run.first, run.count), end);
    if (from >= to) return;
    std::uint64_t& total = run.state == SectorState::Good      ? totals_.good
                           : run.state == SectorState::Skipped ? totals_.skipped
                                                               : totals_.bad;
    // Counted before the return for zero cells, and from the clipped length. Overlapping runs each
    // add their sectors.
    total = SaturatingAdd(total, to - from);
    if (count_ == 0) return;
    auto& diff = touches_[static_cast<std::size_t>(run.state) - 1];
    // In a range from 0 with ten sectors and four cells, a run of sectors 3 to 5 touches cells 1
    // and 2: +1 goes to slot 1 and -1 to slot 3. The cost is two writes, whatever the run's
    // length.
    diff[static_cast<std::size_t>(CellOf(from - firstSector_))] += 1;
    diff[static_cast<std::size_t>(CellOf(to - 1 - firstSector_)) + 1] -= 1;
}

SectorTotals SectorCells::Totals() const {
    SectorTotals totals = totals_;
    const std::uint64_t seen = SaturatingAdd(SaturatingAdd(totals.good, totals.skipped), totals.bad);
    // Overlapping runs can add up to more than the range holds; the result then stays at 0 instead
    // of wrapping.
    totals.notRead = sectorCount_ > seen ? sectorCount_ - seen : 0;
    return totals;
}

std::vector<SectorState> SectorCells::States() const {
    std::vector<SectorState> cells(static_cast<std::size_t>(count_), SectorState::NotRead);
    std::array<std::int64_t, 3> running{};
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // The running sum is the number of runs of that state touching this cell, so any value
        // above 0 colours it, with the worst state tested first.
        for (std::size_t s = 0; s < 3; ++s) running[s] += touches_[s][c];
        if (running[2] > 0) {
            cells[c] = SectorState::Bad;
        } else if (running[1] > 0) {
            cells[c] = SectorState::Skipped;
        } else if (running[0] > 0) {
            cells[c] = SectorState::Good;
        }
    }
    return cells;
}

SectorPicture SectorCells::Picture() const {
    SectorPicture picture;
    picture.totals = Totals();
    picture.cells = count_;
    const std::vector<SectorState> cells = States();
    // A run from the first sector of a stretch's first cell to the last sector of its last cell:
    // each of its ends falls in the cell it came from, so the same grid draws the same cells.
    for (std::size_t c = 0; c < cells.size();) {
        std::size_t next = c + 1;
        while (next < cells.size() && cells[next] == cells[c]) ++next;
        if (cells[c] != SectorState::NotRead) {
            // With ten sectors from 0 and cells good, good, bad, not read, this gives sectors 0 to
            // 4 as good and 5 to 6 as bad. Widening to whole cells changes the sector counts,
            // which is why the totals are taken from the original runs and travel beside these.
            const std::uint64_t from = MulDiv(sectorCount_, c, count_);
            const std::uint64_t to = MulDiv(sectorCount_, next, count_);
            picture.runs.push_back({SaturatingAdd(firstSector_, from), to - from, cells[c]});
        }
        c = next;
    }
    return picture;
}

SectorTotals SectorMap::Totals() const {
    if (pictureTotals_) return *pictureTotals_;
    SectorCells counted(firstSector_, sectorCount_, 0);
    for (const SectorRun& run : runs_) counted.Add(run);
    return counted.Totals();
}

std::vector<SectorMap::LegendItem> SectorMap::LegendLayout(float width, int& lines) const {
    lines = 0;
    std::vector<LegendItem> items;
    if (!showLegend_) return items;
    const SectorTotals totals = Totals();
    float x = 0;
    int line = 0;
    for (SectorState state : kLegendOrder) {
        std::uint64_t count = totals.notRead;
        if (state == SectorState::Good) count = totals.good;
        if (state == SectorState::Skipped) count = totals.skipped;
        if (state == SectorState::Bad) count = totals.bad;
        LegendItem item{state, app::Tr(SectorStateKey(state)), app::FormatCount(count), 0, 0, 0, 0};
        item.labelWidth = MeasureText(item.label, kLegendSpec, kUnbounded).width;
        item.countWidth = MeasureText(item.count, kLegendSpec, kUnbounded).width;
        // A 10 DIP swatch and a gap of 6, the label, a gap of 6, then the count: a label of 40 and
        // a count of 30 take 92, and the next item starts at 112. Paint repeats these offsets, so
        // both must change together.
        const float itemWidth = item.labelWidth + 16 + 6 + item.countWidth;
        // The test on x keeps an item wider than the whole legend on the line it starts, without
        // an empty line before it.
        if (x > 0 && x + itemWidth > width) {
            ++line;
            x = 0;
        }
        item.x = x;
        item.line = line;
        items.push_back(std::move(item));
        x += itemWidth + 20;
    }
    lines = line + 1;
    return items;
}

float SectorMap::LegendHeight(float width) const {
    if (!showLegend_) return 0;
    int lines = 0;
    (void)LegendLayout(width, lines);
    return static_cast<float>(lines) * (LegendLineHeight() + 4) + 10;
}

SizeF SectorMap::Measure(float availableWidth) {
    // A width this large means unbounded, so a fixed one is used. The height asks for ten rows,
    // without the gap after the last.
    const float width = availableWidth >= 1e29f ? 480.0f : availableWidth;
    return SizeF{width, LegendHeight(width) + Pitch() * 10 - 2};
}

void SectorMap::Arrange() {
    const float legend = LegendHeight(bounds.width);
    const float grid = std::max(bounds.height - legend, 0.0f);
    const float pitch = Pitch();
    const auto fit = [pitch](float extent) -> std::uint64_t {
        // The last cell needs no gap after it, so n cells take n * pitch - 2. At a pitch of 11, an
        // extent of 108 holds 10 cells and 107 holds 9. The first test also keeps a negative value
        // from being converted to unsigned.
        return extent + 2 < pitch ? 0 : static_cast<std::uint64_t>(std::floor((extent + 2) / pitch));
    };
    const std::uint64_t columns = fit(bounds.width);
    const std::uint64_t rows = fit(grid);
    if (columns != columns_ || rows != rows_) cellsDirty_ = true;
    columns_ = columns;
    rows_ = rows;
    origin_ = PointF{bounds.x, bounds.y};
}

std::uint64_t SectorMap::CellCount() const {
    // Dividing first avoids an overflow in columns_ * rows_: 20 columns by 10 rows over 150
    // sectors gives 20 > 15, so there are 150 cells. Past this test the product is at most the
    // sector count.
    if (rows_ != 0 && columns_ > sectorCount_ / rows_) return sectorCount_;  // the grid holds more
    return std::min(columns_ * rows_, sectorCount_);
}

void SectorMap::RebuildCells() {
    SectorCells cells(firstSector_, sectorCount_, CellCount());
    for (const SectorRun& run : runs_) cells.Add(run);
    cells_ = cells.States();
    cellsDirty_ = false;
}

const std::vector<SectorState>& SectorMap::Cells() {
    if (cellsDirty_ || cells_.size() != CellCount()) RebuildCells();
    return cells_;
}

void SectorMap::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const std::vector<SectorState>& cells = Cells();
    const float pitch = Pitch();
    std::array<ColorF, 4> colors{};
    for (std::size_t s = 0; s < colors.size(); ++s) colors[s] = theme.Color(CellColor(static_cast<SectorState>(s)));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // With no columns CellCount is 0, so the loop does not run and nothing is divided by zero.
        const auto column = static_cast<float>(i % columns_);
        const auto row = static_cast<float>(i / columns_);
        ctx.FillRect(RectF{origin_.x + column * pitch, origin_.y + row * pitch, cellSize_, cellSize_},
                     colors[static_cast<std::size_t>(cells[i])], 1.5f);
    }
    if (hoverCell_ >= 0 && static_cast<std::size_t>(hoverCell_) < cells.size()) {
        const auto i = static_cast<std::uint64_t>(hoverCell_);
        const float x = origin_.x + static_cast<float>(i % columns_) * pitch;
        const float y = origin_.y + static_cast<float>(i / columns_) * pitch;
        ctx.StrokeRect(RectF{x - 1, y - 1, cellSize_ + 2, cellSize_ + 2}, theme.Color(ColorId::TextPrimary), 2, 1.5f);
    }
    if (!showLegend_) return;
    int lines = 0;
    const std::vector<LegendItem> items = LegendLayout(bounds.width, lines);
    const float line = LegendLineHeight();
    // The legend hangs from the bottom edge, so height left over by whole rows falls between it
    // and the grid.
    const float legendTop = bounds.y + std::max(bounds.height - LegendHeight(bounds.width), 0.0f) + 10;
    for (const LegendItem& item : items) {
        const float top = legendTop + static_cast<float>(item.line) * (line + 4);
        const float x = bounds.x + item.x;
        ctx.FillRect(RectF{x, top + (line - 10) / 2, 10, 10}, colors[static_cast<std::size_t>(item.state)], 2);
        ctx.Text(item.label, RectF{x + 16, top, item.labelWidth + 1, line}, kLegendSpec, theme.Color(ColorId::TextSecondary));
        ctx.Text(item.count, RectF{x + 22 + item.labelWidth, top, item.countWidth + 1, line}, kLegendSpec,
                 theme.Color(ColorId::TextPrimary));
    }
}

bool SectorMap::OnMouseMove(const MouseEvent& event) {
    int cell = -1;
    const float pitch = Pitch();
    if (event.pos.x >= origin_.x && event.pos.y >= origin_.y) {
        const double column = std::floor((event.pos.x - origin_.x) / pitch);
        const double row = std::floor((event.pos.y - origin_.y) / pitch);
        // Compared as doubles before the conversion, so a point far outside cannot overflow an
        // integer. The gap to the right of a cell and below it counts as part of that cell.
        if (column < static_cast<double>(columns_) && row < static_cast<double>(rows_)) {
            const auto index = static_cast<std::uint64_t>(column) + columns_ * static_cast<std::uint64_t>(row);
            if (index < CellCount() && index <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                cell = static_cast<int>(index);
            }
        }
    }
    if (cell != hoverCell_) {
        hoverCell_ = cell;
        Invalidate();
    }
    return false;
}

void SectorMap::OnMouseLeave() {
    if (hoverCell_ == -1) return;
    hoverCell_ = -1;
    Invalidate();
}

std::wstring SectorMap::TooltipText() {
    const std::vector<SectorState>& cells = Cells();
    if (hoverCell_ < 0 || static_cast<std::size_t>(hoverCell_) >= cells.size()) return {};
    const auto n = static_cast<std::uint64_t>(cells.size());
    const auto c = static_cast<std::uint64_t>(hoverCell_);
    // Uses the same split as SectorCells: a range of ten sectors from 100 in four cells gives 102
    // to 104 for cell 1. Saturated ends can meet, and then the first sector is shown as the last.
    const std::uint64_t from = SaturatingAdd(firstSector_, MulDiv(sectorCount_, c, n));
    const std::uint64_t end = SaturatingAdd(firstSector_, MulDiv(sectorCount_, c + 1, n));
    const std::uint64_t last = end > from ? end - 1 : from;
    return app::TrFormat("ui.sectormap.tip", {app::FormatCount(from), app::FormatCount(last),
                                              app::Tr(SectorStateKey(cells[static_cast<std::size_t>(c)]))});
}

void SectorMap::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    cellsDirty_ = true;
}

void SectorMap::SetExtent(std::uint64_t firstSector, std::uint64_t sectorCount) {
    firstSector_ = firstSector;
    sectorCount_ = sectorCount;
    runs_.clear();
    // Totals prefers a picture's counts whenever they are present, so they must go along with the
    // runs they described.
    pictureTotals_.reset();
    cellsDirty_ = true;
    hoverCell_ = -1;
    Invalidate();
}

void SectorMap::SetRuns(std::vector<SectorRun> runs) {
    runs_ = std::move(runs);
    pictureTotals_.reset();
    cellsDirty_ = true;
    Invalidate();
}

void SectorMap::SetPicture(SectorPicture picture) {
    // These runs end on the borders of a grid with picture.cells cells; a different cell count
    // splits the range elsewhere, and a stretch may then colour a neighbouring cell too.
    runs_ = std::move(picture.runs);
    pictureTotals_ = picture.totals;
    cellsDirty_ = true;
    Invalidate();
}

void SectorMap::SetCellSize(float size) {
    // NaN needs its own test, since std::max would return it unchanged. The lower bound keeps the
    // pitch at 3 or more, so the divisions by it hold.
    cellSize_ = std::isnan(size) ? 9.0f : std::max(size, 1.0f);
    cellsDirty_ = true;
    RequestLayout();
}

void SectorMap::SetShowLegend(bool show) {
    showLegend_ = show;
    RequestLayout();
}

}  // namespace velmora::ui
