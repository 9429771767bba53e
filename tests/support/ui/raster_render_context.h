#pragma once
// A RenderContext that paints into a grid of one value per DIP (at 96 DPI) and keeps retained
// surfaces, for tests that compare what two ways of drawing leave on screen. Every call covers
// its box (rounded to whole DIPs, inside the clip) with values that depend on the call and on
// the position inside the box: a call drawn at another place, a stale pixel or a missing one
// shows as a difference. Surfaces start transparent (0) and a scroll leaves a marker in what it
// uncovers, so that a band drawn from nothing is caught.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "ui/render_context.h"

namespace velmora::test {

class RasterRenderContext final : public ui::RenderContext {
public:
    RasterRenderContext(int width, int height);

    [[nodiscard]] const std::vector<std::uint64_t>& Pixels() const { return *pixels_; }
    [[nodiscard]] std::uint64_t At(int x, int y) const;
    // A new frame: every pixel back to nothing (as a window clears before it paints).
    void ClearPixels() { std::fill(pixels_->begin(), pixels_->end(), 0); }
    // Calls that drew something, in this context and the ones it handed out for surfaces.
    [[nodiscard]] int DrawCalls() const { return *calls_; }
    // Whether CreateSurface makes surfaces (off: the backend keeps none).
    void SetKeepsSurfaces(bool keeps) { keepsSurfaces_ = keeps; }

    void* NativeTarget() override { return nullptr; }
    [[nodiscard]] float Dpi() const override { return 96; }
    void FillRect(const ui::RectF& rect, const ui::ColorF& color, float radius) override;
    void StrokeRect(const ui::RectF& rect, const ui::ColorF& color, float width, float radius) override;
    void FillEllipse(ui::PointF centre, float rx, float ry, const ui::ColorF& color) override;
    void StrokeEllipse(ui::PointF centre, float rx, float ry, const ui::ColorF& color, float width) override;
    void Line(ui::PointF from, ui::PointF to, const ui::ColorF& color, float width) override;
    void Arc(ui::PointF centre, float radius, float start, float sweep, const ui::ColorF& color, float width) override;
    void Text(std::wstring_view text, const ui::RectF& rect, const ui::TextSpec& spec, const ui::ColorF& color) override;
    void Icon(ui::IconId id, const ui::RectF& rect, const ui::ColorF& color) override;
    void PushClip(const ui::RectF& rect) override;
    void PopClip() override;
    void PushOpacity(float opacity) override;
    void PopOpacity() override;

    std::unique_ptr<ui::RetainedSurface> CreateSurface(ui::SizeF size) override;
    [[nodiscard]] bool CanDraw(const ui::RetainedSurface& surface) const override;
    bool ScrollSurface(ui::RetainedSurface& surface, float dy) override;
    std::unique_ptr<ui::RenderContext> DrawInto(ui::RetainedSurface& surface, ui::PointF origin,
                                                const ui::RectF& area) override;
    void DrawSurface(ui::RetainedSurface& surface, ui::PointF origin) override;

private:
    struct Clip {
        int left, top, right, bottom;
    };
    RasterRenderContext(std::vector<std::uint64_t>* pixels, int width, int height, ui::PointF origin,
                        std::shared_ptr<int> calls, const RasterRenderContext* owner);
    // Covers the box with values of `call` (a hash of what was drawn).
    void Cover(const ui::RectF& box, std::uint64_t call);

    std::vector<std::uint64_t> own_;
    std::vector<std::uint64_t>* pixels_;
    int width_;
    int height_;
    ui::PointF origin_;  // this context's coordinates of the grid's top left
    std::vector<Clip> clips_;
    std::vector<float> opacities_;
    std::shared_ptr<int> calls_;
    const RasterRenderContext* owner_;  // the screen context whose surfaces these are
    bool keepsSurfaces_ = true;
};

}  // namespace velmora::test
