// Fujifilm RAF raws: a 108-byte big-endian header points at a JPEG preview, a CFA header and the
// CFA data; the furthest of the three ends the file. The preview must start as a JPEG, and its
// EXIF segment names the file.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/image/tiff_structure.h"
#include "engine/formats/misc/sized_parser.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats::raw {
namespace {

using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kHeaderSize = 108;
constexpr std::uint64_t kMaxRafSize = 1ull << 29;
constexpr std::uint64_t kMaxPreviewCapture = 65536;
constexpr int kMaxSegments = 16;
constexpr std::string_view kMagic = "FUJIFILMCCD-RAW ";

struct RafLayout {
    std::uint64_t end = 0;
    std::uint64_t previewOffset = 0;
    std::uint64_t previewLength = 0;
    // The preview, the CFA header and the CFA data, [start, end) each; 0, 0 for one not there.
    std::uint64_t parts[3][2] = {};
};

// A JPEG found a little shorter or longer than the preview the header names (a length rounded up
// by the camera) is still the preview.
constexpr std::uint64_t kPreviewSlack = 4096;

bool AsciiDigits(const ByteView v, std::uint64_t at) {
    for (std::uint64_t k = 0; k < 4; ++k) {
        const std::uint8_t c = v.LoadU8(at + k);
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The 108-byte header; false when it is not a RAF header.
bool CheckRafHeader(const std::uint8_t* bytes, std::uint64_t length, RafLayout& layout) {
    const ByteView v(bytes, length);
    if (length < kHeaderSize || !v.Matches(0, kMagic) || !AsciiDigits(v, 16) || !AsciiDigits(v, 60)) return false;
    // Camera model: printable text of 1..32 bytes, NULs after it.
    std::uint64_t model = 28;
    while (model < 60 && v.LoadU8(model) >= 0x20 && v.LoadU8(model) <= 0x7E) ++model;
    if (model == 28) return false;
    for (std::uint64_t k = model; k < 60; ++k) {
        if (v.LoadU8(k) != 0) return false;
    }
    layout = RafLayout{};
    layout.end = kHeaderSize;
    for (std::uint64_t part = 0; part < 3; ++part) {
        const std::uint64_t at = 84 + 8 * part;
        const std::uint64_t offset = v.LoadU32Be(at);
        const std::uint64_t size = v.LoadU32Be(at + 4);
        if (offset == 0) {
            if (size != 0) return false;
            continue;
        }
        if (offset < kHeaderSize || size == 0 || offset + size > kMaxRafSize) return false;
        layout.end = std::max(layout.end, offset + size);
        layout.parts[part][0] = offset;
        layout.parts[part][1] = offset + size;
    }
    layout.previewOffset = v.LoadU32Be(84);
    layout.previewLength = v.LoadU32Be(88);
    return v.LoadU32Be(100) != 0 && layout.previewLength != 0;
}

// The date name of the EXIF segment of a JPEG's first bytes; empty when it has none.
std::wstring PreviewName(const ByteView jpeg) {
    std::uint64_t p = 2;
    for (int segment = 0; segment < kMaxSegments && jpeg.Fits(p, 4); ++segment) {
        if (jpeg.LoadU8(p) != 0xFF) break;
        const std::uint8_t marker = jpeg.LoadU8(p + 1);
        const std::uint64_t size = jpeg.LoadU16Be(p + 2);
        if (marker == 0xDA || size < 2) break;
        if (marker == 0xE1 && size >= 8 && jpeg.Fits(p + 2, size) &&
            jpeg.Matches(p + 4, std::string_view("Exif\0\0", 6))) {
            return image::ExifDateName(jpeg.data + p + 4 + 6, size - 8);
        }
        p += 2 + size;
    }
    return {};
}

class RafParser final : public misc::SizedParser {
public:
    RafParser(std::uint64_t knownSize, std::uint64_t previewOffset, std::uint64_t captureSize)
        : SizedParser(knownSize) {
        preview_.Arm(previewOffset, captureSize);
    }

    void Describe(carve::HeaderMatch& match) override {
        if (match.name.empty()) match.name = title_;
    }

protected:
    bool OnBytes(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count) override {
        if (preview_.IsComplete()) return true;
        preview_.Append(fileOffset, data, count);
        if (!preview_.IsComplete()) return true;
        const ByteView jpeg(preview_.Bytes().data(), preview_.Bytes().size());
        if (!jpeg.Matches(0, "\xFF\xD8\xFF")) return false;
        title_ = PreviewName(jpeg);
        return true;
    }

    bool Validate() override { return preview_.IsComplete(); }

private:
    WindowCapture preview_;
    std::wstring title_;
};

// Checks the header a second time as it is fed, then hands the candidate to a RafParser.
class RafCandidateParser final : public carve::IFormatParser {
public:
    explicit RafCandidateParser(std::uint64_t knownSize) : knownSize_(knownSize) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        fed_ += count;
        if (parser_) return parser_->Feed(data, count, fileLength);
        const std::uint64_t take = std::min<std::uint64_t>(count, kHeaderSize - head_.size());
        head_.insert(head_.end(), data, data + take);
        if (head_.size() < kHeaderSize) return kMore;
        RafLayout layout;
        if (!CheckRafHeader(head_.data(), head_.size(), layout) || layout.end != knownSize_) return kReject;
        layout_ = layout;
        parser_ = std::make_unique<RafParser>(knownSize_, layout.previewOffset,
                                              std::min(layout.previewLength, kMaxPreviewCapture));
        const std::uint8_t answer = parser_->Feed(head_.data(), head_.size(), fileLength);
        if (answer != kMore || take == count) return answer;
        return parser_->Feed(data + take, count - take, fileLength);
    }

    void Describe(carve::HeaderMatch& match) override {
        if (parser_) parser_->Describe(match);
    }

    // Past the header, every byte is counted out: the part the header names that holds what was
    // fed, or the gap up to the next part.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (!parser_ || fed_ >= knownSize_) return {};
        std::uint64_t from = kHeaderSize;
        std::uint64_t until = knownSize_;
        for (const auto& part : layout_.parts) {
            if (part[1] == 0) continue;
            if (fed_ >= part[0] && fed_ < part[1]) return {part[0], part[1]};
            if (part[1] <= fed_) from = std::max(from, part[1]);
            if (part[0] > fed_) until = std::min(until, part[0]);
        }
        return {std::min(from, fed_), until};
    }
    // The preview is exactly one JPEG; the CFA header and data are the sensor's.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory) const override {
        const auto& preview = layout_.parts[0];
        const std::uint64_t end = offset + length;
        if (preview[1] != 0 && offset == preview[0] && end <= preview[1] + kPreviewSlack &&
            end + kPreviewSlack >= preview[1]) {
            return carve::Holding::yes;
        }
        for (std::uint64_t part = 1; part < 3; ++part) {
            if (offset >= layout_.parts[part][0] && offset < layout_.parts[part][1]) return carve::Holding::no;
        }
        return carve::Holding::maybe;
    }

private:
    std::uint64_t knownSize_;
    std::uint64_t fed_ = 0;
    RafLayout layout_;
    std::vector<std::uint8_t> head_;
    std::unique_ptr<RafParser> parser_;
};

class RafModule final : public carve::IFormatModule {
public:
    RafModule() {
        d_.name = "raf";
        d_.category = carve::FormatCategory::camera_raw;
        d_.key = "formats.raf";
        d_.extensions = {"raf"};
        d_.signatures = {{0, std::vector<std::uint8_t>(kMagic.begin(), kMagic.end())}};
        d_.headerWindow = 512;
        d_.minSize = 65536;
        d_.maxSize = kMaxRafSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        RafLayout layout;
        if (!CheckRafHeader(data, length, layout)) return false;
        match.score = 95;
        match.size = layout.end;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        return std::make_unique<RafCandidateParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const RafModule rafModule;
const carve::FormatRegistration rafModuleRegistration(&rafModule);

}  // namespace
}  // namespace velmora::engine::formats::raw
