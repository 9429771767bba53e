#pragma once
// The one drawing interface widgets see. Coordinates are DIPs, colours ColorF; the Direct2D
// backend implements it for the screen and PNG export, a recording one for tests.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ui/color.h"
#include "ui/geometry.h"
#include "ui/icons.h"
#include "ui/text.h"

namespace velmora::ui {

// A picture a widget keeps from frame to frame (made by the backend for one target), so that a
// scroll moves what is already drawn and only the uncovered band is drawn again.
class RetainedSurface {
public:
    virtual ~RetainedSurface() = default;
    [[nodiscard]] virtual SizeF Size() const = 0;
};

class RenderContext {
public:
    virtual ~RenderContext() = default;
    // The backend's own target (a Direct2D device context), for widgets that draw bitmaps.
    virtual void* NativeTarget() = 0;
    [[nodiscard]] virtual float Dpi() const = 0;
    virtual void FillRect(const RectF& rect, const ColorF& color, float radius) = 0;
    // The stroke lies inside the rectangle.
    virtual void StrokeRect(const RectF& rect, const ColorF& color, float width, float radius) = 0;
    virtual void FillEllipse(PointF centre, float radiusX, float radiusY, const ColorF& color) = 0;
    virtual void StrokeEllipse(PointF centre, float radiusX, float radiusY, const ColorF& color, float width) = 0;
    virtual void Line(PointF from, PointF to, const ColorF& color, float width) = 0;
    // Angles in degrees, clockwise from 12 o'clock.
    virtual void Arc(PointF centre, float radius, float startDegrees, float sweepDegrees, const ColorF& color,
                     float width) = 0;
    virtual void Text(std::wstring_view text, const RectF& rect, const TextSpec& spec, const ColorF& color) = 0;
    // The glyph is centred in the largest square of the rectangle.
    virtual void Icon(IconId id, const RectF& rect, const ColorF& color) = 0;
    // Many shapes of one kind and colour in one call, for what repeats down a list (check boxes,
    // row icons): a backend that pays per draw call (wine's Direct2D does, ~1-3 ms each) draws
    // them as one geometry. The shapes must not overlap each other; each is drawn as the single
    // call would draw it.
    virtual void FillRects(std::span<const RectF> rects, const ColorF& color, float radius);
    virtual void StrokeRects(std::span<const RectF> rects, const ColorF& color, float width, float radius);
    virtual void Icons(IconId id, std::span<const RectF> rects, const ColorF& color);
    virtual void PushClip(const RectF& rect) = 0;
    virtual void PopClip() = 0;
    virtual void PushOpacity(float opacity) = 0;
    virtual void PopOpacity() = 0;

    // Retained surfaces, for a backend that pays per draw call: null where the backend keeps none
    // (the caller then draws directly, as every frame did before). Sizes in DIPs.
    virtual std::unique_ptr<RetainedSurface> CreateSurface(SizeF size);
    // False when the surface was made for another target (a PNG export, a recreated device).
    [[nodiscard]] virtual bool CanDraw(const RetainedSurface& surface) const;
    // Moves the surface's pixels down by dy DIPs (up when negative); what is uncovered holds
    // nothing defined until drawn again. False when nothing moved (then nothing kept is valid).
    virtual bool ScrollSurface(RetainedSurface& surface, float dy);
    // A context that draws into the surface, whose top left corner is `origin` in this context's
    // coordinates; its drawing is clipped to `area`, which first holds either nothing
    // (transparent) or, where the backend puts surfaces back by copying, a copy of what this
    // context shows there now. Either way the surface drawn afterwards shows what drawing
    // directly would have. The drawing is finished when the returned context is destroyed; null
    // when the surface cannot be drawn into here.
    virtual std::unique_ptr<RenderContext> DrawInto(RetainedSurface& surface, PointF origin, const RectF& area);
    // Draws the surface with its top left corner at `origin` (which should lie on a device pixel).
    virtual void DrawSurface(RetainedSurface& surface, PointF origin);
};

// round(v * scale) / scale with halves away from zero: edges land on device pixels.
[[nodiscard]] float SnapToPixel(float value, float scale);
// Half a device pixel for lines whose device width is odd, so they stay one crisp pixel run.
[[nodiscard]] float LinePixelOffset(float width, float scale);

// Soft drop shadow in six layers of the Shadow colour, fading over `spread`.
void PaintShadow(RenderContext& ctx, const RectF& rect, float radius, float spread);

enum class CheckState : std::uint8_t { Unchecked = 0, Checked = 1, Partial = 2 };

// The check-box glyph of check boxes and tree rows; hover is the hover progress 0..1.
void PaintCheckBox(RenderContext& ctx, const RectF& box, CheckState state, bool enabled, float hover, bool pressed);
// Unchecked, enabled boxes at rest (no hover, not pressed), as PaintCheckBox draws each, in one
// call for the fills and one for the borders.
void PaintRestingCheckBoxes(RenderContext& ctx, std::span<const RectF> boxes);

}  // namespace velmora::ui
