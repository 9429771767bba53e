/*
 * Fits a backend bitmap into the widget's bounds, less a margin of 8 on each side, and paints it
 * over a rounded field that stands alone while there is no picture.
 */
#include "ui/widgets/preview_image_area.h"

#include <algorithm>
#include <cmath>

#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui {

void PreviewImageArea::SetImage(std::unique_ptr<PreviewBitmap> image, std::uint32_t width, std::uint32_t height) {
    image_ = std::move(image);
    width_ = width;
    height_ = height;
    Invalidate();
}

// Zero sizes return early, before the divisions. In bounds of 216 x 116 a 400 x 100 picture has
// 200 x 100 to fill, so the scale is 0.5 and it is drawn 200 x 50, 33 below the top.
RectF PreviewImageArea::ImageRect() const {
    if (width_ == 0 || height_ == 0) return {};
    const float availableWidth = std::max(bounds.width - 16, 0.0f);
    const float availableHeight = std::max(bounds.height - 16, 0.0f);
    const float w = static_cast<float>(width_);
    const float h = static_cast<float>(height_);
    const float scale = std::min({1.0f, availableWidth / w, availableHeight / h});
    const float drawnWidth = std::floor(w * scale);
    const float drawnHeight = std::floor(h * scale);
    return RectF{std::round(bounds.x + 8 + (availableWidth - drawnWidth) / 2),
                 std::round(bounds.y + 8 + (availableHeight - drawnHeight) / 2), drawnWidth, drawnHeight};
}

void PreviewImageArea::Paint(RenderContext& ctx) {
    ctx.FillRect(bounds, Theme::Get().Color(ColorId::ControlFillPressed), 8);
    if (image_ == nullptr) return;
    const RectF rect = ImageRect();
    if (rect.width > 0 && rect.height > 0) image_->Draw(ctx, rect);
}

}  // namespace velmora::ui
