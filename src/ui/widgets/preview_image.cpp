/*
 * Recognises picture formats from leading bytes, limits what may be decoded and at what scale, and
 * runs decodes for one preview pane. A request reads and checks its bytes on the calling thread
 * and hands them to a pool job; the job posts its result to Finished, which delivers it or starts
 * the request that waited. The in-flight, pending and waiting fields belong to the UI thread,
 * while jobs share an atomic alive flag and generation that outlive the loader.
 */
#include "ui/widgets/preview_image.h"

#include <algorithm>
#include <cstring>

#include "core/task_runner.h"
#include "core/ui_dispatcher.h"

namespace velmora::ui {

namespace {

PreviewImageBackend* g_previewImageBackend = nullptr;

// The length test comes first so that a short buffer is not compared past its end. Patterns are
// measured with strlen, so signatures containing a zero byte, such as TIFF and ICO, are compared
// byte by byte instead.
bool At(const std::uint8_t* b, std::size_t n, std::size_t offset, const char* text) {
    const std::size_t length = std::strlen(text);
    return n >= offset + length && std::memcmp(b + offset, text, length) == 0;
}

}  // namespace

ImageFormat SniffImageFormat(const std::uint8_t* b, std::size_t n) {
    if (b == nullptr) return ImageFormat::None;
    static constexpr std::uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
    if (n >= 8 && std::memcmp(b, kPng, 8) == 0) return ImageFormat::Png;
    if (At(b, n, 0, "GIF87a") || At(b, n, 0, "GIF89a")) return ImageFormat::Gif;
    if (At(b, n, 0, "BM")) return ImageFormat::Bmp;
    if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 0x2A && b[3] == 0) ||
                   (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 0x2A))) {
        return ImageFormat::Tiff;
    }
    if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0) return ImageFormat::Ico;
    if (n >= 12 && At(b, n, 0, "RIFF") && At(b, n, 8, "WEBP")) return ImageFormat::Webp;
    if (n >= 12 && At(b, n, 4, "ftyp")) {
        for (const char* brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
            if (At(b, n, 8, brand)) return ImageFormat::Heif;
        }
    }
    return ImageFormat::None;
}

std::wstring ImageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Jpeg: return L"JPEG";
        case ImageFormat::Png: return L"PNG";
        case ImageFormat::Gif: return L"GIF";
        case ImageFormat::Bmp: return L"BMP";
        case ImageFormat::Tiff: return L"TIFF";
        case ImageFormat::Ico: return L"ICO";
        case ImageFormat::Webp: return L"WebP";
        case ImageFormat::Heif: return L"HEIF";
        case ImageFormat::JpegXr: return L"JPEG XR";
        case ImageFormat::Dds: return L"DDS";
        default: return {};
    }
}

// The pixel cap also keeps the bit product within 64 bits. Depths under 32 count as 32, the size
// of a decoded BGRA pixel: 8192 x 8192 at 8 bits comes to exactly 268,435,456 bytes and passes,
// while at 64 bits it needs twice that and fails.
bool ImageSizeAcceptable(std::uint32_t width, std::uint32_t height, std::uint32_t bitsPerPixel) {
    if (width == 0 || height == 0) return false;
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    if (pixels > kMaxImagePixels) return false;
    const std::uint64_t bits = std::max<std::uint64_t>(bitsPerPixel, 32);
    return pixels * bits / 8 <= kMaxImageDecodeBytes;
}

SizeU32 ImageTargetSize(std::uint32_t width, std::uint32_t height) {
    if (width <= kMaxImageSide && height <= kMaxImageSide) return SizeU32{width, height};
    const double scale = static_cast<double>(kMaxImageSide) / static_cast<double>(std::max(width, height));
    const auto side = [scale](std::uint32_t v) {
        // Truncation could turn a thin side into zero: 16384 x 3 has scale 0.25, giving 4096 x
        // 0.75, and the minimum of 1 makes that 4096 x 1.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<double>(v) * scale));
    };
    return SizeU32{side(width), side(height)};
}

void SetPreviewImageBackend(PreviewImageBackend* backend) { g_previewImageBackend = backend; }
PreviewImageBackend* CurrentPreviewImageBackend() { return g_previewImageBackend; }

bool DecodePreviewImage(const std::uint8_t* bytes, std::size_t count, DecodedImage& out) {
    out = DecodedImage{};
    if (bytes == nullptr || count == 0 || count > kMaxImageFileBytes) return false;
    if (SniffImageFormat(bytes, count) == ImageFormat::None || g_previewImageBackend == nullptr) return false;
    if (g_previewImageBackend->Decode(bytes, count, out)) return true;
    out = DecodedImage{};
    return false;
}

PreviewImageLoader::PreviewImageLoader(Deliver deliver)
    : deliver_(std::move(deliver)),
      toPool_([](std::function<void()> task) { app::TaskRunner::Instance().Post(std::move(task)); }),
      toUi_([](std::function<void()> task) { app::PostToUiThread(std::move(task)); }) {}

// Jobs are not waited for: their callbacks see the flag on the UI thread and return before using
// this loader, so it must be destroyed on that thread.
PreviewImageLoader::~PreviewImageLoader() { state_->alive.exchange(false); }

void PreviewImageLoader::SetPosting(Post toPool, Post toUi) {
    toPool_ = std::move(toPool);
    toUi_ = std::move(toUi);
}

// inFlight_ stays set, because the old job still has to come back; clearing it would let a second
// decode start beside it.
void PreviewImageLoader::NextGeneration() {
    state_->generation.fetch_add(1);
    pendingCurrent_ = false;
    waiting_ = nullptr;
}

std::uint64_t PreviewImageLoader::Generation() const { return state_->generation.load(); }

namespace {

bool Decodable(const std::vector<std::uint8_t>& bytes) {
    return !bytes.empty() && bytes.size() <= kMaxImageFileBytes &&
           SniffImageFormat(bytes.data(), bytes.size()) != ImageFormat::None;
}

}  // namespace

bool PreviewImageLoader::Request(ReadBytes read, bool async) {
    if (!read) return false;
    if (!async) {
        const std::vector<std::uint8_t> bytes = read();
        if (!Decodable(bytes)) return false;
        DecodedImage image;
        const bool ok = DecodePreviewImage(bytes.data(), bytes.size(), image);
        // The copy keeps the callable alive should the callback destroy this loader; no member is
        // used after the call.
        auto deliver = deliver_;
        deliver(std::move(image), ok);
        return true;
    }
    if (inFlight_) {
        // The latest request replaces one that already waits, and its reader runs later, from
        // Finished.
        waiting_ = std::move(read);
        pendingCurrent_ = true;
        return true;
    }
    std::vector<std::uint8_t> bytes = read();
    if (!Decodable(bytes)) return false;
    pendingCurrent_ = true;
    inFlight_ = true;
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    auto state = state_;
    const std::uint64_t generation = state->generation.load();
    Post toUi = toUi_;
    toPool_([state, generation, buffer, toUi, this] {
        auto image = std::make_shared<DecodedImage>();
        bool ok = false;
        // A job whose file the user has already left ends before decoding anything.
        if (state->alive.load() && state->generation.load() == generation) {
            ok = DecodePreviewImage(buffer->data(), buffer->size(), *image);
        }
        std::vector<std::uint8_t>().swap(*buffer);
        // Posted even for a stale job, since Finished is what clears inFlight_ and starts the
        // waiting request.
        toUi([state, generation, image, ok, this] {
            if (!state->alive.load()) return;  // the pane is gone
            Finished(generation, image, ok);
        });
    });
    return true;
}

void PreviewImageLoader::Finished(std::uint64_t generation, std::shared_ptr<DecodedImage> image, bool ok) {
    inFlight_ = false;
    if (generation == state_->generation.load()) {
        pendingCurrent_ = false;
        auto deliver = deliver_;
        deliver(std::move(*image), ok);
        return;
    }
    // Example: file A at generation 1 comes back after the user moved to B at generation 2. A's
    // result is dropped, B's bytes are read now, and its job carries generation 2.
    if (!waiting_) return;
    ReadBytes read = std::move(waiting_);
    waiting_ = nullptr;
    pendingCurrent_ = false;
    if (!Request(std::move(read), true)) {
        // Request had already answered true for this one, so the failure has to arrive through the
        // callback.
        auto deliver = deliver_;
        deliver(DecodedImage{}, false);
    }
}

}  // namespace velmora::ui
