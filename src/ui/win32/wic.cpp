/*
 * Supplies WIC factories and encodes a WIC bitmap as PNG in memory. EncodePng writes into a
 * growing memory stream, then measures it, rewinds it and copies it into a vector. Any failed step
 * gives an empty result.
 */
#include "ui/win32/wic.h"

#include <objbase.h>

namespace velmora::ui::win32 {

using Microsoft::WRL::ComPtr;

namespace {

constexpr ULONGLONG kMaxPngBytes = 268435456;  // 256 MiB

}  // namespace

ComPtr<IWICImagingFactory> CreateWicFactory() {
    ComPtr<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
    // Only the missing COM initialisation is worth a second attempt; other errors go straight to
    // the null return.
    if (hr == CO_E_NOTINITIALIZED) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
    }
    return SUCCEEDED(hr) ? factory : nullptr;
}

std::vector<std::uint8_t> EncodePng(IWICImagingFactory* factory, IWICBitmap* bitmap) {
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return {};
    ComPtr<IWICBitmapEncoder> encoder;
    if (FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) ||
        FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache))) {
        return {};
    }
    ComPtr<IWICBitmapFrameEncode> frame;
    UINT width = 0;
    UINT height = 0;
    // SetPixelFormat may replace this with the nearest format the encoder supports, and
    // WriteSource converts the bitmap to the format that was settled.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    // The order matters to WIC: initialise the frame, set size and format, write the pixels, then
    // commit the frame before the encoder.
    if (FAILED(encoder->CreateNewFrame(&frame, nullptr)) || FAILED(frame->Initialize(nullptr)) ||
        FAILED(bitmap->GetSize(&width, &height)) || FAILED(frame->SetSize(width, height)) ||
        FAILED(frame->SetPixelFormat(&format)) || FAILED(frame->WriteSource(bitmap, nullptr)) ||
        FAILED(frame->Commit()) || FAILED(encoder->Commit())) {
        return {};
    }
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart > kMaxPngBytes) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER start{};
    ULONG read = 0;
    // The encoder leaves the position behind what it wrote, so reading must start from a rewind. A
    // short read counts as failure.
    if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr)) ||
        FAILED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read)) || read != bytes.size()) {
        return {};
    }
    return bytes;
}

}  // namespace velmora::ui::win32
