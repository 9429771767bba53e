// PNG (and APNG) pictures: the 8-byte signature, then chunks of a 4-byte length, a 4-letter type,
// the data and a CRC-32 over type and data, up to IEND. Every chunk's CRC is checked, so a file
// cut by fragmentation breaks at the first foreign chunk and the break offset names that chunk.
// Files are named from an eXIf chunk or a "Creation Time" text chunk.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/image/tiff_structure.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr std::uint64_t kExifCapture = 65536;
constexpr std::uint64_t kTextCapture = 1024;
constexpr std::uint64_t kNone = ~std::uint64_t{0};

bool IsAsciiLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool ColourFits(std::uint8_t colourType, std::uint8_t depth) {
    switch (colourType) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        default: return false;
    }
}

// A "Creation Time" tEXt or iTXt chunk's date as an IMG_ name.
std::wstring TextChunkName(const std::uint8_t* type, const std::string& data) {
    static constexpr char kKeyword[] = "Creation Time";  // and its NUL: 14 bytes
    if (data.size() < 14 || std::memcmp(data.data(), kKeyword, 14) != 0) return {};
    std::size_t text = 14;
    if (std::memcmp(type, "iTXt", 4) == 0) {
        if (data.size() <= 15 || data[14] != 0) return {};  // compressed text is not read
        text = 16;  // after the compression flag and method
        for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
            const std::size_t nul = data.find('\0', text);
            if (nul == std::string::npos) return {};
            text = nul + 1;
        }
    }
    return DateTextToImgName(data.data() + text, data.size() - text);
}

class PngParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        std::uint64_t i = 0;
        while (i < count) {
            if (position_ < 8) {
                if (data[i] != kSignature[position_]) return Reject(position_);
                ++position_;
                ++i;
                continue;
            }
            if (phase_ == 0) {
                if (buffered_ == 0) chunkStart_ = position_;
                buffer_[buffered_++] = data[i++];
                ++position_;
                if (buffered_ == 8 && !BeginChunk()) return Reject(chunkStart_);
            } else if (phase_ == 1) {
                const std::uint64_t n = std::min<std::uint64_t>(count - i, remaining_);
                crc_ = core::Crc32(data + i, n, crc_);
                if (captured_.size() < captureLimit_) {
                    const std::uint64_t keep = std::min<std::uint64_t>(n, captureLimit_ - captured_.size());
                    captured_.append(reinterpret_cast<const char*>(data + i), keep);
                }
                remaining_ -= static_cast<std::uint32_t>(n);
                position_ += n;
                i += n;
                if (remaining_ == 0) phase_ = 2;
            } else {
                buffer_[buffered_++] = data[i++];
                ++position_;
                if (buffered_ < 4) continue;
                if (ByteView(buffer_, 4).LoadU32Be(0) != crc_) return Reject(chunkStart_);
                if (captureLimit_ != 0) NameFromChunk();
                if (std::memcmp(type_, "IEND", 4) == 0) {
                    *fileLength = position_;
                    return kComplete;
                }
                phase_ = 0;
                buffered_ = 0;
            }
        }
        return kMore;
    }

    std::uint64_t BreakOffset() const override { return breakOffset_; }
    std::unique_ptr<carve::IFormatParser> Clone() const override { return std::make_unique<PngParser>(*this); }

    void Describe(carve::HeaderMatch& match) override {
        if (!match.name.empty()) return;
        match.name = !exifName_.empty() ? exifName_ : textName_;
    }

private:
    std::uint8_t Reject(std::uint64_t at) {
        if (breakOffset_ == kNone) breakOffset_ = at;
        return kReject;
    }

    bool BeginChunk() {
        const ByteView header(buffer_, 8);
        const std::uint32_t length = header.LoadU32Be(0);
        std::memcpy(type_, buffer_ + 4, 4);
        if (length > kMaxChunkLength) return false;
        for (const std::uint8_t c : type_) {
            if (!IsAsciiLetter(c)) return false;
        }
        const bool ihdr = std::memcmp(type_, "IHDR", 4) == 0;
        if (expectIhdr_ && (!ihdr || length != 13)) return false;
        if (std::memcmp(type_, "IEND", 4) == 0 && length != 0) return false;
        expectIhdr_ = false;
        crc_ = core::Crc32(type_, 4, 0);
        captureLimit_ = 0;
        if (std::memcmp(type_, "eXIf", 4) == 0 && exifName_.empty()) captureLimit_ = kExifCapture;
        if ((std::memcmp(type_, "tEXt", 4) == 0 || std::memcmp(type_, "iTXt", 4) == 0) && textName_.empty()) {
            captureLimit_ = kTextCapture;
        }
        captured_.clear();
        remaining_ = length;
        buffered_ = 0;
        phase_ = length == 0 ? 2 : 1;
        return true;
    }

    void NameFromChunk() {
        if (std::memcmp(type_, "eXIf", 4) == 0) {
            std::size_t skip = 0;
            if (captured_.size() >= 7 && std::memcmp(captured_.data(), "Exif\0\0", 6) == 0) skip = 6;
            exifName_ = ExifDateName(reinterpret_cast<const std::uint8_t*>(captured_.data()) + skip,
                                     captured_.size() - skip);
        } else if (textName_.empty()) {
            textName_ = TextChunkName(type_, captured_);
        }
        captured_.clear();
    }

    std::uint8_t phase_ = 0;  // 0 chunk header, 1 chunk data, 2 chunk CRC
    std::uint64_t position_ = 0;
    std::uint8_t buffer_[8] = {};
    std::uint32_t buffered_ = 0;
    std::uint8_t type_[4] = {};
    std::uint32_t remaining_ = 0;
    std::uint32_t crc_ = 0;
    bool expectIhdr_ = true;
    std::uint64_t captureLimit_ = 0;
    std::string captured_;
    std::wstring exifName_;
    std::wstring textName_;
    std::uint64_t chunkStart_ = 8;
    std::uint64_t breakOffset_ = kNone;
};

class PngModule final : public carve::IFormatModule {
public:
    PngModule() {
        d_.name = "png";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.png";
        d_.extensions = {"png", "apng"};
        d_.signatures = {{0, {kSignature, kSignature + 8}}};
        d_.headerWindow = 64;
        d_.minSize = 67;
        d_.maxSize = 1ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 33 || std::memcmp(data, kSignature, 8) != 0) return false;
        if (v.LoadU32Be(8) != 13 || !v.Matches(12, "IHDR")) return false;
        const std::uint32_t width = v.LoadU32Be(16);
        const std::uint32_t height = v.LoadU32Be(20);
        if (width == 0 || height == 0 || (width & 0x80000000u) != 0 || (height & 0x80000000u) != 0) return false;
        if (!ColourFits(v.LoadU8(25), v.LoadU8(24))) return false;
        if (v.LoadU8(26) != 0 || v.LoadU8(27) != 0 || v.LoadU8(28) > 1) return false;
        if (v.LoadU32Be(29) != core::Crc32(data + 12, 17, 0)) return false;
        if (length >= 41) {
            if ((v.LoadU32Be(33) & 0x80000000u) != 0) return false;
            for (std::uint64_t i = 37; i < 41; ++i) {
                if (!IsAsciiLetter(data[i])) return false;
            }
        }
        match.score = 95;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<PngParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const PngModule pngModule;
const carve::FormatRegistration pngModuleRegistration(&pngModule);

}  // namespace
}  // namespace velmora::engine::formats::image
