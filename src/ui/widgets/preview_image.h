#pragma once
// Picture previews of found files, fenced in because their bytes come from damaged or hostile
// disks: the format is recognised from the first bytes (never the name), sizes are capped before
// any pixel is decoded, large pictures are scaled while decoding, and a decode on the worker
// pool carries a generation so that a result for a file the user has left is dropped. The
// decoding itself and the drawing of its pixels belong to the platform backend (the Windows
// Imaging Component and Direct2D); tests install a fake one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/geometry.h"

namespace velmora::ui {

class RenderContext;

enum class ImageFormat : std::uint8_t { None = 0, Jpeg, Png, Gif, Bmp, Tiff, Ico, Webp, Heif, JpegXr, Dds };

// The container format of the first bytes, or None.
[[nodiscard]] ImageFormat SniffImageFormat(const std::uint8_t* bytes, std::size_t count);
// "JPEG", "PNG", ...; empty for None.
[[nodiscard]] std::wstring ImageFormatName(ImageFormat format);

inline constexpr std::uint64_t kMaxImageFileBytes = 67108864;    // 64 MiB read at most
inline constexpr std::uint64_t kMaxImagePixels = 67108864;       // 64 megapixels
inline constexpr std::uint64_t kMaxImageDecodeBytes = 268435456;  // 256 MiB at the stored pixel format
inline constexpr std::uint32_t kMaxImageSide = 4096;              // larger pictures are scaled down

// Whether a first frame of w x h at `bitsPerPixel` may be decoded at all. The product is taken in
// 64 bits: 65,536 x 65,537 wraps to 65,536 in 32.
[[nodiscard]] bool ImageSizeAcceptable(std::uint32_t width, std::uint32_t height, std::uint32_t bitsPerPixel);
struct SizeU32 {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const SizeU32&, const SizeU32&) = default;
};
// The decode target: the stored size, or scaled so that the longer side is 4096.
[[nodiscard]] SizeU32 ImageTargetSize(std::uint32_t width, std::uint32_t height);

// One decode's result: premultiplied BGRA, rows of width x 4 bytes, top row first.
struct DecodedImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t storedWidth = 0;
    std::uint32_t storedHeight = 0;
    std::wstring formatName;
};

// Decoded pixels as the backend keeps them for drawing (a WIC bitmap and its cached Direct2D
// copy on Windows). UI thread.
class PreviewBitmap {
public:
    virtual ~PreviewBitmap() = default;
    // Draws the whole picture into `destination` (DIPs); nothing when the context cannot.
    virtual void Draw(RenderContext& ctx, const RectF& destination) = 0;
};

class PreviewImageBackend {
public:
    virtual ~PreviewImageBackend() = default;
    // Any thread. False, with `out` empty, for anything that cannot be shown.
    virtual bool Decode(const std::uint8_t* bytes, std::size_t count, DecodedImage& out) = 0;
    // UI thread; null on failure.
    virtual std::unique_ptr<PreviewBitmap> CreateBitmap(const DecodedImage& image) = 0;
};
// Installs the backend (not owned); null: nothing decodes.
void SetPreviewImageBackend(PreviewImageBackend* backend);
[[nodiscard]] PreviewImageBackend* CurrentPreviewImageBackend();

// Checks the caller's bytes and decodes them through the backend: false unless 1 <= count <=
// 64 MiB and the format is recognised.
[[nodiscard]] bool DecodePreviewImage(const std::uint8_t* bytes, std::size_t count, DecodedImage& out);

// Runs picture decodes for one preview pane. At most one decode is in flight: a request made
// meanwhile waits (its bytes unread) until the running one has come back, and a job that
// finds itself stale when it starts ends without decoding, so paging through pictures cannot
// pile up 64 MiB buffers on the pool. Results for an old generation, or for a pane that is
// gone, are dropped on the UI thread without touching it.
class PreviewImageLoader {
public:
    // Reads the file's bytes on the UI thread (empty when they cannot be read).
    using ReadBytes = std::function<std::vector<std::uint8_t>()>;
    // Receives a current result on the UI thread.
    using Deliver = std::function<void(DecodedImage image, bool ok)>;
    // Posting seams; by default the worker pool and the UI dispatcher.
    using Post = std::function<void(std::function<void()>)>;

    explicit PreviewImageLoader(Deliver deliver);
    ~PreviewImageLoader();
    PreviewImageLoader(const PreviewImageLoader&) = delete;
    PreviewImageLoader& operator=(const PreviewImageLoader&) = delete;

    void SetPosting(Post toPool, Post toUi);
    // A new source: every earlier request becomes stale.
    void NextGeneration();
    [[nodiscard]] std::uint64_t Generation() const;
    // Decodes on the pool (or, with `async` false, at once). True when a decode was started or
    // is waiting for the one in flight; false when there is nothing to decode.
    bool Request(ReadBytes read, bool async);
    // A decode of the current generation is running or waiting.
    [[nodiscard]] bool Pending() const { return pendingCurrent_; }
    [[nodiscard]] bool InFlight() const { return inFlight_; }

private:
    struct State {
        std::atomic<bool> alive{true};
        std::atomic<std::uint64_t> generation{0};
    };
    void Finished(std::uint64_t generation, std::shared_ptr<DecodedImage> image, bool ok);

    Deliver deliver_;
    Post toPool_;
    Post toUi_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool inFlight_ = false;
    bool pendingCurrent_ = false;
    ReadBytes waiting_;  // the request that waits for the decode in flight
};

}  // namespace velmora::ui
