/*
 * Turns each drawing call into a hash of its kind, colour and parameters; Cover then writes that
 * hash, mixed with the offset inside the box, into every grid cell that the box and the current
 * clip share. A context made by the public constructor owns its grid, while one made by DrawInto
 * writes straight into a surface's grid, whose non-zero cells DrawSurface later copies to its
 * target. Coordinates lose the context's origin before they are rounded, and clips are kept in
 * grid cells. The contexts of one screen share the call counter and the owner pointer that decides
 * which surfaces they accept.
 */
#include "support/ui/raster_render_context.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

namespace velmora::test {

namespace {

// What a scroll leaves in the band it uncovers, until that band is drawn.
constexpr std::uint64_t kRasterUncovered = 0xdeadbeefdeadbeefULL;

// The order of the values matters as well as the values, since each step scrambles the hash before
// the next one goes in.
std::uint64_t RasterMix(std::uint64_t hash, std::uint64_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash * 0x100000001b3ULL;
}

std::uint64_t RasterMixF(std::uint64_t hash, float value) { return RasterMix(hash, std::bit_cast<std::uint32_t>(value)); }

std::uint64_t RasterMixColor(std::uint64_t hash, const ui::ColorF& c) {
    return RasterMixF(RasterMixF(RasterMixF(RasterMixF(hash, c.r), c.g), c.b), c.a);
}

class RasterSurface final : public ui::RetainedSurface {
public:
    RasterSurface(const RasterRenderContext* owner, ui::SizeF size)
        : owner(owner), size(size), width(static_cast<int>(std::lround(size.width))),
          height(static_cast<int>(std::lround(size.height))),
          pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0) {}
    [[nodiscard]] ui::SizeF Size() const override { return size; }
    const RasterRenderContext* owner;
    ui::SizeF size;
    int width;
    int height;
    std::vector<std::uint64_t> pixels;
};

}  // namespace

RasterRenderContext::RasterRenderContext(int width, int height)
    : own_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0), pixels_(&own_), width_(width),
      height_(height), calls_(std::make_shared<int>(0)), owner_(this) {
    // The bottom clip is the whole grid. PushClip can only narrow it and PopClip leaves it in
    // place, so loops that stay inside the clip need no other bounds check.
    clips_.push_back(Clip{0, 0, width, height});
}

// own_ stays empty here and pixels_ points at the surface's vector, so the surface must outlive
// this context.
RasterRenderContext::RasterRenderContext(std::vector<std::uint64_t>* pixels, int width, int height, ui::PointF origin,
                                         std::shared_ptr<int> calls, const RasterRenderContext* owner)
    : pixels_(pixels), width_(width), height_(height), origin_(origin), calls_(std::move(calls)), owner_(owner) {
    clips_.push_back(Clip{0, 0, width, height});
}

std::uint64_t RasterRenderContext::At(int x, int y) const {
    return (*pixels_)[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

void RasterRenderContext::Cover(const ui::RectF& box, std::uint64_t call) {
    // The open opacities are hashed one by one, so 0.5 inside 0.8 does not count as a single 0.4.
    for (float o : opacities_) call = RasterMixF(call, o);
    ++*calls_;
    // The edges are rounded, not the size: with the origin at 0, edges at 10.4 and 15.6 become 10
    // and 16, which covers cells 10 to 15. Boxes that share an edge thus meet without gap or
    // overlap.
    const int x0 = static_cast<int>(std::lround(box.x - origin_.x));
    const int y0 = static_cast<int>(std::lround(box.y - origin_.y));
    const int x1 = static_cast<int>(std::lround(box.Right() - origin_.x));
    const int y1 = static_cast<int>(std::lround(box.Bottom() - origin_.y));
    const Clip& clip = clips_.back();
    for (int y = std::max(y0, clip.top); y < std::min(y1, clip.bottom); ++y) {
        // Offsets count from the unclipped corner, so the visible cells keep their values when a
        // clip cuts the box or it moves by whole DIPs. The lowest bit is set because DrawSurface
        // takes 0 as transparent.
        for (int x = std::max(x0, clip.left); x < std::min(x1, clip.right); ++x) {
            (*pixels_)[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] =
                RasterMix(RasterMix(call, static_cast<std::uint64_t>(x - x0)), static_cast<std::uint64_t>(y - y0)) | 1;
        }
    }
}

// The first number hashed marks the kind of call, from 1 here to 8 for icons, so a fill and a
// stroke of one colour start from different hashes.
void RasterRenderContext::FillRect(const ui::RectF& rect, const ui::ColorF& color, float radius) {
    Cover(rect, RasterMixF(RasterMixColor(1, color), radius));
}

void RasterRenderContext::StrokeRect(const ui::RectF& rect, const ui::ColorF& color, float width, float radius) {
    Cover(rect, RasterMixF(RasterMixF(RasterMixColor(2, color), width), radius));
}

void RasterRenderContext::FillEllipse(ui::PointF c, float rx, float ry, const ui::ColorF& color) {
    Cover(ui::RectF{c.x - rx, c.y - ry, 2 * rx, 2 * ry}, RasterMixColor(3, color));
}

void RasterRenderContext::StrokeEllipse(ui::PointF c, float rx, float ry, const ui::ColorF& color, float width) {
    Cover(ui::RectF{c.x - rx, c.y - ry, 2 * rx, 2 * ry}, RasterMixF(RasterMixColor(4, color), width));
}

// A level or upright line would have a box without area, so each side is at least the stroke
// width: (0, 5) to (10, 5) with width 2 covers x 0 to 9 and y 5 to 6.
void RasterRenderContext::Line(ui::PointF from, ui::PointF to, const ui::ColorF& color, float width) {
    const float x = std::min(from.x, to.x);
    const float y = std::min(from.y, to.y);
    Cover(ui::RectF{x, y, std::max(std::abs(to.x - from.x), width), std::max(std::abs(to.y - from.y), width)},
          RasterMixF(RasterMixColor(5, color), width));
}

void RasterRenderContext::Arc(ui::PointF c, float radius, float start, float sweep, const ui::ColorF& color,
                              float width) {
    Cover(ui::RectF{c.x - radius, c.y - radius, 2 * radius, 2 * radius},
          RasterMixF(RasterMixF(RasterMixF(RasterMixColor(6, color), start), sweep), width));
}

void RasterRenderContext::Text(std::wstring_view text, const ui::RectF& rect, const ui::TextSpec& spec,
                               const ui::ColorF& color) {
    std::uint64_t call = RasterMixColor(7, color);
    for (wchar_t unit : text) call = RasterMix(call, static_cast<std::uint64_t>(unit));
    // Packs the layout into one number, a decimal digit each for the alignments and the ellipsis:
    // style 2, halign 1, valign 1 with ellipsis gives 2111.
    call = RasterMix(call, static_cast<std::uint64_t>(spec.style) * 1000 + spec.halign * 100 + spec.valign * 10 +
                         (spec.ellipsis ? 1 : 0));
    Cover(rect, call);
}

void RasterRenderContext::Icon(ui::IconId id, const ui::RectF& rect, const ui::ColorF& color) {
    Cover(rect, RasterMix(RasterMixColor(8, color), static_cast<std::uint64_t>(id)));
}

void RasterRenderContext::PushClip(const ui::RectF& rect) {
    const Clip& outer = clips_.back();
    const Clip inner{static_cast<int>(std::lround(rect.x - origin_.x)), static_cast<int>(std::lround(rect.y - origin_.y)),
                     static_cast<int>(std::lround(rect.Right() - origin_.x)),
                     static_cast<int>(std::lround(rect.Bottom() - origin_.y))};
    // Clips that do not meet leave right at or before left, or bottom at or before top, and the
    // loops over them then run zero times.
    clips_.push_back(Clip{std::max(outer.left, inner.left), std::max(outer.top, inner.top),
                          std::min(outer.right, inner.right), std::min(outer.bottom, inner.bottom)});
}

void RasterRenderContext::PopClip() {
    if (clips_.size() > 1) clips_.pop_back();
}

void RasterRenderContext::PushOpacity(float opacity) { opacities_.push_back(opacity); }

void RasterRenderContext::PopOpacity() {
    if (!opacities_.empty()) opacities_.pop_back();
}

// The negated comparisons turn away a NaN size too. The surface gets owner_, not this, so one made
// through a DrawInto context still belongs to the screen context.
std::unique_ptr<ui::RetainedSurface> RasterRenderContext::CreateSurface(ui::SizeF size) {
    if (!keepsSurfaces_ || !(size.width > 0) || !(size.height > 0)) return nullptr;
    return std::make_unique<RasterSurface>(owner_, size);
}

// The static_casts to RasterSurface in the methods below rest on this check.
bool RasterRenderContext::CanDraw(const ui::RetainedSurface& surface) const {
    const auto* own = dynamic_cast<const RasterSurface*>(&surface);
    return own != nullptr && own->owner == owner_;
}

// A positive dy moves the content down: with 10 rows and dy 3, rows 3 to 9 take the old rows 0 to
// 6, and rows 0 to 2 hold the marker.
bool RasterRenderContext::ScrollSurface(ui::RetainedSurface& surface, float dy) {
    if (!CanDraw(surface)) return false;
    auto& s = static_cast<RasterSurface&>(surface);
    const int shift = static_cast<int>(std::lround(dy));
    // No row would survive such a shift; the surface is left as it was.
    if (std::abs(shift) >= s.height) return false;
    std::vector<std::uint64_t> moved(s.pixels.size(), kRasterUncovered);
    for (int y = 0; y < s.height; ++y) {
        const int from = y - shift;
        if (from < 0 || from >= s.height) continue;
        std::copy_n(s.pixels.begin() + static_cast<std::ptrdiff_t>(from) * s.width, s.width,
                    moved.begin() + static_cast<std::ptrdiff_t>(y) * s.width);
    }
    s.pixels = std::move(moved);
    return true;
}

std::unique_ptr<ui::RenderContext> RasterRenderContext::DrawInto(ui::RetainedSurface& surface, ui::PointF origin,
                                                                 const ui::RectF& area) {
    if (!CanDraw(surface)) return nullptr;
    auto& s = static_cast<RasterSurface&>(surface);
    auto into = std::unique_ptr<RasterRenderContext>(
        new RasterRenderContext(&s.pixels, s.width, s.height, origin, calls_, owner_));
    // Only the cells of area are cleared, so the rest of the surface keeps its earlier drawing,
    // and a marker left by a scroll goes only where area covers it.
    into->PushClip(area);
    const Clip& clip = into->clips_.back();
    for (int y = clip.top; y < clip.bottom; ++y) {
        for (int x = clip.left; x < clip.right; ++x) {
            s.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) + static_cast<std::size_t>(x)] = 0;
        }
    }
    return into;
}

void RasterRenderContext::DrawSurface(ui::RetainedSurface& surface, ui::PointF origin) {
    if (!CanDraw(surface)) return;
    ++*calls_;
    const auto& s = static_cast<RasterSurface&>(surface);
    const int x0 = static_cast<int>(std::lround(origin.x - origin_.x));
    const int y0 = static_cast<int>(std::lround(origin.y - origin_.y));
    const Clip& clip = clips_.back();
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const int dx = x0 + x;
            const int dy = y0 + y;
            if (dx < clip.left || dx >= clip.right || dy < clip.top || dy >= clip.bottom) continue;
            const std::uint64_t value = s.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) +
                                                 static_cast<std::size_t>(x)];
            // Cells at 0 let what is under the surface show through; the scroll marker is not 0,
            // so it reaches the target.
            if (value != 0) {
                (*pixels_)[static_cast<std::size_t>(dy) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(dx)] =
                    value;
            }
        }
    }
}

}  // namespace velmora::test
