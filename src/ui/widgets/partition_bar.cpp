/*
 * Draws two disk bars: a capacity bar with a used and a reclaimable part, and a row of blocks the
 * user can pick from. For the row, a caller may pass its segments through FillGaps and then
 * SetSegments, which calls Arrange to turn lengths into rectangles. Painting, hit testing and the
 * mouse all work from those rectangles, whose indices match the segments. Selection, hover and
 * press are therefore kept as indices too, with -1 for none, and have to be checked or reset when
 * the segments change.
 */
#include "ui/widgets/partition_bar.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/language_manager.h"
#include "core/saturating.h"
#include "core/locale_format.h"
#include "ui/builders.h"
#include "ui/formatters.h"
#include "ui/render_context.h"
#include "ui/widgets/button.h"
#include "ui/widgets/item_marks.h"

namespace velmora::ui {

namespace {

constexpr float kBlockGap = 2;
// The least width of a block while all of them fit at this width; a more crowded bar goes below
// it.
constexpr float kMinBlock = 14;
constexpr TextSpec kBarTextSpec{TextStyle::Caption, 0, 1, false, true};

using core::SaturatingAdd;
using core::SaturatingMul;

// The sample has a capital and a descender, so the height does not depend on the label drawn.
float BarLineHeight() { return MeasureText(L"Ag", kBarTextSpec, kUnbounded).height; }

}  // namespace

// Keeps `total - UsedClamped()` in FreeText from wrapping: with used 120 and total 100 it gives
// 100, and the free size is 0.
std::uint64_t UsageBar::UsedClamped() const { return std::min(used, total); }

std::uint64_t UsageBar::ReclaimableClamped() const { return std::min(reclaimable, UsedClamped()); }

std::wstring UsageBar::UsedText() const {
    return app::TrFormat("ui.usage.used", {app::FormatSize(UsedClamped()), app::FormatSize(total)});
}

std::wstring UsageBar::FreeText() const {
    return app::TrFormat("ui.usage.free", {app::FormatSize(total - UsedClamped())});
}

SizeF UsageBar::Measure(float availableWidth) {
    // A width of 1e29 or more means there is no limit, so a fixed width stands in. The 18 added
    // below for labels is the offset at which Paint starts the label row.
    const float width = availableWidth >= 1e29f ? 320.0f : availableWidth;
    return SizeF{width, showLabels ? BarLineHeight() + 18 : 12.0f};
}

void UsageBar::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const RectF& b = bounds;
    const RectF track{b.x, b.y, b.width, 12};
    ctx.FillRect(track, theme.Color(ColorId::ControlFillPressed), 6);
    ctx.StrokeRect(track, theme.Color(ColorId::ControlBorder), 1, 6);
    // An unset capacity leaves the empty track and avoids dividing by zero.
    if (total > 0) {
        const double whole = static_cast<double>(total);
        const auto usedWidth = static_cast<float>(static_cast<double>(UsedClamped()) / whole * b.width);
        const auto spareWidth = static_cast<float>(static_cast<double>(ReclaimableClamped()) / whole * b.width);
        if (usedWidth > 0) {
            // The whole rounded track is filled under a clip, so the left end keeps its round
            // corners while the used part ends in a straight edge, even when it is very narrow.
            ctx.PushClip(RectF{b.x, b.y, usedWidth, 12});
            ctx.FillRect(track, theme.Color(ColorId::Accent), 6);
            ctx.PopClip();
            if (spareWidth > 0) {
                // The reclaimable part is the tail of the used part, not an addition to it. With
                // total 100, used 60, reclaimable 20 and a width of 200, the accent covers 0 to
                // 120 and this part repaints 80 to 120.
                const float left = b.x + usedWidth - spareWidth;
                ctx.FillRect(RectF{left, b.y, spareWidth, 12}, theme.Color(ColorId::RiskMedium), 0);
                ctx.Line(PointF{left, b.y}, PointF{left, b.y + 12}, theme.Color(ColorId::Surface), 1);
            }
        }
    }
    if (!showLabels) return;
    const float rowTop = b.y + 18;
    const float rowHeight = std::max(b.Bottom() - rowTop, 0.0f);
    const TextSpec leading{TextStyle::Caption, 0, 1, false, true};
    const TextSpec trailing{TextStyle::Caption, 2, 1, false, true};
    const ColorF secondary = theme.Color(ColorId::TextSecondary);
    ctx.FillRect(RectF{b.x, rowTop + (rowHeight - 8) / 2, 8, 8}, theme.Color(ColorId::Accent), 2);
    ctx.Text(UsedText(), RectF{b.x + 14, rowTop, std::max(b.width / 2 - 14, 0.0f), rowHeight}, leading, secondary);
    const std::wstring free = FreeText();
    ctx.Text(free, RectF{b.x + b.width / 2, rowTop, b.width / 2, rowHeight}, trailing, secondary);
    if (ReclaimableClamped() != 0) {
        const std::wstring spare = app::TrFormat("ui.usage.reclaimable", {app::FormatSize(ReclaimableClamped())});
        const float spareWidth = MeasureText(spare, leading, kUnbounded).width;
        // The free text ends at the right edge, so its measured width plus a gap of 16 tells where
        // the reclaimable text must end. The colour mark then goes to the left of that text.
        const float right = b.Right() - MeasureText(free, leading, kUnbounded).width - 16;
        ctx.Text(spare, RectF{right - spareWidth, rowTop, spareWidth, rowHeight}, trailing, secondary);
        ctx.FillRect(RectF{right - spareWidth - 6 - 8, rowTop + (rowHeight - 8) / 2, 8, 8},
                     theme.Color(ColorId::RiskMedium), 2);
    }
}

std::wstring UsageBar::TooltipText() {
    // With labels on, the same text is already visible below the bar.
    if (showLabels || total == 0) return {};
    return UsedText();
}

std::vector<PartitionSegment> PartitionBar::FillGaps(std::uint64_t totalUnits, std::vector<PartitionSegment> segments,
                                                     std::uint64_t minGap, std::uint64_t bytesPerUnit) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const PartitionSegment& a, const PartitionSegment& b) { return a.start < b.start; });
    const std::uint64_t unitBytes = std::max<std::uint64_t>(bytesPerUnit, 1);
    // A minimum of 0 is treated as 1, as an empty gap is never a block.
    const std::uint64_t smallest = std::max<std::uint64_t>(minGap, 1);
    std::vector<PartitionSegment> out;
    // At most one gap before each segment and one after the last.
    out.reserve(segments.size() * 2 + 1);
    auto addGap = [&](std::uint64_t from, std::uint64_t to) {
        // The order is tested first because the unsigned subtraction would wrap when a segment
        // starts before the end of an earlier one.
        if (from >= to || to - from < smallest) return;
        const std::uint64_t bytes = SaturatingMul(to - from, unitBytes);
        PartitionSegment gap;
        gap.start = from;
        gap.length = to - from;
        gap.color = ColorId::Chart7;
        gap.label = app::Tr("ui.partbar.unallocated");
        gap.detail = app::FormatSize(bytes);
        gap.tooltip = gap.label + L"\n" + FormatSizeAndBytes(bytes);
        gap.hatched = true;
        gap.selectable = false;
        out.push_back(std::move(gap));
    };
    // The furthest end covered so far; whatever lies between it and the next start is unused.
    std::uint64_t cursor = 0;
    for (PartitionSegment& segment : segments) {
        // A start or length read from a damaged table may lie past the disk: the block keeps
        // only what lies on it, and no gap reaches past the end.
        const std::uint64_t start = std::min(segment.start, totalUnits);
        // A wrapped sum could put the end before the start and make the length huge. The saturated
        // one is cut to the disk, so `end - start` is at least 0.
        const std::uint64_t end = std::min(SaturatingAdd(segment.start, segment.length), totalUnits);
        addGap(cursor, start);
        segment.start = start;
        segment.length = end - start;
        out.push_back(std::move(segment));
        // An overlapping segment must not move the cursor back: after 0 to 100, a segment 20 to 50
        // leaves it at 100, where taking 50 would report used space as a gap.
        cursor = std::max(cursor, end);
    }
    addGap(cursor, totalUnits);
    return out;
}

// The selection is kept by index, not by what the segment holds, and drops to -1 only when the
// index is past the new end. Hover and press refer to the old blocks and are reset. Arrange runs
// at once so that blocks_ has one rectangle per segment before the next hit test.
void PartitionBar::SetSegments(std::vector<PartitionSegment> segments) {
    segments_ = std::move(segments);
    if (selected_ >= static_cast<int>(segments_.size())) selected_ = -1;
    hovered_ = pressed_ = -1;
    Arrange();
    Invalidate();
}

void PartitionBar::SetBarHeight(float value) {
    barHeight_ = std::max(value, 16.0f);
    RequestLayout();
}

void PartitionBar::SetSelected(int index) {
    selected_ = index >= 0 && index < static_cast<int>(segments_.size()) ? index : -1;
    Invalidate();
}

SizeF PartitionBar::Measure(float availableWidth) {
    return SizeF{availableWidth >= 1e29f ? 480.0f : availableWidth, barHeight_};
}

// Shares the width by length, then raises narrow blocks to the minimum at the others' expense. For
// a bar 204 wide at x 0 with lengths 1, 62 and 31, the gaps leave 200. The first pass gives the
// first block about 2, so it is fixed at 14; the second shares the remaining 186 as 124 and 62.
// The blocks become 0 to 14, 16 to 140 and 142 to 204.
void PartitionBar::Arrange() {
    const std::size_t n = segments_.size();
    blocks_.assign(n, RectF{});
    if (n == 0) return;
    const RectF& b = bounds;
    const double room = std::max(static_cast<double>(b.width) - kBlockGap * static_cast<double>(n - 1), 0.0);
    std::vector<double> widths(n, 0.0);
    // The minimums alone would fill the bar, so all blocks get the same width: ten blocks with 100
    // to share get 10 each.
    if (room > 0 && static_cast<double>(n) * kMinBlock >= room) {
        std::fill(widths.begin(), widths.end(), room / static_cast<double>(n));
    } else if (room > 0) {
        std::vector<bool> atMinimum(n, false);
        // Fixing one block shrinks the rest, which may push another below the minimum, so the
        // shares are worked out again. Each repeat needs a newly fixed block, so n + 1 passes are
        // enough.
        for (std::size_t pass = 0; pass <= n; ++pass) {
            std::size_t fixedCount = 0;
            double lengths = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (atMinimum[i]) {
                    ++fixedCount;
                } else {
                    lengths += static_cast<double>(segments_[i].length);
                }
            }
            const double rest = room - kMinBlock * static_cast<double>(fixedCount);
            const double others = static_cast<double>(n - fixedCount);
            bool fixedNew = false;
            for (std::size_t i = 0; i < n; ++i) {
                if (atMinimum[i]) {
                    widths[i] = kMinBlock;
                    continue;
                }
                // When the blocks still open all have length 0, they share the rest evenly instead
                // of dividing by zero.
                widths[i] = lengths > 0 ? rest * static_cast<double>(segments_[i].length) / lengths : rest / others;
                if (widths[i] < kMinBlock) {
                    atMinimum[i] = true;
                    fixedNew = true;
                }
            }
            if (!fixedNew) break;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (atMinimum[i]) widths[i] = kMinBlock;
        }
    }
    double x = b.x;
    for (std::size_t i = 0; i < n; ++i) {
        const float left = static_cast<float>(std::round(x));
        // Only the edges are rounded while x keeps its fraction, so rounding errors do not add up
        // along the row. The last block takes the bar's own right edge and leaves no sliver.
        const float right = i + 1 == n ? b.Right() : static_cast<float>(std::round(x + widths[i]));
        blocks_[i] = RectF{left, b.y, std::max(right - left, 0.0f), b.height};
        x += widths[i] + kBlockGap;
    }
}

int PartitionBar::IndexAt(PointF point) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const RectF& r = blocks_[i];
        // Reaching 1 beyond each side splits the gap of 2 between its neighbours, so the pointer
        // hits a block there as well.
        if (point.x >= r.x - 1 && point.x < r.Right() + 1 && point.y >= r.y && point.y < r.Bottom()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool PartitionBar::IsFocusable() {
    if (!IsEnabledInTree()) return false;
    // A bar with nothing to select is left out of keyboard focus.
    return std::any_of(segments_.begin(), segments_.end(), [](const PartitionSegment& s) { return s.selectable; });
}

void PartitionBar::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const bool enabled = IsEnabledInTree();
    if (segments_.empty()) {
        ctx.FillRect(bounds, theme.Color(ColorId::ControlFillPressed), 4);
        ctx.StrokeRect(bounds, theme.Color(ColorId::ControlBorder), 1, 4);
        return;
    }
    const float line = BarLineHeight();
    const bool twoLines = barHeight_ >= 2 * line + 8;
    for (std::size_t i = 0; i < segments_.size() && i < blocks_.size(); ++i) {
        const RectF& r = blocks_[i];
        if (r.width <= 0) continue;
        const PartitionSegment& segment = segments_[i];
        ColorF text;
        if (segment.hatched) {
            ctx.FillRect(r, theme.Color(ColorId::ControlFillPressed), 4);
            ctx.PushClip(r);
            ColorF hatch = theme.Color(ColorId::TextTertiary);
            hatch.a = 0.35f;
            // The slanted lines rise to the right by the block's height, so the first starts that
            // far left of the block to cover its top left corner. The clip cuts what sticks out.
            for (float p = r.x - r.height;; p += 6) {
                ctx.Line(PointF{p, r.Bottom()}, PointF{p + r.height, r.y}, hatch, 1);
                // Written as a negated "less than" so that a position that is not a number ends
                // the loop instead of running forever.
                if (!(p + 6 < r.Right())) break;
            }
            ctx.PopClip();
            ctx.StrokeRect(r, theme.Color(ColorId::ControlBorder), 1, 4);
            text = theme.Color(ColorId::TextSecondary);
        } else {
            ColorF fill = theme.Color(enabled ? segment.color : ColorId::ControlFillDisabled);
            if (static_cast<int>(i) == hovered_ && enabled && segment.selectable) {
                fill = MixColor(fill, theme.Color(ColorId::Surface), 0.18f);
            }
            ctx.FillRect(r, fill, 4);
            text = enabled ? TextColorOn(fill) : theme.Color(ColorId::TextDisabled);
        }
        // With 6 of padding on each side, text needs a block at least 40 wide; a block at the
        // minimum width stays blank.
        if (r.width - 12 >= 28 && !segment.label.empty()) {
            const float left = r.x + 6;
            const float width = r.width - 12;
            if (twoLines && !segment.detail.empty()) {
                const float top = r.y + (r.height - 2 * line) / 2;
                ctx.Text(segment.label, RectF{left, top, width, line}, kBarTextSpec, text);
                ColorF dim = text;
                dim.a *= 0.85f;
                ctx.Text(segment.detail, RectF{left, top + line, width, line}, kBarTextSpec, dim);
            } else {
                ctx.Text(segment.label, RectF{left, r.y, width, r.height}, kBarTextSpec, text);
            }
        }
    }
    // Drawn after all the blocks, because the outer ring reaches past its block and a neighbour
    // painted later would cover part of it.
    if (selected_ >= 0 && selected_ < static_cast<int>(blocks_.size())) {
        const RectF& r = blocks_[static_cast<std::size_t>(selected_)];
        ctx.StrokeRect(RectF{r.x + 1, r.y + 1, std::max(r.width - 2, 0.0f), std::max(r.height - 2, 0.0f)},
                       theme.Color(ColorId::Surface), 2, 3);
        ctx.StrokeRect(RectF{r.x - 1.5f, r.y - 1.5f, r.width + 3, r.height + 3}, theme.Color(ColorId::Accent), 2, 5);
    }
    if (focused && KeyboardCuesVisible()) {
        ctx.StrokeRect(RectF{bounds.x - 5, bounds.y - 5, bounds.width + 10, bounds.height + 10},
                       theme.Color(ColorId::FocusRing), 2, 9);
    }
}

// Mouse and keyboard both change the selection through here, with onSelect passed along;
// SetSelected writes the index without it.
void PartitionBar::Select(int index) { MoveSelection(*this, selected_, index, onSelect); }

bool PartitionBar::OnMouseDown(const MouseEvent& event) {
    if (!IsEnabledInTree() || event.button != MouseButton::Left) return false;
    pressed_ = IndexAt(event.pos);
    return true;
}

bool PartitionBar::OnMouseUp(const MouseEvent& event) {
    if (event.button != MouseButton::Left) return false;
    const int index = IndexAt(event.pos);
    // A click counts only if press and release hit the same block. The press is forgotten before
    // Select runs, so every release starts the next click afresh.
    const int pressedAt = pressed_;
    pressed_ = -1;
    if (index >= 0 && index == pressedAt && segments_[static_cast<std::size_t>(index)].selectable) Select(index);
    return true;
}

bool PartitionBar::OnMouseMove(const MouseEvent& event) {
    MoveHover(*this, hovered_, IndexAt(event.pos));
    return false;
}

void PartitionBar::OnMouseLeave() { MoveHover(*this, hovered_, -1); }

// Walks from `from` in steps of 1 or -1, testing `from` itself first. A start outside the row
// gives -1, so callers can pass the selection plus or minus one, or the last index of an empty
// row, without a check.
int PartitionBar::NextSelectable(int from, int step) const {
    const int count = static_cast<int>(segments_.size());
    for (int i = from; i >= 0 && i < count; i += step) {
        if (segments_[static_cast<std::size_t>(i)].selectable) return i;
    }
    return -1;
}

bool PartitionBar::OnKeyDown(const KeyEvent& event) {
    // Relies on the navigation keys having adjacent codes from End to Down; the default case below
    // takes those not named there, as steps backwards.
    if (!IsEnabledInTree() || event.key < keys::End || event.key > keys::Down) return false;
    const int last = static_cast<int>(segments_.size()) - 1;
    int found = -1;
    switch (event.key) {
        case keys::Home: found = NextSelectable(0, 1); break;
        case keys::End: found = NextSelectable(last, -1); break;
        case keys::Right:
        case keys::Down: found = selected_ < 0 ? NextSelectable(0, 1) : NextSelectable(selected_ + 1, 1); break;
        default: found = selected_ < 0 ? NextSelectable(last, -1) : NextSelectable(selected_ - 1, -1); break;
    }
    // There is no wrapping: at the end of the row the selection stays, yet the key still counts as
    // handled.
    if (found >= 0) Select(found);
    return true;
}

CursorKind PartitionBar::Cursor() {
    const bool overSelectable = hovered_ >= 0 && hovered_ < static_cast<int>(segments_.size()) &&
                                segments_[static_cast<std::size_t>(hovered_)].selectable;
    return overSelectable && IsEnabledInTree() ? CursorKind::Hand : CursorKind::None;
}

std::wstring PartitionBar::TooltipText() {
    if (hovered_ < 0 || hovered_ >= static_cast<int>(segments_.size())) return {};
    const PartitionSegment& segment = segments_[static_cast<std::size_t>(hovered_)];
    if (!segment.tooltip.empty()) return segment.tooltip;
    if (!segment.detail.empty()) return segment.label + L"\n" + segment.detail;
    return segment.label;
}

}  // namespace velmora::ui
