/*
 * Draws the UI's shapes, text and icons on a Direct2D device context and keeps off-screen surfaces
 * that can be scrolled by copying pixels. Drawing calls set one shared brush through UseColor,
 * snap most box edges to device pixels and then draw, while opaque fills and surfaces are copied
 * straight into the target's bitmap where transform, layers and format allow it. Clips and opacity
 * layers go on one stack, which must be popped in reverse order and is emptied on destruction. A
 * surface is made by CreateSurface, filled through the context DrawInto returns, moved by
 * ScrollSurface and shown by DrawSurface.
 */
#include "ui/win32/d2d_render_context.h"

#include <d2d1_1helper.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "ui/arc_path.h"
#include "ui/win32/d2d_solid_fills.h"
#include "ui/win32/dwrite_text.h"

namespace velmora::ui::win32 {

namespace {

D2D1_COLOR_F ToD2D(const ColorF& c) { return D2D1::ColorF(c.r, c.g, c.b, c.a); }

// Arcs go to the sink as Bézier curves: wine's Direct2D draws arc segments wrongly (icon circles
// vanished, rounded corners came out skewed), and Windows draws both the same.
void AddCubics(ID2D1GeometrySink* sink, const std::vector<CubicSegment>& curves) {
    // A segment carries only its control points and end, so the sink must already stand at the
    // start: the caller has to have an open figure whose last point is where the arc begins.
    for (const CubicSegment& c : curves) {
        sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(c.control1.x, c.control1.y),
                                            D2D1::Point2F(c.control2.x, c.control2.y), D2D1::Point2F(c.end.x, c.end.y)));
    }
}

// Round caps and joins for arcs and icon strokes, made once.
ID2D1StrokeStyle* RoundStroke() {
    // Stays null when the factory or the style could not be made, and the next call tries again.
    // Callers pass the result on unchecked, because Direct2D takes a null style as a plain solid
    // stroke.
    static ComPtr<ID2D1StrokeStyle> style;
    if (!style) {
        if (ID2D1Factory1* factory = D2DFactory()) {
            const D2D1_STROKE_STYLE_PROPERTIES props = D2D1::StrokeStyleProperties(
                D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_LINE_JOIN_ROUND, 10.0f,
                D2D1_DASH_STYLE_SOLID, 0.0f);
            factory->CreateStrokeStyle(props, nullptr, 0, &style);
        }
    }
    return style.Get();
}

// Holds outlines in the glyph's own units, before any scaling. Path geometries belong to the
// factory and not to a render target, so one cached entry serves every context and every size.
struct IconGeometry {
    bool built = false;
    std::vector<std::pair<ComPtr<ID2D1PathGeometry>, bool>> parts;  // geometry, filled
};

IconGeometry& GeometryOf(IconId id) {
    static std::array<IconGeometry, kLastIconId + 1> cache;
    static IconGeometry none;
    const auto index = static_cast<std::size_t>(id);
    // An id beyond the table must not index the cache. It gets a shared entry without parts, which
    // Icon takes as nothing to draw.
    if (index > kLastIconId) {
        none.built = true;
        return none;
    }
    IconGeometry& entry = cache[index];
    if (!entry.built) {
        // The stroked parts share colour, width and style, so they go into one geometry of many
        // figures: one draw call per icon instead of one per part, which is what an icon costs
        // under wine (a tree row's picture icon was three). Filled parts stay apart, as figures
        // of one geometry could cancel each other under the winding rule.
        std::vector<PathCommand> stroked;
        // Joining the commands of several paths works because BuildIconGeometry ends an open
        // figure whenever a Move arrives, so each path that starts with a Move gets a figure of
        // its own.
        for (const IconPath& part : IconGlyph(id).parts) {
            if (part.filled) continue;
            const auto commands = ParseIconPath(part.path);
            if (!commands || commands->empty()) continue;  // an invalid path draws nothing
            stroked.insert(stroked.end(), commands->begin(), commands->end());
        }
        if (!stroked.empty()) {
            if (ComPtr<ID2D1PathGeometry> geometry = BuildIconGeometry(stroked, false)) {
                entry.parts.emplace_back(std::move(geometry), false);
            }
        }
        for (const IconPath& part : IconGlyph(id).parts) {
            if (!part.filled) continue;
            const auto commands = ParseIconPath(part.path);
            if (!commands || commands->empty()) continue;
            if (ComPtr<ID2D1PathGeometry> geometry = BuildIconGeometry(*commands, true)) {
                entry.parts.emplace_back(std::move(geometry), true);
            }
        }
        // Set even when no geometry came out of it, so an icon with invalid paths is not parsed
        // again on every draw.
        entry.built = true;
    }
    return entry;
}

// Two bitmap targets made for one target: a scroll copies the kept band from the current one
// into the other (a copy within one bitmap may overlap itself) and they change places.
class D2DSurface final : public RetainedSurface {
public:
    [[nodiscard]] SizeF Size() const override { return size; }
    ComPtr<ID2D1DeviceContext> owner;  // held, so that a new target never reuses its address
    std::array<ComPtr<ID2D1BitmapRenderTarget>, 2> targets;
    std::array<ComPtr<ID2D1Bitmap>, 2> bitmaps;
    // The target's own bitmap where it has one: rows are then drawn over a copy of what the
    // target shows beneath them and put back by copying, as under wine drawing a bitmap costs
    // ~30 ms for a list body and a copy well under one.
    ComPtr<ID2D1Bitmap> screen;
    ComPtr<ID2D1Image> screenImage;  // the same, as the target names it
    // Index into targets and bitmaps of the pair that holds the valid picture. ScrollSurface flips
    // it between 0 and 1, so nothing may keep a bitmap of this surface across a scroll.
    int current = 0;
    SizeF size;
    // The size in device pixels, rounded once when the surface is made. All copies are bounded by
    // this and not by the size in DIPs.
    D2D1_SIZE_U pixels{};
};

// Draws into a surface's current bitmap until destroyed.
class SurfaceDrawing final : public D2DRenderContext {
public:
    SurfaceDrawing(ID2D1BitmapRenderTarget* target, ComPtr<ID2D1DeviceContext> dc, float dpi, PointF origin,
                   const D2D1_RECT_F& area, bool clear)
        : D2DRenderContext(dc.Get(), dpi), surfaceTarget_(target), surfaceDc_(std::move(dc)) {
        // The drawing is complete only once the destructor has called EndDraw, so this context has
        // to be destroyed before its surface is shown or scrolled.
        surfaceTarget_->BeginDraw();
        surfaceTarget_->SetTransform(D2D1::Matrix3x2F::Identity());
        // ClearType text blends each colour channel by itself and needs an opaque background. A
        // surface can be transparent here, so text is smoothed in greyscale.
        surfaceDc_->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
        // The clip goes in untransformed: wine moves a translated clip by the translation in
        // pixels instead of DIPs, which above 96 DPI cut the first row of every drawing.
        surfaceTarget_->PushAxisAlignedClip(
            D2D1::RectF(area.left - origin.x, area.top - origin.y, area.right - origin.x, area.bottom - origin.y),
            D2D1_ANTIALIAS_MODE_ALIASED);
        // Clear obeys the clip pushed just before it, so only the area to be redrawn becomes
        // transparent and the rest of the surface keeps its pixels.
        if (clear) surfaceTarget_->Clear(D2D1::ColorF(0, 0, 0, 0));
        // Callers go on drawing in the coordinates of the outer context. With the origin at (100,
        // 50), a row drawn at (100, 80) lands at (0, 30) in the surface.
        surfaceTarget_->SetTransform(D2D1::Matrix3x2F::Translation(-origin.x, -origin.y));
    }
    ~SurfaceDrawing() override {
        // Clips and layers the caller left open lie above the constructor's clip and must go
        // first, as Direct2D wants pops in reverse order. It also has to happen here because
        // surfaceDc_ is released before the base destructor runs: with the stack already empty,
        // the base's own Unwind makes no call on the target.
        Unwind();
        surfaceTarget_->PopAxisAlignedClip();
        surfaceTarget_->EndDraw();
    }
    SurfaceDrawing(const SurfaceDrawing&) = delete;
    SurfaceDrawing& operator=(const SurfaceDrawing&) = delete;

private:
    ID2D1BitmapRenderTarget* surfaceTarget_;
    ComPtr<ID2D1DeviceContext> surfaceDc_;
};

}  // namespace

ID2D1Factory1* D2DFactory() {
    // One factory for the whole program, since geometries and stroke styles can only be used with
    // targets of the same factory. It is created as single-threaded, so Direct2D does no locking
    // for it or for what it makes. If creation fails the pointer stays null and the next call
    // tries again.
    static ComPtr<ID2D1Factory1> factory;
    if (!factory) {
        D2D1_FACTORY_OPTIONS options{};
        options.debugLevel = D2D1_DEBUG_LEVEL_NONE;
        D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory1), &options,
                          reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
    }
    return factory.Get();
}

// Replays path commands into a new geometry, taking all coordinates as absolute. Answers null when
// the factory is missing or Direct2D reports an error. The flag decides whether figures begin
// filled or hollow, and hollow ones only show when stroked.
ComPtr<ID2D1PathGeometry> BuildIconGeometry(const std::vector<PathCommand>& commands, bool filled) {
    ID2D1Factory1* factory = D2DFactory();
    if (factory == nullptr) return nullptr;
    ComPtr<ID2D1PathGeometry> geometry;
    if (FAILED(factory->CreatePathGeometry(&geometry))) return nullptr;
    ComPtr<ID2D1GeometrySink> sink;
    if (FAILED(geometry->Open(&sink))) return nullptr;
    sink->SetFillMode(D2D1_FILL_MODE_WINDING);
    // A sink accepts segments only between BeginFigure and EndFigure. This flag tracks that, so
    // both calls stay paired whatever order the commands come in.
    bool open = false;
    PointF current;      // where the last segment ended
    PointF figureStart;  // where a close returns to
    for (const PathCommand& c : commands) {
        const float* v = c.v.data();
        switch (c.kind) {
            case PathCommand::Move:
                // A Move without a Close before it ends the previous figure as an open line, with
                // no edge back to its start.
                if (open) sink->EndFigure(D2D1_FIGURE_END_OPEN);
                sink->BeginFigure(D2D1::Point2F(v[0], v[1]), filled ? D2D1_FIGURE_BEGIN_FILLED : D2D1_FIGURE_BEGIN_HOLLOW);
                open = true;
                current = figureStart = PointF{v[0], v[1]};
                break;
            case PathCommand::Line:
                if (open) sink->AddLine(D2D1::Point2F(v[0], v[1]));
                current = PointF{v[0], v[1]};
                break;
            case PathCommand::Cubic:
                if (open) {
                    sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(v[0], v[1]), D2D1::Point2F(v[2], v[3]),
                                                        D2D1::Point2F(v[4], v[5])));
                }
                current = PointF{v[4], v[5]};
                break;
            case PathCommand::Quadratic:
                if (open) sink->AddQuadraticBezier(D2D1::QuadraticBezierSegment(D2D1::Point2F(v[0], v[1]), D2D1::Point2F(v[2], v[3])));
                current = PointF{v[2], v[3]};
                break;
            case PathCommand::Arc:
                // The command holds the radii in v[0] and v[1] and the end point in v[5] and v[6],
                // but not the start. That is why every case keeps current up to date.
                if (open) AddCubics(sink.Get(), EllipticalArcToCubics(current, v[0], v[1], v[2], v[3] == 1, v[4] == 1,
                                                                      PointF{v[5], v[6]}));
                current = PointF{v[5], v[6]};
                break;
            case PathCommand::Close:
                if (open) sink->EndFigure(D2D1_FIGURE_END_CLOSED);
                open = false;
                current = figureStart;
                break;
            default: break;
        }
    }
    if (open) sink->EndFigure(D2D1_FIGURE_END_OPEN);
    // The sink's Add calls return nothing, so an error in one of them is reported only here. Such
    // a geometry is dropped instead of being drawn in part.
    if (FAILED(sink->Close())) return nullptr;
    return geometry;
}

// The scale is device pixels per DIP: 144 DPI gives 1.5, and a DPI of zero or less counts as 1.
// With a null target no brush is made, and UseColor then turns the drawing calls into no-ops.
D2DRenderContext::D2DRenderContext(ID2D1DeviceContext* target, float dpi)
    : target_(target), dpi_(dpi), scale_(dpi > 0 ? dpi / 96.0f : 1.0f) {
    if (target_ != nullptr) target_->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &brush_);
}

D2DRenderContext::~D2DRenderContext() { Unwind(); }

// Pops whatever is still pushed, newest first, choosing the call by the stack's mark: 'c' for a
// clip, otherwise a layer. An unmatched push would make the target's EndDraw fail. Calling it
// twice is harmless, as the second call finds the stack empty.
void D2DRenderContext::Unwind() {
    if (target_ != nullptr) {
        while (!stack_.empty()) {
            if (stack_.back() == 'c') target_->PopAxisAlignedClip();
            else target_->PopLayer();
            stack_.pop_back();
            clips_.clear();
        }
    }
}

// Gate for the drawing calls: false means there is nothing to see or no brush, and the caller must
// return before touching target_, which may be null. The one brush is recoloured each time, so its
// colour holds only until the next call.
bool D2DRenderContext::UseColor(const ColorF& color) {
    if (color.a <= 0 || !brush_) return false;
    brush_->SetColor(ToD2D(color));
    return true;
}

void D2DRenderContext::FillRect(const RectF& rect, const ColorF& color, float radius) {
    if (rect.width <= 0 || rect.height <= 0 || !UseColor(color)) return;
    // Both edges are snapped on their own instead of snapping the position and adding the width. A
    // box from 10.3 to 20.3 and its neighbour starting at 20.3 then share one edge, with neither
    // gap nor overlap.
    const D2D1_RECT_F r = D2D1::RectF(Snap(rect.x), Snap(rect.y), Snap(rect.x + rect.width), Snap(rect.y + rect.height));
    if (radius > 0) {
        if (!CopyRoundedFill(r, radius, color)) target_->FillRoundedRectangle(D2D1::RoundedRect(r, radius, radius), brush_.Get());
    } else if (!CopyFill(r, color)) {
        target_->FillRectangle(r, brush_.Get());
    }
}

// Answers false when the shape is too small or a copy is refused, and FillRect then draws the
// whole of it. That may happen after the first strip was copied already, which does no harm:
// CopyFill takes opaque colours only, so the same pixels are painted the same again.
bool D2DRenderContext::CopyRoundedFill(const D2D1_RECT_F& rect, float radius, const ColorF& color) {
    // The straight part (a cross of two rectangles, on whole pixels) is copied, and the rounded
    // rectangle drawn only where its corners are, each clipped to a square of whole pixels.
    const float k = std::min({radius, (rect.right - rect.left) / 2, (rect.bottom - rect.top) / 2});
    // Rounds the corner up to whole pixels so that the squares cover the entire curve. A radius of
    // 5 at scale 1.5 is 7.5 pixels, which becomes 8 pixels or 5.33 DIPs.
    const float corner = std::ceil(k * scale_) / scale_;
    const D2D1_RECT_F across = D2D1::RectF(rect.left, rect.top + corner, rect.right, rect.bottom - corner);
    const D2D1_RECT_F down = D2D1::RectF(rect.left + corner, rect.top, rect.right - corner, rect.bottom);
    // With a radius of half the height, as in a 20 high box with radius 10, the strip across is
    // empty and there is nothing worth copying.
    if (across.bottom <= across.top || down.right <= down.left || !CopyFill(across, color) || !CopyFill(down, color)) {
        return false;
    }
    const D2D1_ROUNDED_RECT shape = D2D1::RoundedRect(rect, radius, radius);
    for (const D2D1_RECT_F& square : {D2D1::RectF(rect.left, rect.top, rect.left + corner, rect.top + corner),
                                      D2D1::RectF(rect.right - corner, rect.top, rect.right, rect.top + corner),
                                      D2D1::RectF(rect.left, rect.bottom - corner, rect.left + corner, rect.bottom),
                                      D2D1::RectF(rect.right - corner, rect.bottom - corner, rect.right, rect.bottom)}) {
        target_->PushAxisAlignedClip(square, D2D1_ANTIALIAS_MODE_ALIASED);
        target_->FillRoundedRectangle(shape, brush_.Get());
        target_->PopAxisAlignedClip();
    }
    return true;
}

// Fills by copying pixels instead of drawing. True means the fill is dealt with, also when none of
// it is visible; false means the caller has to draw it. A copy replaces pixels and cannot blend,
// so translucent colours are refused, as is a fill helper that belongs to another target.
bool D2DRenderContext::CopyFill(const D2D1_RECT_F& rect, const ColorF& color) {
    if (fills_ == nullptr || fills_->Owner() != target_ || color.a < 1 || !CopiesDirectly()) return false;
    // A copy into the bitmap does not pass through the target's clips, so the rectangle is cut by
    // every open clip by hand. Clips that do not meet leave it inverted, which the test for an
    // empty area below catches.
    D2D1_RECT_F visible = rect;
    for (const D2D1_RECT_F& c : clips_) {
        visible = D2D1::RectF(std::max(visible.left, c.left), std::max(visible.top, c.top), std::min(visible.right, c.right),
                              std::min(visible.bottom, c.bottom));
    }
    ComPtr<ID2D1Image> image;
    target_->GetTarget(&image);
    ComPtr<ID2D1Bitmap> screen;
    // The current target may be no bitmap at all, or one of another pixel format. Both are left to
    // ordinary drawing.
    if (!image || FAILED(image.As(&screen))) return false;
    const D2D1_PIXEL_FORMAT format = screen->GetPixelFormat();
    if (format.format != DXGI_FORMAT_B8G8R8A8_UNORM || format.alphaMode != D2D1_ALPHA_MODE_PREMULTIPLIED) return false;
    const D2D1_SIZE_U size = screen->GetPixelSize();
    // Edges are snapped to device pixels: the copy covers exactly the pixels the fill would.
    const long left = std::max(0L, std::lround(visible.left * scale_));
    const long top = std::max(0L, std::lround(visible.top * scale_));
    const long right = std::min(static_cast<long>(size.width), std::lround(visible.right * scale_));
    const long bottom = std::min(static_cast<long>(size.height), std::lround(visible.bottom * scale_));
    if (right <= left || bottom <= top) return true;  // nothing of it shows
    // Small areas go back to the caller and are drawn. This comes after clipping, so a large box
    // of which only a sliver shows counts as small.
    if (static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top) < SolidFills::kLeastPixels) {
        return false;
    }
    return fills_->Fill(screen.Get(),
                        D2D1::RectU(static_cast<UINT32>(left), static_cast<UINT32>(top), static_cast<UINT32>(right),
                                    static_cast<UINT32>(bottom)),
                        color);
}

void D2DRenderContext::StrokeRect(const RectF& rect, const ColorF& color, float width, float radius) {
    if (rect.width <= 0 || rect.height <= 0 || !UseColor(color)) return;
    // Direct2D centres a stroke on its outline. Moving the outline in by half the width keeps the
    // whole stroke inside the box and its outer edge on whole pixels.
    const float half = width / 2;
    const D2D1_RECT_F r = D2D1::RectF(Snap(rect.x) + half, Snap(rect.y) + half, Snap(rect.x + rect.width) - half,
                                      Snap(rect.y + rect.height) - half);
    if (radius > 0) {
        // The radius shrinks with the outline so that the outer edge keeps the radius asked for:
        // width 2 and radius 6 give an outline of radius 5, and the stroke reaches one further
        // out.
        const float inner = std::max(radius - half, 0.0f);
        target_->DrawRoundedRectangle(D2D1::RoundedRect(r, inner, inner), brush_.Get(), width);
    } else {
        target_->DrawRectangle(r, brush_.Get(), width);
    }
}

void D2DRenderContext::FillEllipse(PointF centre, float radiusX, float radiusY, const ColorF& color) {
    if (!UseColor(color)) return;
    target_->FillEllipse(D2D1::Ellipse(D2D1::Point2F(centre.x, centre.y), radiusX, radiusY), brush_.Get());
}

void D2DRenderContext::StrokeEllipse(PointF centre, float radiusX, float radiusY, const ColorF& color, float width) {
    if (!UseColor(color)) return;
    target_->DrawEllipse(D2D1::Ellipse(D2D1::Point2F(centre.x, centre.y), radiusX, radiusY), brush_.Get(), width);
}

void D2DRenderContext::Line(PointF from, PointF to, const ColorF& color, float width) {
    if (!UseColor(color)) return;
    const float offset = LinePixelOffset(width, scale_);
    // Only the coordinate both ends share is moved onto the pixel grid, which keeps level and
    // upright lines sharp while their ends stay where they were. A slanted line is drawn as given,
    // since snapping would change its angle.
    if (from.y == to.y) {
        from.y = to.y = Snap(from.y) + offset;
    } else if (from.x == to.x) {
        from.x = to.x = Snap(from.x) + offset;
    }
    target_->DrawLine(D2D1::Point2F(from.x, from.y), D2D1::Point2F(to.x, to.y), brush_.Get(), width);
}

void D2DRenderContext::Arc(PointF centre, float radius, float startDegrees, float sweepDegrees, const ColorF& color,
                           float width) {
    if (radius <= 0 || sweepDegrees == 0 || !UseColor(color)) return;
    // A sweep that is practically a full turn, in either direction, is drawn as an ellipse: it
    // closes without round caps meeting at a seam, and needs no geometry.
    if (std::fabs(sweepDegrees) >= 359.9f) {
        target_->DrawEllipse(D2D1::Ellipse(D2D1::Point2F(centre.x, centre.y), radius, radius), brush_.Get(), width);
        return;
    }
    ID2D1Factory1* factory = D2DFactory();
    ComPtr<ID2D1PathGeometry> geometry;
    ComPtr<ID2D1GeometrySink> sink;
    if (factory == nullptr || FAILED(factory->CreatePathGeometry(&geometry)) || FAILED(geometry->Open(&sink))) return;
    const PointF start = CirclePoint(centre, radius, startDegrees);
    sink->BeginFigure(D2D1::Point2F(start.x, start.y), D2D1_FIGURE_BEGIN_HOLLOW);
    AddCubics(sink.Get(), CircleArcToCubics(centre, radius, startDegrees, sweepDegrees));
    sink->EndFigure(D2D1_FIGURE_END_OPEN);
    if (FAILED(sink->Close())) return;
    target_->DrawGeometry(geometry.Get(), brush_.Get(), width, RoundStroke());
}

void D2DRenderContext::Text(std::wstring_view text, const RectF& rect, const TextSpec& spec, const ColorF& color) {
    if (text.empty() || rect.width <= 0 || !UseColor(color)) return;
    // The height may be zero or negative, unlike the width, and is raised to 1 for the layout.
    // Nothing here clips the text to the box.
    ComPtr<IDWriteTextLayout> layout = DrawingLayout(text, spec, rect.width, std::max(1.0f, rect.height));
    if (!layout) return;
    target_->DrawTextLayout(D2D1::Point2F(Snap(rect.x), Snap(rect.y)), layout.Get(), brush_.Get(),
                            D2D1_DRAW_TEXT_OPTIONS_ENABLE_COLOR_FONT);
}

// Fits the glyph, whose grid is 24 units wide, as a centred square into the box. A box of 30 by 20
// gives a side of 20, a left edge 5 further in and a scale of 0.83.
void D2DRenderContext::Icon(IconId id, const RectF& rect, const ColorF& color) {
    if (id == IconId::None || rect.width <= 0 || rect.height <= 0 || color.a <= 0) return;
    IconGeometry& geometry = GeometryOf(id);
    if (geometry.parts.empty() || !UseColor(color)) return;
    const float side = std::min(rect.width, rect.height);
    const float left = Snap(rect.x + (rect.width - side) / 2);
    const float top = Snap(rect.y + (rect.height - side) / 2);
    const float k = side / 24.0f;
    D2D1_MATRIX_3X2_F saved;
    target_->GetTransform(&saved);
    // Direct2D multiplies from the left: the glyph is scaled first, then moved to its box, then
    // put through the transform that was already set. The old transform must be set again
    // afterwards, or later drawing would be scaled too and CopiesDirectly would refuse.
    target_->SetTransform(D2D1::Matrix3x2F::Scale(k, k) * D2D1::Matrix3x2F::Translation(left, top) *
                          *reinterpret_cast<D2D1::Matrix3x2F*>(&saved));
    // Given in glyph units, as the transform scales the stroke along with the shape.
    const float strokeWidth = IconGlyph(id).strokeWidth;
    for (const auto& [path, filled] : geometry.parts) {
        if (filled) target_->FillGeometry(path.Get(), brush_.Get());
        else target_->DrawGeometry(path.Get(), brush_.Get(), strokeWidth, RoundStroke());
    }
    target_->SetTransform(saved);
}

// Builds one geometry with a closed figure per box, so that many boxes cost one draw call. The
// inset moves every edge inwards after snapping; boxes that are empty or vanish through it are
// skipped. Null when Direct2D fails.
ComPtr<ID2D1PathGeometry> D2DRenderContext::RectsGeometry(std::span<const RectF> rects, float radius,
                                                           float inset) const {
    ID2D1Factory1* factory = D2DFactory();
    ComPtr<ID2D1PathGeometry> geometry;
    ComPtr<ID2D1GeometrySink> sink;
    if (factory == nullptr || FAILED(factory->CreatePathGeometry(&geometry)) || FAILED(geometry->Open(&sink))) {
        return nullptr;
    }
    constexpr float kCircle = 0.5522848f;  // a quarter circle as one cubic
    for (const RectF& rect : rects) {
        if (rect.width <= 0 || rect.height <= 0) continue;
        const float l = Snap(rect.x) + inset;
        const float t = Snap(rect.y) + inset;
        const float r = Snap(rect.x + rect.width) - inset;
        const float b = Snap(rect.y + rect.height) - inset;
        if (r <= l || b <= t) continue;
        // Limited to half of each side so that opposite corners cannot overlap. At 0 the curves
        // are left out and the figure is a plain rectangle.
        const float k = std::min({std::max(radius - inset, 0.0f), (r - l) / 2, (b - t) / 2});
        // Distance of a control point from the box's corner. A radius of 8 gives about 3.58: the
        // curve starts 8 before the corner, and its control point lies 3.58 before it.
        const float c = k * (1 - kCircle);
        sink->BeginFigure(D2D1::Point2F(l + k, t), D2D1_FIGURE_BEGIN_FILLED);
        sink->AddLine(D2D1::Point2F(r - k, t));
        if (k > 0) sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(r - c, t), D2D1::Point2F(r, t + c), D2D1::Point2F(r, t + k)));
        sink->AddLine(D2D1::Point2F(r, b - k));
        if (k > 0) sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(r, b - c), D2D1::Point2F(r - c, b), D2D1::Point2F(r - k, b)));
        sink->AddLine(D2D1::Point2F(l + k, b));
        if (k > 0) sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(l + c, b), D2D1::Point2F(l, b - c), D2D1::Point2F(l, b - k)));
        sink->AddLine(D2D1::Point2F(l, t + k));
        if (k > 0) sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(l, t + c), D2D1::Point2F(l + c, t), D2D1::Point2F(l + k, t)));
        sink->EndFigure(D2D1_FIGURE_END_CLOSED);
    }
    if (FAILED(sink->Close())) return nullptr;
    return geometry;
}

void D2DRenderContext::FillRects(std::span<const RectF> rects, const ColorF& color, float radius) {
    if (rects.size() < 2) return RenderContext::FillRects(rects, color, radius);
    if (!UseColor(color)) return;
    if (ComPtr<ID2D1PathGeometry> geometry = RectsGeometry(rects, radius, 0)) {
        target_->FillGeometry(geometry.Get(), brush_.Get());
    }
}

void D2DRenderContext::StrokeRects(std::span<const RectF> rects, const ColorF& color, float width, float radius) {
    if (rects.size() < 2) return RenderContext::StrokeRects(rects, color, width, radius);
    if (!UseColor(color)) return;
    // Half the width as inset puts the strokes inside their boxes, just as StrokeRect does for a
    // single one.
    if (ComPtr<ID2D1PathGeometry> geometry = RectsGeometry(rects, radius, width / 2)) {
        target_->DrawGeometry(geometry.Get(), brush_.Get(), width);
    }
}

void D2DRenderContext::Icons(IconId id, std::span<const RectF> rects, const ColorF& color) {
    const IconShape& shape = IconGlyph(id);
    // Compares the fitted squares and not the boxes, so 30 by 20 and 20 by 40 count as the same
    // size. An empty span never reaches front(), because the test is not run for it.
    const bool sameSize = std::all_of(rects.begin(), rects.end(), [&](const RectF& r) {
        return std::min(r.width, r.height) == std::min(rects.front().width, rects.front().height);
    });
    const bool strokedOnly = std::none_of(shape.parts.begin(), shape.parts.end(), [](const IconPath& p) { return p.filled; });
    // Filled parts could cancel each other in one geometry, and one stroke width needs one size.
    if (rects.size() < 2 || id == IconId::None || !sameSize || !strokedOnly || shape.parts.empty()) {
        return RenderContext::Icons(id, rects, color);
    }
    const float side = std::min(rects.front().width, rects.front().height);
    if (side <= 0 || !UseColor(color)) return;
    std::vector<PathCommand> parsed;
    for (const IconPath& part : shape.parts) {
        const auto commands = ParseIconPath(part.path);
        if (commands) parsed.insert(parsed.end(), commands->begin(), commands->end());
    }
    // The glyph's commands placed at each box, as Icon places it (a square centred, on pixels).
    const float k = side / 24.0f;
    std::vector<PathCommand> placed;
    placed.reserve(parsed.size() * rects.size());
    for (const RectF& rect : rects) {
        const float left = Snap(rect.x + (rect.width - side) / 2);
        const float top = Snap(rect.y + (rect.height - side) / 2);
        // Takes a copy of each command, as the parsed ones are needed unchanged for the next box.
        for (PathCommand c : parsed) {
            // Maps the point stored at i and i + 1 from glyph units to its box. With a side of 18
            // the scale is 0.75, so (12, 12) in a box at (40, 100) becomes (49, 109).
            auto at = [&](std::size_t i) {
                c.v[i] = left + k * c.v[i];
                c.v[i + 1] = top + k * c.v[i + 1];
            };
            switch (c.kind) {
                case PathCommand::Move:
                case PathCommand::Line: at(0); break;
                case PathCommand::Quadratic: at(0); at(2); break;
                case PathCommand::Cubic: at(0); at(2); at(4); break;
                // Radii are lengths: they are scaled but not moved. The rotation and the two flags
                // between them and the end point stay as they are.
                case PathCommand::Arc:
                    c.v[0] *= k;
                    c.v[1] *= k;
                    at(5);
                    break;
                default: break;
            }
            placed.push_back(c);
        }
    }
    if (ComPtr<ID2D1PathGeometry> geometry = BuildIconGeometry(placed, false)) {
        // No transform is set here, so the width has to be scaled by hand; Icon leaves that to its
        // transform.
        target_->DrawGeometry(geometry.Get(), brush_.Get(), shape.strokeWidth * k, RoundStroke());
    }
}

void D2DRenderContext::PushClip(const RectF& rect) {
    if (target_ == nullptr) return;
    // Snapped edges and an aliased clip belong together: the clip then ends exactly between
    // pixels, and CopyFill and DrawSurface can cut their copies to the same pixels from clips_.
    const D2D1_RECT_F clip = D2D1::RectF(Snap(rect.x), Snap(rect.y), Snap(rect.x + rect.width), Snap(rect.y + rect.height));
    target_->PushAxisAlignedClip(clip, D2D1_ANTIALIAS_MODE_ALIASED);
    stack_.push_back('c');
    clips_.push_back(clip);
}

void D2DRenderContext::PopClip() {
    // A pop that does not match the newest push is ignored. Popping a clip while a layer is on top
    // would upset the target's own stack and make the frame fail. As only a clip can be popped
    // here, clips_ shrinks in step with stack_.
    if (stack_.empty() || stack_.back() != 'c') return;
    target_->PopAxisAlignedClip();
    stack_.pop_back();
    clips_.pop_back();
}

// What is drawn until PopOpacity is blended as one picture, so overlapping shapes do not show
// through each other. While the layer is open CopiesDirectly is false, since pixels copied to the
// target would bypass it.
void D2DRenderContext::PushOpacity(float opacity) {
    if (target_ == nullptr) return;
    const D2D1_LAYER_PARAMETERS1 params = D2D1::LayerParameters1(
        D2D1::InfiniteRect(), nullptr, D2D1_ANTIALIAS_MODE_PER_PRIMITIVE, D2D1::IdentityMatrix(),
        std::clamp(opacity, 0.0f, 1.0f), nullptr, D2D1_LAYER_OPTIONS1_NONE);
    target_->PushLayer(&params, nullptr);
    stack_.push_back('o');
}

std::unique_ptr<RetainedSurface> D2DRenderContext::CreateSurface(SizeF size) {
    // Written as a negated comparison so that a NaN size is refused as well.
    if (target_ == nullptr || !(size.width > 0) || !(size.height > 0)) return nullptr;
    auto surface = std::make_unique<D2DSurface>();
    surface->owner = target_;
    surface->size = size;
    surface->pixels = D2D1::SizeU(static_cast<UINT32>(std::lround(size.width * scale_)),
                                  static_cast<UINT32>(std::lround(size.height * scale_)));
    // A tiny size can round to no pixels: 0.3 DIPs at scale 1 gives 0.
    if (surface->pixels.width == 0 || surface->pixels.height == 0) return nullptr;
    const D2D1_PIXEL_FORMAT format = D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED);
    for (std::size_t i = 0; i < 2; ++i) {
        if (FAILED(target_->CreateCompatibleRenderTarget(D2D1::SizeF(size.width, size.height), surface->pixels, format,
                                                         D2D1_COMPATIBLE_RENDER_TARGET_OPTIONS_NONE,
                                                         &surface->targets[i])) ||
            FAILED(surface->targets[i]->GetBitmap(&surface->bitmaps[i]))) {
            return nullptr;
        }
        // The target derives its DPI from the two sizes, and the rounded pixels distort it: 100.3
        // DIPs at 144 DPI are 150 pixels, which makes 143.57. Setting the DPI keeps drawing in the
        // surface on the same scale as outside.
        surface->targets[i]->SetDpi(dpi_, dpi_);
    }
    ComPtr<ID2D1Image> image;
    target_->GetTarget(&image);
    ComPtr<ID2D1Bitmap> screen;
    if (image && SUCCEEDED(image.As(&screen))) {
        const D2D1_PIXEL_FORMAT own = screen->GetPixelFormat();
        // Pixels can be copied only between bitmaps of the same format. Otherwise screen stays
        // null, and the surface is transparent and shown with DrawBitmap.
        if (own.format == format.format && own.alphaMode == format.alphaMode) {
            surface->screen = screen;
            surface->screenImage = image;
        }
    }
    return surface;
}

bool D2DRenderContext::CanDraw(const RetainedSurface& surface) const {
    // The cast also proves the type for the static_casts in ScrollSurface, DrawInto and
    // DrawSurface, which therefore have to call this first.
    const auto* own = dynamic_cast<const D2DSurface*>(&surface);
    if (own == nullptr || target_ == nullptr || own->owner.Get() != target_) return false;
    if (!own->screenImage) return true;
    // Rows are put back by copying into the bitmap the context drew into when the surface was
    // made: once the context draws into another (a window's kept frame made anew at a new
    // size), the surface is of no use.
    ComPtr<ID2D1Image> now;
    target_->GetTarget(&now);
    return now.Get() == own->screenImage.Get();
}

// Moves the picture by dy DIPs, down when positive. False means nothing was moved, also when no
// row would remain, and the caller has to draw the surface anew. After true the uncovered band
// still holds old pixels of the other bitmap and must be redrawn.
bool D2DRenderContext::ScrollSurface(RetainedSurface& surface, float dy) {
    if (!CanDraw(surface)) return false;
    auto& own = static_cast<D2DSurface&>(surface);
    const long shift = std::lround(dy * scale_);
    const auto height = static_cast<long>(own.pixels.height);
    if (shift == 0) return true;
    if (std::labs(shift) >= height) return false;
    const int next = 1 - own.current;
    // At scale 1.5 and a height of 600, a dy of 30 is a shift of 45: rows 0 to 555 go to row 45. A
    // dy of -30 takes rows 45 to 600 to row 0.
    const D2D1_POINT_2U to = D2D1::Point2U(0, static_cast<UINT32>(std::max(shift, 0L)));
    const D2D1_RECT_U from = D2D1::RectU(0, static_cast<UINT32>(std::max(-shift, 0L)), own.pixels.width,
                                         static_cast<UINT32>(height - std::max(shift, 0L)));
    if (FAILED(own.bitmaps[static_cast<std::size_t>(next)]->CopyFromBitmap(
            &to, own.bitmaps[static_cast<std::size_t>(own.current)].Get(), &from))) {
        return false;
    }
    own.current = next;
    return true;
}

// A pixel copy knows neither transforms nor layers, so it matches drawing only when no opacity
// layer is open and the transform is exactly the identity.
bool D2DRenderContext::CopiesDirectly() const {
    if (std::find(stack_.begin(), stack_.end(), 'o') != stack_.end()) return false;  // a layer composes later
    D2D1_MATRIX_3X2_F transform;
    target_->GetTransform(&transform);
    return transform._11 == 1 && transform._12 == 0 && transform._21 == 0 && transform._22 == 1 &&
           transform._31 == 0 && transform._32 == 0;
}

// The part of a surface at `origin` (DIPs) that lies inside `clip` (DIPs) and the screen, in the
// surface's pixels; empty when nothing does.
D2D1_RECT_U D2DRenderContext::SurfacePixels(const D2D1_SIZE_U& pixels, const D2D1_SIZE_U& screen, PointF origin,
                                            D2D1_RECT_F clip) const {
    // The origin is rounded by itself and subtracted in whole pixels, so the part and its place on
    // the screen always differ by the same offset. An origin of (100, -20) at scale 1, with 300 by
    // 400 pixels and a clip equal to an 800 by 600 screen, gives columns 0 to 300 and rows 20 to
    // 400.
    const long ox = std::lround(origin.x * scale_);
    const long oy = std::lround(origin.y * scale_);
    const long left = std::max({0L, std::lround(clip.left * scale_) - ox, -ox});
    const long top = std::max({0L, std::lround(clip.top * scale_) - oy, -oy});
    const long right = std::min({static_cast<long>(pixels.width), std::lround(clip.right * scale_) - ox,
                                 static_cast<long>(screen.width) - ox});
    const long bottom = std::min({static_cast<long>(pixels.height), std::lround(clip.bottom * scale_) - oy,
                                  static_cast<long>(screen.height) - oy});
    if (right <= left || bottom <= top) return D2D1::RectU(0, 0, 0, 0);
    return D2D1::RectU(static_cast<UINT32>(left), static_cast<UINT32>(top), static_cast<UINT32>(right),
                       static_cast<UINT32>(bottom));
}

// Returns a context that draws into the surface as if it lay at origin, limited to area. Null when
// the surface does not fit this context, or when what lies beneath it could not be copied; the
// caller then has to draw without it.
std::unique_ptr<RenderContext> D2DRenderContext::DrawInto(RetainedSurface& surface, PointF origin, const RectF& area) {
    if (!CanDraw(surface)) return nullptr;
    auto& own = static_cast<D2DSurface&>(surface);
    const auto index = static_cast<std::size_t>(own.current);
    ID2D1BitmapRenderTarget* target = own.targets[index].Get();
    ComPtr<ID2D1DeviceContext> dc;
    if (FAILED(target->QueryInterface(IID_PPV_ARGS(&dc)))) return nullptr;
    const D2D1_RECT_F clip =
        D2D1::RectF(Snap(area.x), Snap(area.y), Snap(area.x + area.width), Snap(area.y + area.height));
    if (own.screen) {
        // What lies beneath is only on the screen while no layer holds it apart.
        if (!CopiesDirectly()) return nullptr;
        const D2D1_RECT_U part = SurfacePixels(own.pixels, own.screen->GetPixelSize(), origin, clip);
        if (part.right > part.left) {
            const long ox = std::lround(origin.x * scale_);
            const long oy = std::lround(origin.y * scale_);
            const D2D1_POINT_2U to = D2D1::Point2U(part.left, part.top);
            // The source is the same part moved by the origin. SurfacePixels has cut it to the
            // screen, so none of these sums is negative.
            const D2D1_RECT_U from = D2D1::RectU(static_cast<UINT32>(ox + static_cast<long>(part.left)),
                                                 static_cast<UINT32>(oy + static_cast<long>(part.top)),
                                                 static_cast<UINT32>(ox + static_cast<long>(part.right)),
                                                 static_cast<UINT32>(oy + static_cast<long>(part.bottom)));
            if (FAILED(own.bitmaps[index]->CopyFromBitmap(&to, own.screen.Get(), &from))) return nullptr;
        }
    }
    // Clears only when nothing was copied beneath, as clearing would wipe out that copy.
    return std::make_unique<SurfaceDrawing>(target, std::move(dc), dpi_, origin, clip, !own.screen);
}

// Shows the current bitmap with its corner at origin, by a pixel copy where possible and by
// drawing otherwise.
void D2DRenderContext::DrawSurface(RetainedSurface& surface, PointF origin) {
    if (!CanDraw(surface)) return;
    auto& own = static_cast<D2DSurface&>(surface);
    ID2D1Bitmap* bitmap = own.bitmaps[static_cast<std::size_t>(own.current)].Get();
    if (own.screen && CopiesDirectly()) {
        D2D1_RECT_F clip = D2D1::RectF(-1e9f, -1e9f, 1e9f, 1e9f);
        // The copy bypasses the target's clips, so their intersection decides which pixels of the
        // surface are taken.
        for (const D2D1_RECT_F& c : clips_) {
            clip = D2D1::RectF(std::max(clip.left, c.left), std::max(clip.top, c.top), std::min(clip.right, c.right),
                               std::min(clip.bottom, c.bottom));
        }
        const D2D1_RECT_U part = SurfacePixels(own.pixels, own.screen->GetPixelSize(), origin, clip);
        if (part.right <= part.left) return;
        const D2D1_POINT_2U to = D2D1::Point2U(static_cast<UINT32>(std::lround(origin.x * scale_) + part.left),
                                               static_cast<UINT32>(std::lround(origin.y * scale_) + part.top));
        // A failed copy is not the end: it falls through to drawing the bitmap.
        if (SUCCEEDED(own.screen->CopyFromBitmap(&to, bitmap, &part))) return;
    }
    // Rows drawn over a copy of the screen are opaque wherever the screen was: drawing them
    // gives the same pixels, only slower.
    target_->DrawBitmap(bitmap, D2D1::RectF(origin.x, origin.y, origin.x + own.size.width, origin.y + own.size.height),
                        1.0f, D2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr, nullptr);
}

void D2DRenderContext::PopOpacity() {
    // Like PopClip, ignores a pop that does not match the newest push, so a clip opened inside the
    // layer has to be popped first.
    if (stack_.empty() || stack_.back() != 'o') return;
    target_->PopLayer();
    stack_.pop_back();
}

}  // namespace velmora::ui::win32
