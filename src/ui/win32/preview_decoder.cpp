/*
 * Turns the bytes of a picture file into premultiplied BGRA pixels, and those pixels into a bitmap
 * that can be drawn again and again. Decode sniffs the format, picks a decoder class by it, checks
 * the claimed size, then scales and converts the first frame into a DecodedImage. CreateBitmap
 * wraps such an image in a WicPreviewBitmap, which makes its Direct2D copy on the first Draw and
 * again when the device changes. Decode manages COM for its own thread, while CreateBitmap leaves
 * that to CreateWicFactory.
 */
#include "ui/win32/preview_decoder.h"

#include <initguid.h>  // the WIC identifiers that the import library lacks

#include <d2d1_1.h>
#include <objbase.h>
#include <wincodec.h>
#include <wrl/client.h>

#include "ui/render_context.h"
#include "ui/win32/wic.h"

namespace velmora::ui::win32 {

using Microsoft::WRL::ComPtr;

namespace {

// The decoder classes of the formats that are previewed. Wine registers no second PNG decoder,
// so the first one stands in for it.
struct DecoderChoice {
    const CLSID* primary = nullptr;
    const CLSID* fallback = nullptr;
};

// A null primary means that the format is not previewed; CreateTrustedDecoder then gives up
// without asking WIC for anything.
DecoderChoice DecoderFor(ImageFormat format) {
    switch (format) {
        case ImageFormat::Jpeg: return {&CLSID_WICJpegDecoder};
        case ImageFormat::Png: return {&CLSID_WICPngDecoder2, &CLSID_WICPngDecoder1};
        case ImageFormat::Gif: return {&CLSID_WICGifDecoder};
        case ImageFormat::Bmp: return {&CLSID_WICBmpDecoder};
        case ImageFormat::Tiff: return {&CLSID_WICTiffDecoder};
        case ImageFormat::Ico: return {&CLSID_WICIcoDecoder};
        case ImageFormat::Heif: return {&CLSID_WICHeifDecoder};
        case ImageFormat::Webp: return {&CLSID_WICWebpDecoder};
        default: return {};  // JPEG XR and DDS have names but no decoder
    }
}

// Looks the class up as a WIC component and reads its vendor from the component information. The
// decoder itself is instantiated only after the vendor has matched, so a codec from elsewhere is
// never started.
ComPtr<IWICBitmapDecoder> TrustedDecoderOf(IWICImagingFactory* factory, const CLSID& decoderClass) {
    ComPtr<IWICComponentInfo> info;
    ComPtr<IWICBitmapDecoderInfo> decoderInfo;
    GUID vendor{};
    if (FAILED(factory->CreateComponentInfo(decoderClass, &info)) || FAILED(info.As(&decoderInfo)) ||
        FAILED(decoderInfo->GetVendorGUID(&vendor))) {
        return nullptr;
    }
    if (vendor != GUID_VendorMicrosoft && vendor != GUID_VendorMicrosoftBuiltIn) return nullptr;
    ComPtr<IWICBitmapDecoder> decoder;
    if (FAILED(decoderInfo->CreateInstance(&decoder))) return nullptr;
    return decoder;
}

// The fallback is tried after any failure of the primary: not registered, registered by another
// vendor, or not creatable. With PNG as the only format that has one, the others end at the first
// failure.
ComPtr<IWICBitmapDecoder> CreateTrustedDecoder(IWICImagingFactory* factory, ImageFormat format) {
    const DecoderChoice choice = DecoderFor(format);
    if (choice.primary == nullptr) return nullptr;
    if (ComPtr<IWICBitmapDecoder> decoder = TrustedDecoderOf(factory, *choice.primary)) return decoder;
    if (choice.fallback == nullptr) return nullptr;
    return TrustedDecoderOf(factory, *choice.fallback);
}

// Returns 0 when the pixel format cannot be looked up, and that 0 goes to ImageSizeAcceptable as
// it is.
std::uint32_t BitsPerPixel(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame) {
    WICPixelFormatGUID format{};
    ComPtr<IWICComponentInfo> info;
    ComPtr<IWICPixelFormatInfo> formatInfo;
    UINT bits = 0;
    if (FAILED(frame->GetPixelFormat(&format)) || FAILED(factory->CreateComponentInfo(format, &info)) ||
        FAILED(info.As(&formatInfo)) || FAILED(formatInfo->GetBitsPerPixel(&bits))) {
        return 0;
    }
    return bits;
}

// Builds a chain of stream, frame, optional scaler and converter, in which each stage pulls from
// the one before. The output is written only after the last step that can fail.
bool DecodeWithFactory(IWICImagingFactory* factory, const std::uint8_t* bytes, std::size_t count, DecodedImage& out) {
    const ImageFormat format = SniffImageFormat(bytes, count);
    ComPtr<IWICBitmapDecoder> decoder = CreateTrustedDecoder(factory, format);
    if (!decoder) return false;
    ComPtr<IWICStream> stream;
    // The stream reads straight from the caller's bytes without copying them, so they must stay
    // valid until the pixels have been copied out below. Nothing that holds the stream outlives
    // this function.
    if (FAILED(factory->CreateStream(&stream)) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes), static_cast<DWORD>(count))) ||
        FAILED(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand))) {
        return false;
    }
    ComPtr<IWICBitmapFrameDecode> frame;
    UINT width = 0;
    UINT height = 0;
    // Only frame 0 is used, so an animated GIF or a TIFF of several pages shows its first picture.
    if (FAILED(decoder->GetFrame(0, &frame)) || FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0) {
        return false;
    }
    // Refused before a single pixel is decoded: the header's numbers are the file's claim.
    if (!ImageSizeAcceptable(width, height, BitsPerPixel(factory, frame.Get()))) return false;
    const SizeU32 target = ImageTargetSize(width, height);
    ComPtr<IWICBitmapSource> source = frame;
    // The scaler joins the chain only when the target differs from the stored size; otherwise the
    // converter reads the frame directly.
    if (target.width != width || target.height != height) {
        ComPtr<IWICBitmapScaler> scaler;
        if (FAILED(factory->CreateBitmapScaler(&scaler)) ||
            FAILED(scaler->Initialize(frame.Get(), target.width, target.height, WICBitmapInterpolationModeFant))) {
            return false;
        }
        source = scaler;
    }
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(&converter)) ||
        FAILED(converter->Initialize(source.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeMedianCut))) {
        return false;
    }
    // Four bytes per pixel with no padding between rows, the layout that CreateBitmap checks for.
    // A 300 by 200 target has a stride of 1200 and takes 240000 bytes.
    const UINT stride = target.width * 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * target.height, 0);
    // This call pulls the pixels through the whole chain, so damaged picture data may first show
    // up here as a failure.
    if (FAILED(converter->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data()))) return false;
    out.pixels = std::move(pixels);
    out.width = target.width;
    out.height = target.height;
    // The stored size is the one in the file, while width and height above describe the possibly
    // smaller pixels.
    out.storedWidth = width;
    out.storedHeight = height;
    out.formatName = ImageFormatName(format);
    return true;
}

// Keeps the picture twice: a WIC bitmap independent of any device, and a Direct2D copy that works
// only on the device that made it.
class WicPreviewBitmap final : public PreviewBitmap {
public:
    explicit WicPreviewBitmap(ComPtr<IWICBitmap> bitmap) : bitmap_(std::move(bitmap)) {}

    void Draw(RenderContext& ctx, const RectF& destination) override {
        auto* dc = static_cast<ID2D1DeviceContext*>(ctx.NativeTarget());
        if (dc == nullptr) return;
        ComPtr<ID2D1Device> device;
        dc->GetDevice(&device);
        // Devices are compared by address. Holding a reference in device_ keeps the old address
        // from being reused by a new device, which would make a stale copy look valid.
        if (!cached_ || device.Get() != device_.Get()) {
            // Emptied first, so that a failed creation leaves no copy and the next Draw tries
            // again.
            cached_.Reset();
            device_ = device;
            if (FAILED(dc->CreateBitmapFromWicBitmap(bitmap_.Get(), nullptr, &cached_))) return;
        }
        const D2D1_RECT_F rect = D2D1::RectF(destination.x, destination.y, destination.Right(), destination.Bottom());
        dc->DrawBitmap(cached_.Get(), &rect, 1.0f, D2D1_INTERPOLATION_MODE_HIGH_QUALITY_CUBIC, nullptr, nullptr);
    }

private:
    ComPtr<IWICBitmap> bitmap_;   // the lasting copy
    ComPtr<ID2D1Device> device_;  // the device the cache was made on
    ComPtr<ID2D1Bitmap> cached_;
};

}  // namespace

bool WicPreviewBackend::Decode(const std::uint8_t* bytes, std::size_t count, DecodedImage& out) {
    out = DecodedImage{};
    if (bytes == nullptr || count == 0 || count > kMaxImageFileBytes) return false;
    // If the thread is already in a single-threaded apartment this fails, and decoding goes on in
    // that apartment without a matching CoUninitialize.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool uninitialise = SUCCEEDED(init);
    bool ok = false;
    // Covers exceptions such as a failed allocation of the pixel vector, so that the cleanup below
    // still runs. The factory lives inside the block and is therefore released before COM is left.
    try {
        ComPtr<IWICImagingFactory> factory;
        // The newer factory class comes first; the older one serves systems that do not register
        // it.
        if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))) ||
            SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory)))) {
            ok = DecodeWithFactory(factory.Get(), bytes, count, out);
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) out = DecodedImage{};
    if (uninitialise) CoUninitialize();
    return ok;
}

// Accepts only a buffer of exactly width times height times four bytes: an image of 2 by 3 needs
// 24. This keeps WIC from reading past the end of the vector.
std::unique_ptr<PreviewBitmap> WicPreviewBackend::CreateBitmap(const DecodedImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return nullptr;
    }
    ComPtr<IWICImagingFactory> factory = CreateWicFactory();
    ComPtr<IWICBitmap> bitmap;
    if (!factory || FAILED(factory->CreateBitmapFromMemory(image.width, image.height, GUID_WICPixelFormat32bppPBGRA,
                                                           image.width * 4, static_cast<UINT>(image.pixels.size()),
                                                           const_cast<BYTE*>(image.pixels.data()), &bitmap))) {
        return nullptr;
    }
    return std::make_unique<WicPreviewBitmap>(std::move(bitmap));
}

}  // namespace velmora::ui::win32
