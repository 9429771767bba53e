// Windows bitmaps: a 14-byte "BM" file header, a DIB header, optional palette or masks, pixel
// rows and an optional embedded colour profile. The file carries its own size, so the header
// check decides the whole length and the parser only counts up to it. "BM" alone matches far too
// much data, so the DIB fields are checked strictly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/image/bmp_pixel_check.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // "MBED" colour space: a profile after the pixels
constexpr std::uint64_t kMaxProfileGap = 16ull * 1024 * 1024;
constexpr std::int64_t kMaxDimension = 100000;

// Counts bytes up to the size the header stated, and follows the pixel rows of an uncompressed
// bitmap: raw pixels carry no checksum, so the continuity of its rows is all that can tell that
// foreign clusters were carved into it. A plain pass keeps such a file whole, marked as damaged;
// repair's parsers (braced for foreign data) break where it begins, so that its pieces can be
// searched, and a join found so rests on that heuristic alone: it is never taken as verified.
class BmpParser final : public carve::IFormatParser {
public:
    explicit BmpParser(std::uint64_t knownSize) : knownSize_(knownSize) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        const std::uint64_t at = fed_;
        fed_ = count > knownSize_ - std::min(fed_, knownSize_) ? knownSize_ : fed_ + count;
        const std::uint64_t used = fed_ - at;
        Follow(at, data, used);
        if (foreign_ && BreakOffset() != carve::kNoBreakOffset) return kReject;
        if (fed_ < knownSize_) return kMore;
        *fileLength = knownSize_;
        return kComplete;
    }
    [[nodiscard]] std::uint64_t BreakOffset() const override {
        return check_ && check_->Break() != BmpPixelCheck::kNoBreak ? check_->Break() : carve::kNoBreakOffset;
    }
    // Repair copies a parser where it may go on across a join: from there the row after it must
    // continue the rows before it. The original is held to that as well, so that the copy and
    // the original agree on everything fed to both.
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        if (foreign_ && check_) check_->ExpectJoin(fed_);
        return std::make_unique<BmpParser>(*this);
    }
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Snapshot() const override {
        return std::make_unique<BmpParser>(*this);
    }
    // The pixels behind the headers are followed but never refused by a plain pass (it only marks
    // the file damaged), so they are passed over unchecked; raw pixels hold no file of their own.
    // A bitmap compressed as JPEG or PNG holds exactly one such picture as its pixel data.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (foreign_ || !headDone_ || fed_ >= knownSize_) return {};
        return {std::min(pixelStart_, fed_), knownSize_};
    }
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        const bool embedded = compression_ == kBiJpeg || compression_ == kBiPng;
        return embedded && offset == pixelStart_ ? carve::Holding::yes : carve::Holding::no;
    }
    void ExpectForeignData() override { foreign_ = true; }
    [[nodiscard]] bool UncheckedData() const override { return true; }
    [[nodiscard]] bool SuspectsForeignData() const override { return BreakOffset() != carve::kNoBreakOffset; }

    BmpParser(const BmpParser& other)
        : carve::IFormatParser(other),
          knownSize_(other.knownSize_),
          fed_(other.fed_),
          head_(other.head_),
          headDone_(other.headDone_),
          pixelStart_(other.pixelStart_),
          compression_(other.compression_),
          foreign_(other.foreign_),
          check_(other.check_ ? std::make_unique<BmpPixelCheck>(*other.check_) : nullptr) {}

private:
    // The headers and colour table are gathered first (they fit in the first kHeadBytes of any
    // bitmap whose pixels the check reads); then the pixel bytes go to the check.
    void Follow(std::uint64_t at, const std::uint8_t* data, std::uint64_t count) {
        if (!headDone_) {
            const std::uint64_t take = at < kHeadBytes ? std::min(count, kHeadBytes - at) : 0;
            head_.insert(head_.end(), data, data + take);
            BmpPixelLayout layout;
            if (head_.size() >= kHeadBytes || at + count >= knownSize_ ||
                (head_.size() >= 54 && head_.size() >= PixelOffsetOf(head_))) {
                headDone_ = true;
                pixelStart_ = head_.size() >= 14 ? PixelOffsetOf(head_) : knownSize_;
                compression_ = CompressionOf(head_);
                if (ReadBmpPixelLayout(head_.data(), head_.size(), layout)) {
                    check_ = std::make_unique<BmpPixelCheck>(layout);
                    if (foreign_) check_->BraceForForeignData();
                }
                head_.clear();
                head_.shrink_to_fit();
            }
        }
        if (check_) check_->Feed(at, data, count);
    }

    static std::uint64_t PixelOffsetOf(const std::vector<std::uint8_t>& head) {
        return ByteView(head.data(), head.size()).LoadU32Le(10);
    }
    // The compression of a DIB header that has the field (the 12-byte OS/2 header has none).
    static std::uint32_t CompressionOf(const std::vector<std::uint8_t>& head) {
        const ByteView v(head.data(), head.size());
        return v.Fits(14, 20) && v.LoadU32Le(14) >= 40 ? v.LoadU32Le(30) : 0;
    }

    static constexpr std::uint32_t kBiJpeg = 4;
    static constexpr std::uint32_t kBiPng = 5;

    static constexpr std::uint64_t kHeadBytes = 2048;

    std::uint64_t knownSize_;
    std::uint64_t fed_ = 0;
    std::vector<std::uint8_t> head_;
    bool headDone_ = false;
    std::uint64_t pixelStart_ = 0;  // where the pixels begin, as the file header says
    std::uint32_t compression_ = 0;
    bool foreign_ = false;
    std::unique_ptr<BmpPixelCheck> check_;
};

bool IsValidBitCount(std::uint32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool CompressionFits(std::uint32_t compression, std::uint32_t bits) {
    switch (compression) {
        case 0: return IsValidBitCount(bits);
        case 1: return bits == 8;
        case 2: return bits == 4;
        case 3:
        case 6: return bits == 16 || bits == 32;
        case 4:
        case 5: return bits == 0 || IsValidBitCount(bits);
        default: return false;
    }
}

class BmpModule final : public carve::IFormatModule {
public:
    BmpModule() {
        d_.name = "bmp";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.bmp";
        d_.extensions = {"bmp", "dib"};
        d_.signatures = {{0, {'B', 'M'}}};
        d_.headerWindow = 256;
        d_.minSize = 58;
        d_.maxSize = 1ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 18 || !v.Matches(0, "BM")) return false;
        const std::uint32_t h = v.LoadU32Le(14);
        const bool core = h == 12;
        if (!(core || h == 40 || h == 52 || h == 56 || h == 64 || h == 108 || h == 124)) return false;
        if (length < (core ? 26u : 54u)) return false;

        const std::uint64_t fileSize = v.LoadU32Le(2);
        const std::uint32_t reserved = v.LoadU32Le(6);
        const std::uint64_t pixelOffset = v.LoadU32Le(10);
        const std::int64_t width = core ? v.LoadU16Le(18) : static_cast<std::int32_t>(v.LoadU32Le(18));
        const std::int64_t height = core ? v.LoadU16Le(20) : static_cast<std::int32_t>(v.LoadU32Le(22));
        const std::uint32_t planes = v.LoadU16Le(core ? 22 : 26);
        const std::uint32_t bits = v.LoadU16Le(core ? 24 : 28);
        const std::uint32_t compression = core ? 0 : v.LoadU32Le(30);
        const std::uint64_t imageSize = core ? 0 : v.LoadU32Le(34);

        if (planes != 1 || width < 1 || width > kMaxDimension) return false;
        if (height == 0 || height < -kMaxDimension || height > kMaxDimension) return false;
        if (pixelOffset < std::uint64_t{h} + 14 || pixelOffset > 1024 * 1024) return false;
        if (fileSize != 0 && pixelOffset >= fileSize) return false;
        if (compression > 6 || !CompressionFits(compression, bits)) return false;
        const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
        if (height < 0 && !uncompressed) return false;

        std::uint8_t score = 0;
        std::uint64_t size = 0;
        if (!uncompressed && imageSize == 0) {
            if (fileSize <= pixelOffset) return false;
            score = 55;
            size = fileSize;
        } else {
            bool exact = false;
            std::uint64_t end = 0;
            if (uncompressed) {
                const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
                end = static_cast<std::uint64_t>(std::llabs(height)) * rowBytes;
                if (imageSize != 0 && imageSize < end) return false;
                end += pixelOffset;
                if (h == 124 && v.LoadU32Le(70) == kProfileEmbedded) {
                    const std::uint64_t profileEnd = std::uint64_t{v.LoadU32Le(126)} + v.LoadU32Le(130) + 14;
                    if (profileEnd > end && profileEnd - end <= kMaxProfileGap) end = profileEnd;
                }
                exact = true;
            } else {
                end = pixelOffset + imageSize;
            }
            if (fileSize == end) {
                score = exact ? 85 : 80;
                size = fileSize;
            } else if (fileSize == 0) {
                score = exact ? 60 : 55;
                size = end;
            } else if (fileSize > end && fileSize - end <= 4096) {
                score = exact ? 70 : 65;
                size = fileSize;
            } else {
                return false;
            }
        }
        if (reserved != 0) score = score > 60 ? 60 : static_cast<std::uint8_t>(score - 5);
        match.score = score;
        match.size = size;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.size == 0) return nullptr;
        return std::make_unique<BmpParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const BmpModule bmpModule;
const carve::FormatRegistration bmpModuleRegistration(&bmpModule);

}  // namespace
}  // namespace velmora::engine::formats::image
