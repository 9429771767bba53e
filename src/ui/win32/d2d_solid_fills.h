#pragma once
// Large flat fills put into the target by copying instead of drawing. Under wine Direct2D shades
// every pixel it draws on the processor: a window-sized fill cost as much as ~25 ms, a copy of
// the same pixels well under one. The owner (the window) keeps one per device context; a tile of
// each colour in use is copied side by side over the area.
#include <d2d1_1.h>
#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <vector>

#include "ui/color.h"

namespace velmora::ui::win32 {

using Microsoft::WRL::ComPtr;

class SolidFills {
public:
    // Fills below this many device pixels are drawn: shading them costs less than the copies.
    static constexpr std::uint64_t kLeastPixels = 128 * 128;

    explicit SolidFills(ComPtr<ID2D1DeviceContext> dc) : dc_(std::move(dc)) {}

    // The premultiplied BGRA bytes Direct2D stores for `color` (as Clear writes it).
    [[nodiscard]] static std::array<std::uint8_t, 4> Premultiplied(const ColorF& color);
    // Replaces the pixels `area` of `into` (a bitmap of this device context, B8G8R8A8
    // premultiplied) by `color`; false, with nothing or part of it changed, when a copy failed.
    bool Fill(ID2D1Bitmap* into, const D2D1_RECT_U& area, const ColorF& color);
    [[nodiscard]] ID2D1DeviceContext* Owner() const { return dc_.Get(); }

private:
    static constexpr std::uint32_t kTile = 256;
    static constexpr std::size_t kMostColors = 8;
    ID2D1Bitmap* Tile(const std::array<std::uint8_t, 4>& bgra);

    ComPtr<ID2D1DeviceContext> dc_;
    struct Entry {
        std::array<std::uint8_t, 4> bgra;
        ComPtr<ID2D1Bitmap> tile;
    };
    std::vector<Entry> tiles_;  // the most recently used last
};

}  // namespace velmora::ui::win32
