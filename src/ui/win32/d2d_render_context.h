#pragma once
// The Direct2D side of RenderContext: one context per paint over the window's (or the PNG
// export's) device context, snapping edges to device pixels, with one brush recoloured per call
// and a stack of clips and layers that its destructor unwinds.
#include <d2d1_1.h>
#include <wrl/client.h>

#include <vector>

#include "ui/icons.h"
#include "ui/render_context.h"

namespace velmora::ui::win32 {

using Microsoft::WRL::ComPtr;

class SolidFills;

// The process-wide single-threaded Direct2D 1.1 factory; null while it cannot be created.
ID2D1Factory1* D2DFactory();

// A path geometry of parsed icon commands; null on any failure.
ComPtr<ID2D1PathGeometry> BuildIconGeometry(const std::vector<PathCommand>& commands, bool filled);

class D2DRenderContext : public RenderContext {
public:
    D2DRenderContext(ID2D1DeviceContext* target, float dpi);
    ~D2DRenderContext() override;
    D2DRenderContext(const D2DRenderContext&) = delete;
    D2DRenderContext& operator=(const D2DRenderContext&) = delete;

    // Large opaque rectangles are then copied in from `fills` (made for this context's device
    // context) rather than drawn, wherever what is drawn lands on the target as it is.
    void UseSolidFills(SolidFills* fills) { fills_ = fills; }

    void* NativeTarget() override { return target_; }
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
    void FillRects(std::span<const RectF> rects, const ColorF& color, float radius) override;
    void StrokeRects(std::span<const RectF> rects, const ColorF& color, float width, float radius) override;
    void Icons(IconId id, std::span<const RectF> rects, const ColorF& color) override;
    void PushClip(const RectF& rect) override;
    void PopClip() override;
    void PushOpacity(float opacity) override;
    void PopOpacity() override;
    std::unique_ptr<RetainedSurface> CreateSurface(SizeF size) override;
    [[nodiscard]] bool CanDraw(const RetainedSurface& surface) const override;
    bool ScrollSurface(RetainedSurface& surface, float dy) override;
    std::unique_ptr<RenderContext> DrawInto(RetainedSurface& surface, PointF origin, const RectF& area) override;
    void DrawSurface(RetainedSurface& surface, PointF origin) override;

protected:
    // Pops what the widgets left pushed, innermost first.
    void Unwind();

private:
    // False (draw nothing) for a transparent colour or when the brush could not be made.
    bool UseColor(const ColorF& color);
    float Snap(float v) const { return SnapToPixel(v, scale_); }
    // True while what is drawn lands on the target's bitmap as it is (no layer, no transform).
    [[nodiscard]] bool CopiesDirectly() const;
    [[nodiscard]] D2D1_RECT_U SurfacePixels(const D2D1_SIZE_U& pixels, const D2D1_SIZE_U& screen, PointF origin,
                                            D2D1_RECT_F clip) const;
    // Copies an opaque rectangle in from the solid fills; false when it must be drawn.
    bool CopyFill(const D2D1_RECT_F& rect, const ColorF& color);
    // The same for a rounded rectangle: its corners are drawn; false when it must all be drawn.
    bool CopyRoundedFill(const D2D1_RECT_F& rect, float radius, const ColorF& color);
    // One path geometry of rectangles (rounded where radius > 0), each inset by `inset`.
    ComPtr<ID2D1PathGeometry> RectsGeometry(std::span<const RectF> rects, float radius, float inset) const;

    ID2D1DeviceContext* target_;
    float dpi_;
    float scale_;
    ComPtr<ID2D1SolidColorBrush> brush_;
    std::vector<char> stack_;  // 'c' clip, 'o' layer
    std::vector<D2D1_RECT_F> clips_;  // the pushed clips, snapped
    SolidFills* fills_ = nullptr;
};

}  // namespace velmora::ui::win32
