#pragma once
// What the frames of a video are, by the compression a BITMAPINFOHEADER names (biCompression, as
// AVI, ASF and Matroska's Video for Windows tracks give it): pictures of their own, coded frames
// that are no pictures, or not known.
#include <cstdint>

#include "engine/base/byte_view.h"
#include "engine/formats/media/movie_samples.h"

namespace velmora::engine::formats::media {

// `fourcc`: the four bytes of the compression, compared without regard to case. 0 (BI_RGB) and 3
// (BI_BITFIELDS) are bare pixels.
[[nodiscard]] SampleCoding CompressionCoding(ByteView fourcc);

}  // namespace velmora::engine::formats::media
