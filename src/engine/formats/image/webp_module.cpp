// WebP pictures: a RIFF file of form "WEBP" whose first chunk is "VP8 " (lossy), "VP8L" (lossless)
// or "VP8X" (extended). The RIFF size fixes the file's length; the parser walks the chunks up to
// it so that a candidate whose chunk chain is not WebP's is refused, and keeps the EXIF chunk for
// the name.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/image/tiff_structure.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kRiffHeaderSize = 12;
constexpr std::uint64_t kChunkHeaderSize = 8;
constexpr std::size_t kMaxExif = 65536;
constexpr std::size_t kMaxChunks = 4096;  // chunks remembered for Holds; an animation may have more

// The chunks WebP defines; any other is passed over as an extension.
bool IsKnownChunk(const std::uint8_t* id) {
    const ByteView v(id, 4);
    for (const char* known : {"VP8 ", "VP8L", "VP8X", "ALPH", "ANIM", "ANMF", "ICCP", "EXIF", "XMP "}) {
        if (v.Matches(0, known)) return true;
    }
    return false;
}

// Chunks of coded pixels: they hold no file of another kind.
bool IsPixelChunk(const std::uint8_t* id) {
    const ByteView v(id, 4);
    return v.Matches(0, "VP8 ") || v.Matches(0, "VP8L") || v.Matches(0, "ALPH") || v.Matches(0, "ANMF");
}

bool IsChunkTypeChar(std::uint8_t c) {
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// VP8X canvas sizes are 24-bit fields stored minus one.
std::uint64_t LoadU24Le(const ByteView v, std::uint64_t at) {
    return v.LoadU8(at) | (std::uint64_t{v.LoadU8(at + 1)} << 8) | (std::uint64_t{v.LoadU8(at + 2)} << 16);
}

class WebpParser final : public carve::IFormatParser {
public:
    explicit WebpParser(std::uint64_t total) : total_(total) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        std::uint64_t i = 0;
        while (i < count && position_ < total_) {
            if (position_ < kRiffHeaderSize) {
                i += Pass(std::min(kRiffHeaderSize - position_, count - i));
            } else if (chunkLeft_ != 0) {
                const std::uint64_t n = std::min(chunkLeft_, count - i);
                if (capturing_) Capture(data + i, n);
                chunkLeft_ -= n;
                if (chunkLeft_ == 0) capturing_ = false;
                i += Pass(n);
            } else if (total_ - position_ < kChunkHeaderSize && headerCount_ == 0) {
                // Too little is left for another chunk header: the file is padded up to its size.
                i += Pass(std::min(total_ - position_, count - i));
            } else {
                header_[headerCount_++] = data[i];
                i += Pass(1);
                if (headerCount_ == kChunkHeaderSize && !StartChunk()) return kReject;
            }
        }
        if (position_ < total_) return kMore;
        // A chunk that is not coded pixels (EXIF, XMP, a profile) ending where the RIFF says closes
        // the file: what it holds, a thumbnail in the EXIF, is the file's own.
        if (lastChunkEnd_ >= total_ && !lastChunkPixels_) vouched_ = total_;
        *fileLength = total_;
        return kComplete;
    }

    // A chunk's data is passed over unchecked; the next chunk header, where the chunk said it
    // ends, is checked, and vouches only that the file was not cut there: a chunk of coded pixels
    // is the file's samples, which Holds still judges.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (chunkLeft_ == 0 || position_ < kRiffHeaderSize) return {};
        return {chunkStart_ + kChunkHeaderSize, position_ + chunkLeft_, true, false, lastChunkPixels_};
    }
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        for (const auto& [start, end, pixels] : chunks_) {
            if (offset >= start && offset < end) return pixels ? carve::Holding::no : carve::Holding::maybe;
        }
        return carve::Holding::maybe;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (!match.name.empty() || exif_.empty()) return;
        std::size_t skip = 0;
        if (exif_.size() >= 7 && ByteView(exif_.data(), exif_.size()).Matches(0, std::string_view("Exif\0\0", 6))) {
            skip = 6;
        }
        match.name = ExifDateName(exif_.data() + skip, exif_.size() - skip);
    }

private:
    std::uint64_t Pass(std::uint64_t n) {
        position_ += n;
        return n;
    }

    void Capture(const std::uint8_t* data, std::uint64_t n) {
        const std::uint64_t room = kMaxExif - exif_.size();
        exif_.insert(exif_.end(), data, data + std::min(n, room));
    }

    // The chunk header is complete: false when it cannot be a WebP chunk.
    bool StartChunk() {
        headerCount_ = 0;
        for (int k = 0; k < 4; ++k) {
            if (!IsChunkTypeChar(header_[k])) return false;
        }
        const std::uint64_t size = ByteView(header_, kChunkHeaderSize).LoadU32Le(4);
        const std::uint64_t left = total_ - position_;
        if (left < size) return false;
        chunkStart_ = position_ - kChunkHeaderSize;
        // A chunk of WebP's own that fits the RIFF stands where the chunk before it said it ends:
        // that chunk was the file's.
        if (IsKnownChunk(header_)) vouched_ = std::max(vouched_, chunkStart_);
        // A missing pad byte after an odd last chunk is tolerated.
        chunkLeft_ = std::min(left, size + (size & 1));
        lastChunkEnd_ = position_ + chunkLeft_;
        lastChunkPixels_ = IsPixelChunk(header_);
        if (chunks_.size() < kMaxChunks) chunks_.push_back({position_, lastChunkEnd_, lastChunkPixels_});
        capturing_ = chunkLeft_ != 0 && exif_.empty() && ByteView(header_, 4).Matches(0, "EXIF");
        return true;
    }

    std::uint64_t total_;
    std::uint64_t position_ = 0;
    std::uint64_t chunkLeft_ = 0;
    std::uint8_t header_[kChunkHeaderSize] = {};
    std::uint64_t headerCount_ = 0;
    bool capturing_ = false;
    std::vector<std::uint8_t> exif_;
    std::uint64_t chunkStart_ = 0;
    std::uint64_t lastChunkEnd_ = 0;
    bool lastChunkPixels_ = true;
    std::uint64_t vouched_ = 0;
    struct Chunk {
        std::uint64_t start;  // of its data
        std::uint64_t end;
        bool pixels;
    };
    std::vector<Chunk> chunks_;
};

class WebpModule final : public carve::IFormatModule {
public:
    WebpModule() {
        d_.name = "webp";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.webp";
        d_.extensions = {"webp"};
        d_.signatures = {{8, {'W', 'E', 'B', 'P', 'V', 'P', '8'}}};
        d_.headerWindow = 64;
        d_.minSize = 26;
        d_.maxSize = 0x40000000;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 30 || !v.Matches(0, "RIFF") || !v.Matches(8, "WEBP") || !v.Matches(12, "VP8")) return false;
        const std::uint64_t firstChunk = v.LoadU32Le(16);
        const std::uint64_t riffSize = v.LoadU32Le(4);
        if (firstChunk == 0 || riffSize < 12 || riffSize - 12 < firstChunk) return false;
        std::uint8_t score = 0;
        switch (v.LoadU8(15)) {
            case ' ': {
                // VP8 frame tag: bit 0 clear marks a key frame, which a still picture starts with.
                if ((v.LoadU8(20) & 1) != 0) return false;
                if (v.LoadU8(23) != 0x9D || v.LoadU8(24) != 0x01 || v.LoadU8(25) != 0x2A) return false;
                if ((v.LoadU16Le(26) & 0x3FFF) == 0 || (v.LoadU16Le(28) & 0x3FFF) == 0) return false;
                score = 90;
                break;
            }
            case 'L':
                if (v.LoadU8(20) != 0x2F) return false;
                score = 85;
                break;
            case 'X': {
                if ((v.LoadU8(20) & 0xC1) != 0 || v.LoadU8(21) != 0 || v.LoadU8(22) != 0 || v.LoadU8(23) != 0) {
                    return false;
                }
                const std::uint64_t width = LoadU24Le(v, 24) + 1;
                const std::uint64_t height = LoadU24Le(v, 27) + 1;
                if (width * height > 0xFFFFFFFFull) return false;
                score = 85;
                break;
            }
            default: return false;
        }
        match.score = score;
        match.size = riffSize + 8;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.size == 0) return nullptr;
        return std::make_unique<WebpParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const WebpModule webpModule;
const carve::FormatRegistration webpModuleRegistration(&webpModule);

}  // namespace
}  // namespace velmora::engine::formats::image
