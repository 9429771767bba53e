#pragma once
// The Windows Imaging Component for the caption icon and the PNG export of a window.
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdint>
#include <vector>

namespace velmora::ui::win32 {

// In-process WIC factory; initialises COM apartment-threaded when the thread has not. Null on
// failure.
Microsoft::WRL::ComPtr<IWICImagingFactory> CreateWicFactory();

// The bitmap encoded as PNG (32-bit BGRA); empty on failure or above 256 MiB.
std::vector<std::uint8_t> EncodePng(IWICImagingFactory* factory, IWICBitmap* bitmap);

}  // namespace velmora::ui::win32
