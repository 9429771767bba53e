#pragma once
// Reading a PNG back through WIC as 32-bit BGRA pixels, for checks on exported windows.
#include <cstdint>
#include <string>
#include <vector>

#include "ui/color.h"
#include "ui/geometry.h"

namespace velmora::test {

struct Pixels {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> bgra;

    [[nodiscard]] bool Empty() const { return bgra.empty(); }
    // 0xRRGGBB of a pixel.
    [[nodiscard]] std::uint32_t Rgb(unsigned x, unsigned y) const;
    // Whether the pixel is within `tolerance` per channel of the colour.
    [[nodiscard]] bool Near(unsigned x, unsigned y, const ui::ColorF& color, int tolerance = 3) const;
    // Pixels of a rectangle (device pixels) that differ from `background` by more than the tolerance.
    [[nodiscard]] int CountDifferent(const ui::RectF& box, std::uint32_t background, int tolerance = 24) const;
    // How far the ink of a glyph in `box` leans: the slope (x per y, device pixels) of the rows'
    // ink centres over the middle 60 % of its height. About 0 for an upright stem, about 0.2 for
    // an oblique one; NaN without ink.
    [[nodiscard]] double StemSlant(const ui::RectF& box, std::uint32_t background) const;
};

[[nodiscard]] Pixels ReadPng(const std::wstring& path);

}  // namespace velmora::test
