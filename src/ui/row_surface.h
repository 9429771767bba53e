#pragma once
// A list's rows kept in a retained surface between frames. Where the backend pays per draw call
// (wine's Direct2D: a frame of 18 rows was ~50 calls), a scroll moves the pixels already drawn
// and draws only the uncovered band, and a hover or selection change draws only its two rows.
//
// Which rows to draw is not left to invalidation calls a caller could forget: every visible row
// is also "drawn" into a hashing context, and a row whose hash (its calls relative to its own
// top: texts, fonts, colours, glyphs, boxes) differs from the one in the surface is drawn again.
// A change of data, check state, theme, language or font therefore reaches the surface on its
// own; what the hash cannot see (DPI, the area, the surface's target) starts a new picture.
// Memory is bounded: one surface of the list's body, one hash per visible row. What lies beneath
// the rows must be a flat fill that changes only with the theme (a backend may keep a copy of it
// with the rows), as a list's page or card is.
#include <cstdint>
#include <memory>
#include <vector>

#include "ui/geometry.h"
#include "ui/render_context.h"

namespace velmora::ui {

// A context that draws nothing and folds every call into a 64-bit hash, with y relative to a
// row's top so that the same row hashes the same wherever a scroll puts it.
class HashingRenderContext final : public RenderContext {
public:
    HashingRenderContext(float dpi, PointF origin) : dpi_(dpi), origin_(origin) {}

    [[nodiscard]] std::uint64_t Hash() const { return hash_; }

    void* NativeTarget() override { return nullptr; }
    [[nodiscard]] float Dpi() const override { return dpi_; }
    void FillRect(const RectF& rect, const ColorF& color, float radius) override;
    void StrokeRect(const RectF& rect, const ColorF& color, float width, float radius) override;
    void FillEllipse(PointF centre, float radiusX, float radiusY, const ColorF& color) override;
    void StrokeEllipse(PointF centre, float radiusX, float radiusY, const ColorF& color, float width) override;
    void Line(PointF from, PointF to, const ColorF& color, float width) override;
    void Arc(PointF centre, float radius, float startDegrees, float sweepDegrees, const ColorF& color,
             float width) override;
    void Text(std::wstring_view text, const RectF& rect, const TextSpec& spec, const ColorF& color) override;
    void Icon(IconId id, const RectF& rect, const ColorF& color) override;
    void PushClip(const RectF& rect) override;
    void PopClip() override;
    void PushOpacity(float opacity) override;
    void PopOpacity() override;

private:
    void Mix(std::uint64_t value);
    void Mix(float value);
    void Mix(const ColorF& color);
    void Mix(PointF point);
    void Mix(const RectF& rect);

    float dpi_;
    PointF origin_;
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// What a list gives the surface: where a row lies and how rows are drawn.
class RowPainter {
public:
    virtual ~RowPainter() = default;
    // The row's top in the context's coordinates at the current scroll.
    [[nodiscard]] virtual float RowTop(std::int64_t row) const = 0;
    // Draws rows [from, to), all below the row count; may batch across rows.
    virtual void PaintRows(RenderContext& ctx, std::int64_t from, std::int64_t to) = 0;
};

class RowSurface {
public:
    // Draws the rows that cover `area` (pixel-aligned by the caller) at scroll offset `scroll`
    // (DIPs, whole) into the surface and the surface into ctx. False when the backend keeps no
    // surfaces: the caller draws directly. Rows at or past rowCount draw nothing.
    bool Paint(RenderContext& ctx, const RectF& area, double scroll, float rowHeight, std::int64_t rowCount,
               RowPainter& painter);
    // Forgets the picture (the next frame draws every row).
    void Reset();
    // Rows the last Paint drew into the surface (for tests and benchmarks).
    [[nodiscard]] std::int64_t RowsDrawn() const { return rowsDrawn_; }

private:
    [[nodiscard]] bool KeepsPicture(RenderContext& ctx, const RectF& area, float rowHeight);
    // Moves the picture to the new scroll; false when nothing of it can be kept.
    bool Scroll(RenderContext& ctx, double scroll);

    std::unique_ptr<RetainedSurface> surface_;
    RectF area_;
    float dpi_ = 0;
    float rowHeight_ = 0;
    double scroll_ = 0;
    // The hashes of the rows [first_, first_ + hashes_.size()) as the surface holds them; a row
    // whose kept part a scroll cut off has none.
    std::int64_t first_ = 0;
    std::vector<std::uint64_t> hashes_;
    std::vector<bool> known_;
    std::int64_t rowsDrawn_ = 0;
};

}  // namespace velmora::ui
