#pragma once
// The picture of the preview pane: the decoded image drawn centred and never enlarged on a
// tinted field. The pixels live in a backend bitmap (a WIC bitmap with a cached Direct2D copy on
// Windows). UI thread only.
#include <cstdint>
#include <memory>

#include "ui/widget.h"
#include "ui/widgets/preview_image.h"

namespace velmora::ui {

class PreviewImageArea : public Widget {
public:
    // Replaces the picture (null for none) with its pixel size.
    void SetImage(std::unique_ptr<PreviewBitmap> image, std::uint32_t width, std::uint32_t height);
    [[nodiscard]] bool HasImage() const { return image_ != nullptr; }
    // Where the picture is drawn within the current bounds.
    [[nodiscard]] RectF ImageRect() const;

    void Paint(RenderContext& ctx) override;

private:
    std::unique_ptr<PreviewBitmap> image_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace velmora::ui
