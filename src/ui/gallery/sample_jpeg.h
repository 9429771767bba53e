#pragma once
// A small baseline JPEG encoder for the made-up pictures of the gallery and the demo states: a
// found "IMG_2041.JPG" should preview as the JPEG it is named. JFIF, 8-bit, three components
// without subsampling, the standard Huffman tables, one scan.
#include <cstdint>
#include <vector>

namespace velmora::ui::gallery {

// `rgb` holds width x height pixels, three bytes each (red, green, blue), rows from the top.
// `quality` 1..100 scales the standard quantisation tables as the usual encoders do. Empty for a
// size outside 1..8192 or too few pixel bytes.
[[nodiscard]] std::vector<std::uint8_t> EncodeJpeg(const std::vector<std::uint8_t>& rgb, int width, int height,
                                                   int quality);

}  // namespace velmora::ui::gallery
