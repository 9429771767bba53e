/*
 * Repaints a scrolling list by reusing the pixels of the frame before. Paint first makes sure the
 * kept surface still fits, then lets Scroll shift it and mark the rows whose picture is
 * incomplete. Next it runs the painter once per visible row against a HashingRenderContext,
 * compares the results with the stored hashes, and draws only the runs of rows that differ. The
 * new hashes replace the old ones after all drawing has succeeded, since until then first_,
 * hashes_ and known_ must describe the previous picture.
 */
#include "ui/row_surface.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velmora::ui {

namespace {

constexpr std::uint64_t kRowHashPrime = 0x100000001b3ULL;
// The hash of a slot past the last row: nothing but the cleared background.
constexpr std::uint64_t kEmptyRow = 0x9e3779b97f4a7c15ULL;

// Mixed in ahead of a call's arguments, so that two kinds of call with equal arguments, such as
// Clip and the rectangle of a Fill, do not feed the same bytes.
enum class HashedCall : std::uint8_t { Fill = 1, Stroke, FillEllipse, StrokeEllipse, Line, Arc, Text, Icon, Clip, Unclip,
                                 Opacity, Unopacity };

}  // namespace

// Folds in the value byte by byte, lowest first. Each step depends on the hash so far, so the
// order of calls and arguments counts as well as their values.
void HashingRenderContext::Mix(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        hash_ ^= (value >> (8 * i)) & 0xFF;
        hash_ *= kRowHashPrime;
    }
}

// Hashes the exact bits, so 0.0 and -0.0 differ; such a mismatch merely costs a redraw of the row.
void HashingRenderContext::Mix(float value) { Mix(static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(value))); }

void HashingRenderContext::Mix(const ColorF& color) {
    Mix(color.r);
    Mix(color.g);
    Mix(color.b);
    Mix(color.a);
}

void HashingRenderContext::Mix(PointF point) {
    // A shape at y 104 in a row with top 100 mixes 4; after a scroll of 40 it lies at 64 in a row
    // with top 60 and mixes 4 again.
    Mix(point.x - origin_.x);
    Mix(point.y - origin_.y);
}

void HashingRenderContext::Mix(const RectF& rect) {
    Mix(PointF{rect.x, rect.y});
    Mix(rect.width);
    Mix(rect.height);
}

void HashingRenderContext::FillRect(const RectF& rect, const ColorF& color, float radius) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Fill)});
    Mix(rect);
    Mix(color);
    Mix(radius);
}

void HashingRenderContext::StrokeRect(const RectF& rect, const ColorF& color, float width, float radius) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Stroke)});
    Mix(rect);
    Mix(color);
    Mix(width);
    Mix(radius);
}

void HashingRenderContext::FillEllipse(PointF centre, float radiusX, float radiusY, const ColorF& color) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::FillEllipse)});
    Mix(centre);
    Mix(radiusX);
    Mix(radiusY);
    Mix(color);
}

void HashingRenderContext::StrokeEllipse(PointF centre, float radiusX, float radiusY, const ColorF& color,
                                         float width) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::StrokeEllipse)});
    Mix(centre);
    Mix(radiusX);
    Mix(radiusY);
    Mix(color);
    Mix(width);
}

void HashingRenderContext::Line(PointF from, PointF to, const ColorF& color, float width) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Line)});
    Mix(from);
    Mix(to);
    Mix(color);
    Mix(width);
}

void HashingRenderContext::Arc(PointF centre, float radius, float startDegrees, float sweepDegrees,
                               const ColorF& color, float width) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Arc)});
    Mix(centre);
    Mix(radius);
    Mix(startDegrees);
    Mix(sweepDegrees);
    Mix(color);
    Mix(width);
}

void HashingRenderContext::Text(std::wstring_view text, const RectF& rect, const TextSpec& spec,
                                const ColorF& color) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Text)});
    // The length goes first so that the end of the text cannot run into the values mixed after it.
    Mix(static_cast<std::uint64_t>(text.size()));
    for (wchar_t unit : text) Mix(static_cast<std::uint64_t>(unit));
    Mix(rect);
    Mix(color);
    Mix(static_cast<std::uint64_t>(spec.style) | std::uint64_t{spec.halign} << 8 | std::uint64_t{spec.valign} << 16 |
        std::uint64_t{spec.wrap} << 24 | std::uint64_t{spec.ellipsis} << 32);
    // The family and language a style resolves to change with the language and the theme.
    const TextFormatKey format = FormatKeyFor(spec);
    for (const std::wstring* s : {&format.family, &format.language}) {
        // Without the lengths, the pairs "ab", "c" and "a", "bc" would feed the same characters.
        Mix(static_cast<std::uint64_t>(s->size()));
        for (wchar_t unit : *s) Mix(static_cast<std::uint64_t>(unit));
    }
}

void HashingRenderContext::Icon(IconId id, const RectF& rect, const ColorF& color) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Icon)});
    Mix(static_cast<std::uint64_t>(id));
    Mix(rect);
    Mix(color);
}

void HashingRenderContext::PushClip(const RectF& rect) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Clip)});
    Mix(rect);
}

void HashingRenderContext::PopClip() { Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Unclip)}); }

void HashingRenderContext::PushOpacity(float opacity) {
    Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Opacity)});
    Mix(opacity);
}

void HashingRenderContext::PopOpacity() { Mix(std::uint64_t{static_cast<std::uint8_t>(HashedCall::Unopacity)}); }

bool RowSurface::KeepsPicture(RenderContext& ctx, const RectF& area, float rowHeight) {
    // surface_ is tested first because CanDraw needs an object. A changed row height also ends the
    // picture, as the stored row indices would then stand for other positions.
    return surface_ && ctx.CanDraw(*surface_) && area == area_ && ctx.Dpi() == dpi_ && rowHeight == rowHeight_;
}

bool RowSurface::Scroll(RenderContext& ctx, double scroll) {
    const double dy = scroll_ - scroll;  // the picture moves down when the list scrolls up
    if (dy == 0) return true;
    // At 144 DPI a dy of -40 is -60 pixels and can be shifted; at 120 DPI a dy of 1 is 1.25 pixels
    // and is refused.
    const double pixels = dy * static_cast<double>(dpi_) / 96.0;
    // A shift of part of a device pixel would blur or misplace what is kept.
    if (std::abs(pixels - std::round(pixels)) > 1e-3 || std::abs(dy) >= static_cast<double>(area_.height)) return false;
    if (!ctx.ScrollSurface(*surface_, static_cast<float>(dy))) return false;
    // In list coordinates the surface held [scroll_, scroll_ + height) and now shows
    // [scroll, scroll + height): a row is still whole only if all of it that is now in view was
    // in view before.
    const double height = area_.height;
    // With rows of 30 and a height of 100, a scroll from 0 to 40 leaves row 3 (90 to 120) unknown,
    // since only its part up to 100 had been in view. Row 0 has low 40 and high 30, so it is out
    // of view and needs no mark.
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
        const double top = static_cast<double>(first_ + static_cast<std::int64_t>(i)) * rowHeight_;
        const double low = std::max(top, scroll);
        const double high = std::min(top + rowHeight_, scroll + height);
        if (low < high && (low < scroll_ || high > scroll_ + height)) known_[i] = false;
    }
    return true;
}

bool RowSurface::Paint(RenderContext& ctx, const RectF& area, double scroll, float rowHeight, std::int64_t rowCount,
                       RowPainter& painter) {
    rowsDrawn_ = 0;
    // Written as negated comparisons so that NaN is turned away too.
    if (!(area.width > 0) || !(area.height > 0) || !(rowHeight > 0)) return false;
    if (!KeepsPicture(ctx, area, rowHeight)) {
        // Where this target keeps no pictures the old one stays: it still holds what its hashes say.
        std::unique_ptr<RetainedSurface> made = ctx.CreateSurface(SizeF{area.width, area.height});
        if (!made) return false;
        Reset();
        surface_ = std::move(made);
        area_ = area;
        dpi_ = ctx.Dpi();
        rowHeight_ = rowHeight;
    } else if (!Scroll(ctx, scroll)) {
        // The surface can still be used, but its contents no longer count: with no hashes every
        // visible row is drawn anew.
        hashes_.clear();
        known_.clear();
    }
    scroll_ = scroll;

    // Scroll 45, height 100 and rows of 30 give first 1 and last 5, so rows 1 to 4, the outer ones
    // cut by the edges. The range is not limited to rowCount: slots past the end take part, so
    // that rows a shrunken list has lost are wiped.
    const auto first = static_cast<std::int64_t>(std::floor(scroll / rowHeight));
    const auto last = static_cast<std::int64_t>(std::ceil((scroll + area.height) / rowHeight));
    std::vector<std::uint64_t> hashes;
    hashes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(last - first, 0)));
    std::vector<bool> kept;
    for (std::int64_t row = first; row < last; ++row) {
        std::uint64_t hash = kEmptyRow;
        if (row >= 0 && row < rowCount) {
            HashingRenderContext hashing(dpi_, PointF{area.x, painter.RowTop(row)});
            painter.PaintRows(hashing, row, row + 1);
            hash = hashing.Hash();
        }
        // first_ still belongs to the previous picture here, so this is the row's index in the old
        // hashes.
        const std::int64_t at = row - first_;
        kept.push_back(at >= 0 && at < static_cast<std::int64_t>(hashes_.size()) && known_[static_cast<std::size_t>(at)] &&
                       hashes_[static_cast<std::size_t>(at)] == hash);
        hashes.push_back(hash);
    }

    // Each run of rows to draw is one clipped drawing, so the rows of a run still batch.
    const PointF origin{area.x, area.y};
    for (std::int64_t a = first; a < last;) {
        if (kept[static_cast<std::size_t>(a - first)]) {
            ++a;
            continue;
        }
        // Extends the run to the next kept row: if only the first and fourth of five rows are
        // kept, the runs are rows two to three and row five.
        std::int64_t b = a;
        while (b < last && !kept[static_cast<std::size_t>(b - first)]) ++b;
        // RowTop is also asked for slots past the last row, so a painter must compute it for them
        // as well. The clamp keeps a partly visible row inside the area.
        const float top = std::max(painter.RowTop(a), area.y);
        const float bottom = std::min(painter.RowTop(b), area.Bottom());
        if (bottom > top) {
            std::unique_ptr<RenderContext> into = ctx.DrawInto(*surface_, origin, RectF{area.x, top, area.width, bottom - top});
            if (!into) {
                // Earlier runs may already have changed the surface while the hashes still
                // describe the old picture, so both are dropped together.
                Reset();
                return false;
            }
            // A run wholly past the last row calls no painter; opening the context over its band
            // is what empties it. The context ends with this block, which finishes the drawing
            // before DrawSurface uses the result.
            const std::int64_t from = std::max<std::int64_t>(a, 0);
            const std::int64_t to = std::min(b, rowCount);
            if (from < to) painter.PaintRows(*into, from, to);
            rowsDrawn_ += b - a;
        }
        a = b;
    }
    first_ = first;
    hashes_ = std::move(hashes);
    known_.assign(hashes_.size(), true);
    ctx.DrawSurface(*surface_, origin);
    return true;
}

// The area, DPI, scroll and first_ may stay stale: without a surface KeepsPicture fails before it
// reads them, and without hashes no row counts as kept.
void RowSurface::Reset() {
    surface_.reset();
    hashes_.clear();
    known_.clear();
}

}  // namespace velmora::ui
