/*
 * Covers a pixel area with one colour by copying a prepared bitmap over it instead of drawing.
 * Fill premultiplies the colour, gets a tile of it from Tile and lays copies row by row from the
 * area's top left. Tile keeps its bitmaps in order of use, so a colour that keeps coming back
 * costs one bitmap creation.
 */
#include "ui/win32/d2d_solid_fills.h"

#include <d2d1_1helper.h>

#include <algorithm>
#include <cmath>

namespace velmora::ui::win32 {

namespace {

std::uint8_t Unit(float value) { return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

std::array<std::uint8_t, 4> SolidFills::Premultiplied(const ColorF& color) {
    // Alpha is clamped before it multiplies the channels, so a value above 1 cannot brighten them.
    // Orange (1, 0.5, 0) at alpha 0.5 gives the bytes 0, 64, 128, 128.
    const float a = std::clamp(color.a, 0.0f, 1.0f);
    return {Unit(color.b * a), Unit(color.g * a), Unit(color.r * a), Unit(a)};
}

ID2D1Bitmap* SolidFills::Tile(const std::array<std::uint8_t, 4>& bgra) {
    auto found = std::find_if(tiles_.begin(), tiles_.end(), [&](const Entry& e) { return e.bgra == bgra; });
    if (found != tiles_.end()) {
        // Moves the hit to the end and keeps the others in order, so the front is the entry unused
        // for longest.
        std::rotate(found, found + 1, tiles_.end());
        return tiles_.back().tile.Get();
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kTile) * kTile * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::copy(bgra.begin(), bgra.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i));
    const D2D1_BITMAP_PROPERTIES props =
        D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
    ComPtr<ID2D1Bitmap> tile;
    if (FAILED(dc_->CreateBitmap(D2D1::SizeU(kTile, kTile), pixels.data(), kTile * 4, &props, &tile))) return nullptr;
    // Evicts only once the new bitmap exists: a failed creation leaves the cache as it was.
    if (tiles_.size() >= kMostColors) tiles_.erase(tiles_.begin());
    tiles_.push_back(Entry{bgra, tile});
    return tile.Get();
}

bool SolidFills::Fill(ID2D1Bitmap* into, const D2D1_RECT_U& area, const ColorF& color) {
    // An empty area counts as done; a null target fails.
    if (into == nullptr || area.right <= area.left || area.bottom <= area.top) return into != nullptr;
    ID2D1Bitmap* tile = Tile(Premultiplied(color));
    if (tile == nullptr) return false;
    for (UINT32 y = area.top; y < area.bottom; y += kTile) {
        for (UINT32 x = area.left; x < area.right; x += kTile) {
            const D2D1_POINT_2U to = D2D1::Point2U(x, y);
            // The last column and row are cut to fit: from 10 to 610, tiles start at 10, 266 and
            // 522, the last 88 wide.
            const D2D1_RECT_U from = D2D1::RectU(0, 0, std::min(kTile, area.right - x), std::min(kTile, area.bottom - y));
            if (FAILED(into->CopyFromBitmap(&to, tile, &from))) return false;
        }
    }
    return true;
}

}  // namespace velmora::ui::win32
