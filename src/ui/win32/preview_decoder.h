#pragma once
// Picture previews on Windows: the system's own Windows Imaging Component decoders for a fixed
// list of formats (codecs of other vendors are never loaded, even when registered), and the
// decoded pixels kept as a WIC bitmap that is drawn through a cached Direct2D copy.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ui/widgets/preview_image.h"

namespace velmora::ui::win32 {

class WicPreviewBackend final : public PreviewImageBackend {
public:
    bool Decode(const std::uint8_t* bytes, std::size_t count, DecodedImage& out) override;
    std::unique_ptr<PreviewBitmap> CreateBitmap(const DecodedImage& image) override;
};

}  // namespace velmora::ui::win32
