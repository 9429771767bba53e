/*
 * Loads a PNG into a tightly packed BGRA array and measures it: the colour of a pixel, how many
 * pixels stand out from a background, and how far a glyph leans. The measuring methods all read
 * through Rgb, which checks no bounds. CountDifferent and StemSlant therefore limit their box to
 * the picture first, while callers of Rgb and Near have to pass a pixel inside it. Alpha is kept
 * in the array but ignored by the measures.
 */
#include "screen_pixels.h"

#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "ui/win32/wic.h"

namespace velmora::test {

using Microsoft::WRL::ComPtr;

std::uint32_t Pixels::Rgb(unsigned x, unsigned y) const {
    // In a picture 100 wide, pixel (3, 2) starts at (2 * 100 + 3) * 4 = 812, with blue at 812,
    // green at 813 and red at 814. The cast makes the product size_t before it can overflow.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return (static_cast<std::uint32_t>(bgra[i + 2]) << 16) | (static_cast<std::uint32_t>(bgra[i + 1]) << 8) | bgra[i];
}

bool Pixels::Near(unsigned x, unsigned y, const ui::ColorF& color, int tolerance) const {
    const std::uint32_t rgb = Rgb(x, y);
    const int channels[3] = {static_cast<int>(std::lround(color.r * 255)), static_cast<int>(std::lround(color.g * 255)),
                             static_cast<int>(std::lround(color.b * 255))};
    const int actual[3] = {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                           static_cast<int>(rgb & 0xFF)};
    for (int i = 0; i < 3; ++i) {
        if (std::abs(channels[i] - actual[i]) > tolerance) return false;
    }
    return true;
}

int Pixels::CountDifferent(const ui::RectF& box, std::uint32_t background, int tolerance) const {
    int count = 0;
    // Negative starts become 0 before the conversion to unsigned, fractions are cut off, and the
    // end is exclusive: x 54 with width 150 covers 54 to 203.
    const auto x0 = static_cast<unsigned>(std::max(box.x, 0.0f));
    const auto y0 = static_cast<unsigned>(std::max(box.y, 0.0f));
    const auto x1 = std::min(static_cast<unsigned>(box.x + box.width), width);
    const auto y1 = std::min(static_cast<unsigned>(box.y + box.height), height);
    for (unsigned y = y0; y < y1; ++y) {
        for (unsigned x = x0; x < x1; ++x) {
            const std::uint32_t rgb = Rgb(x, y);
            int worst = 0;
            for (int shift : {0, 8, 16}) {
                worst = std::max(worst, std::abs(static_cast<int>((rgb >> shift) & 0xFF) -
                                                 static_cast<int>((background >> shift) & 0xFF)));
            }
            // The largest channel difference decides, so a pixel counts once: 0xFFF0E0 on white
            // differs by 0, 15 and 31, which exceeds a tolerance of 24.
            if (worst > tolerance) ++count;
        }
    }
    return count;
}

double Pixels::StemSlant(const ui::RectF& box, std::uint32_t background) const {
    const auto x0 = static_cast<unsigned>(std::max(box.x, 0.0f));
    const auto y0 = static_cast<unsigned>(std::max(box.y, 0.0f));
    const auto x1 = std::min(static_cast<unsigned>(box.x + box.width), width);
    const auto y1 = std::min(static_cast<unsigned>(box.y + box.height), height);
    std::vector<std::pair<double, double>> centres;  // (y, ink-weighted x)
    for (unsigned y = y0; y < y1; ++y) {
        double ink = 0;
        double moment = 0;
        for (unsigned x = x0; x < x1; ++x) {
            const std::uint32_t rgb = Rgb(x, y);
            int worst = 0;
            for (int shift : {0, 8, 16}) {
                worst = std::max(worst, std::abs(static_cast<int>((rgb >> shift) & 0xFF) -
                                                 static_cast<int>((background >> shift) & 0xFF)));
            }
            // Weights run from 0 to 1, so soft edges pull the centre only partly: weight 1 at x 10
            // and 0.5 at x 11 give 15.5 / 1.5, about 10.33.
            const double w = worst / 255.0;
            ink += w;
            moment += w * x;
        }
        // Rows with half a pixel of ink or less are dropped as noise, which also keeps the
        // division away from zero.
        if (ink > 0.5) centres.emplace_back(y, moment / ink);
    }
    // Five rows are the least that work well: the cut below then keeps rows 1 to 3.
    if (centres.size() < 5) return std::nan("");
    // The cut counts rows with ink, not the height of the box: of 20 such rows, 4 to 15 remain.
    const std::size_t from = centres.size() * 2 / 10;
    const std::size_t to = centres.size() * 8 / 10;
    double sy = 0, sx = 0, syy = 0, sxy = 0;
    const auto n = static_cast<double>(to - from);
    for (std::size_t i = from; i < to; ++i) {
        sy += centres[i].first;
        sx += centres[i].second;
        syy += centres[i].first * centres[i].first;
        sxy += centres[i].first * centres[i].second;
    }
    const double denominator = n * syy - sy * sy;
    // Slope of the least-squares line of x over y. Centres 10, 10.2 and 10.4 at y 0, 1 and 2 give
    // (3 * 31 - 3 * 30.6) / (3 * 5 - 3 * 3) = 0.2.
    return denominator == 0 ? std::nan("") : (n * sxy - sy * sx) / denominator;
}

Pixels ReadPng(const std::wstring& path) {
    Pixels pixels;
    ComPtr<IWICImagingFactory> factory = ui::win32::CreateWicFactory();
    if (!factory) return pixels;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    // Each step needs the object made by the one before, and the chain stops at the first failure.
    if (FAILED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                  &decoder)) ||
        FAILED(decoder->GetFrame(0, &frame)) || FAILED(factory->CreateFormatConverter(&converter)) ||
        FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)) ||
        FAILED(converter->GetSize(&pixels.width, &pixels.height))) {
        return pixels;
    }
    pixels.bgra.resize(static_cast<std::size_t>(pixels.width) * pixels.height * 4);
    if (FAILED(converter->CopyPixels(nullptr, pixels.width * 4, static_cast<UINT>(pixels.bgra.size()), pixels.bgra.data()))) {
        // Width and height stay set after a failed copy, so callers have to test Empty() and not
        // the size.
        pixels.bgra.clear();
    }
    return pixels;
}

}  // namespace velmora::test
