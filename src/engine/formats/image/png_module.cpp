// PNG (and APNG) pictures: the 8-byte signature, then chunks of a 4-byte length, a 4-letter type,
// the data and a CRC-32 over type and data, up to IEND. Every chunk's CRC is checked, so a file
// cut by fragmentation breaks at the first foreign chunk and the break offset names that chunk.
// The image data (the zlib stream across the IDAT chunks) is inflated as it arrives and every row
// must begin with a known filter type, so that a foreign cluster inside one long IDAT chunk breaks
// the file where it begins, not only at that chunk's CRC, long after: that is what lets repair find
// the joins of a file in three or four pieces. Files are named from an eXIf chunk or a "Creation
// Time" text chunk.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/checksums.h"
#include "core/inflate.h"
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

// The rows of the image data as the inflater hands them out: each row of each interlace pass
// begins with a filter type of 0 to 4, and nothing follows the last row.
class PngRowCheck {
public:
    // False for a header whose rows cannot be told (the check then stays off).
    bool SetUp(const std::uint8_t* ihdr) {
        const ByteView v(ihdr, 13);
        const std::uint64_t width = v.LoadU32Be(0);
        const std::uint64_t height = v.LoadU32Be(4);
        const std::uint8_t depth = v.LoadU8(8);
        const std::uint8_t colour = v.LoadU8(9);
        const std::uint8_t interlace = v.LoadU8(12);
        if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || !ColourFits(colour, depth) ||
            v.LoadU8(10) != 0 || v.LoadU8(11) != 0 || interlace > 1) {
            return false;
        }
        static constexpr std::uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        const std::uint64_t bits = std::uint64_t{kChannels[colour]} * depth;
        // Adam7: each pass's first column and row, and its steps.
        static constexpr std::uint8_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        count_ = 0;
        for (int p = 0; p < (interlace == 1 ? 7 : 1); ++p) {
            const std::uint64_t x0 = interlace == 1 ? kAdam7[p][0] : 0;
            const std::uint64_t y0 = interlace == 1 ? kAdam7[p][1] : 0;
            const std::uint64_t dx = interlace == 1 ? kAdam7[p][2] : 1;
            const std::uint64_t dy = interlace == 1 ? kAdam7[p][3] : 1;
            if (width <= x0 || height <= y0) continue;  // an empty pass has no rows at all
            const std::uint64_t columns = (width - x0 + dx - 1) / dx;
            passes_[count_++] = {(columns * bits + 7) / 8 + 1, (height - y0 + dy - 1) / dy};
        }
        return count_ > 0;
    }

    void Take(const std::uint8_t* data, std::size_t n) {
        while (n > 0 && !failed_) {
            if (pass_ >= count_) {
                failed_ = true;  // more data than the image holds
                return;
            }
            const Pass& p = passes_[pass_];
            if (inRow_ == 0 && data[0] > 4) {
                failed_ = true;
                return;
            }
            const std::uint64_t take = std::min<std::uint64_t>(n, p.rowBytes - inRow_);
            inRow_ += take;
            data += take;
            n -= static_cast<std::size_t>(take);
            if (inRow_ == p.rowBytes) {
                inRow_ = 0;
                if (++row_ == p.rows) {
                    row_ = 0;
                    ++pass_;
                }
            }
        }
    }

    [[nodiscard]] bool Failed() const { return failed_; }
    [[nodiscard]] bool Complete() const { return pass_ == count_ && inRow_ == 0; }

private:
    struct Pass {
        std::uint64_t rowBytes = 0;  // filter byte included
        std::uint64_t rows = 0;
    };
    std::array<Pass, 7> passes_{};
    std::uint32_t count_ = 0;
    std::uint32_t pass_ = 0;
    std::uint64_t row_ = 0;
    std::uint64_t inRow_ = 0;
    bool failed_ = false;
};

// The zlib stream of the IDAT chunks, inflated only to be checked: its header, its deflate data
// and the rows it makes. Copies are independent (a parser's clone gets its own decoder).
class PngImageDataCheck {
public:
    PngImageDataCheck() = default;
    PngImageDataCheck(const PngImageDataCheck& other)
        : armed_(other.armed_), header_(other.header_), headerBytes_(other.headerBytes_), done_(other.done_) {
        if (other.rows_) {
            rows_ = std::make_unique<PngRowCheck>(*other.rows_);
            if (other.stream_) stream_.emplace(other.stream_->Copy(SinkFor(rows_.get())));
        }
    }
    PngImageDataCheck& operator=(const PngImageDataCheck&) = delete;

    void Arm(const std::uint8_t* ihdr) {
        auto rows = std::make_unique<PngRowCheck>();
        if (!rows->SetUp(ihdr)) return;
        rows_ = std::move(rows);
        stream_.emplace(core::InflateStream::Create(core::kInflateNoLimit, SinkFor(rows_.get())));  // the rows are checked as they pass, never kept
        armed_ = true;
    }

    // Takes IDAT data that begins at file offset `position`; false when it does not inflate to
    // sound rows, with `failedAt` the offset of the slice in which that showed.
    bool Feed(const std::uint8_t* data, std::uint64_t n, std::uint64_t position, std::uint64_t& failedAt) {
        if (!armed_ || done_) return true;
        while (n > 0 && headerBytes_ < 2) {
            header_ = static_cast<std::uint16_t>((header_ << 8) | *data++);
            --n;
            ++position;
            if (++headerBytes_ == 2 && !SoundZlibHeader()) {
                armed_ = false;  // not a stream this check knows: the chunk CRCs alone decide
                return true;
            }
        }
        // Slices end on 512-byte file offsets, so a fault is placed no earlier than the sector,
        // and so no earlier than the cluster, in which the foreign data begins.
        while (n > 0) {
            const std::uint64_t slice = std::min<std::uint64_t>(n, kSlice - position % kSlice);
            const std::uint8_t status = stream_->Feed(data, slice);
            // A stream that ends before its last row was cut short: foreign data decodes to an
            // end of the final block soon enough.
            const bool shortEnd = status == core::kInflateDone && !rows_->Complete();
            if (status == core::kInflateDataError || rows_->Failed() || shortEnd) {
                failedAt = position;
                armed_ = false;
                return false;
            }
            if (status != core::kInflateNeedInput) {
                done_ = true;  // the stream's end (the Adler-32 after it is left to the chunk CRC)
                return true;
            }
            data += slice;
            n -= slice;
            position += slice;
        }
        return true;
    }

private:
    static constexpr std::uint64_t kSlice = 512;

    static core::InflateStream::Sink SinkFor(PngRowCheck* rows) {
        return [rows](const std::uint8_t* data, std::size_t n) { rows->Take(data, n); };
    }

    // Deflate with a window of at most 32 KiB, no preset dictionary, the check bits right.
    [[nodiscard]] bool SoundZlibHeader() const {
        return (header_ >> 8 & 0x0F) == 8 && (header_ >> 12) <= 7 && (header_ & 0x20) == 0 && header_ % 31 == 0;
    }

    bool armed_ = false;
    std::uint16_t header_ = 0;
    std::uint32_t headerBytes_ = 0;
    bool done_ = false;
    std::unique_ptr<PngRowCheck> rows_;
    std::optional<core::InflateStream> stream_;
};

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
                if (idat_) {
                    std::uint64_t failedAt = 0;
                    if (!imageData_.Feed(data + i, n, position_, failedAt)) return Reject(failedAt);
                }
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
                if (std::memcmp(type_, "IHDR", 4) == 0 && captured_.size() == 13) {
                    imageData_.Arm(reinterpret_cast<const std::uint8_t*>(captured_.data()));
                    captured_.clear();
                } else if (captureLimit_ != 0) {
                    NameFromChunk();
                }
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
        idat_ = std::memcmp(type_, "IDAT", 4) == 0;
        if (ihdr) captureLimit_ = 13;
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
    bool idat_ = false;
    PngImageDataCheck imageData_;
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
