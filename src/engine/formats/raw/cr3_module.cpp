// Canon CR3 raws and CRM movies: ISO base media files of brand "crx ". The file is complete once
// its `moov` and its media data were seen; the name comes from the EXIF structures (CMT2, CMT1)
// in Canon's metadata box inside `moov`. The tracks' sample tables place each sample of the media
// data (the full-size JPEG, the raw data, the timed metadata) and the preview's uuid box frames
// its JPEG: a file found exactly there is the raw's own.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/image/bmff_parser.h"
#include "engine/formats/image/tiff_structure.h"
#include "engine/formats/media/movie_samples.h"

namespace velmora::engine::formats::raw {
namespace {

using image::BoxHeader;
using image::FourCc;

constexpr std::uint64_t kMaxCr3Size = 1ull << 36;
constexpr std::uint64_t kMoovCapture = 4 * 1024 * 1024;
constexpr std::uint32_t kMaxChildren = 4096;
constexpr std::uint32_t kCr3TopBoxes[] = {FourCc("free"), FourCc("mdat"), FourCc("moov"),
                                          FourCc("skip"), FourCc("uuid"), FourCc("wide")};
constexpr std::uint8_t kCanonMetadataUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                                 0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
constexpr std::uint8_t kPreviewUuid[16] = {0xEA, 0xF4, 0x2B, 0x5E, 0x1C, 0x98, 0x4B, 0x88,
                                           0xB9, 0xFB, 0xB7, 0xDC, 0x40, 0x6E, 0x4D, 0x16};
// The preview's uuid box: its user type, 8 bytes, then the PRVW box with a few fields before the
// JPEG's size and the JPEG. Enough of it is kept to find where the JPEG starts.
constexpr std::uint64_t kPreviewCapture = 64;

// Calls `visit(type, payload)` for each child box of `region`, at most 4096; stops at the first
// invalid header or a size past the region, or when `visit` returns false.
template <typename Visit>
void ForEachChild(ByteView region, Visit visit) {
    for (std::uint32_t n = 0; n < kMaxChildren && region.length >= 8; ++n) {
        BoxHeader h;
        if (!image::ReadBoxHeader(region.data, region.length, h)) return;
        const std::uint64_t size = h.size == 0 ? region.length : h.size;
        if (size > region.length) return;
        if (!visit(h.type, region.Sub(h.headerSize, size - h.headerSize))) return;
        region = region.Sub(size, region.length);
    }
}

class Cr3Parser final : public image::BmffParser {
public:
    explicit Cr3Parser(std::uint64_t maxSize) : BmffParser(maxSize) {}

protected:
    bool IsKnownTopBox(std::uint32_t type) const override {
        return std::find(std::begin(kCr3TopBoxes), std::end(kCr3TopBoxes), type) != std::end(kCr3TopBoxes);
    }
    std::uint64_t CaptureLimit(std::uint32_t type, std::uint64_t) const override {
        if (type == FourCc("uuid")) return kPreviewCapture;
        return type == FourCc("moov") ? kMoovCapture : 0;
    }

    void OnBox(std::uint32_t type, std::uint64_t start, std::uint64_t size,
               const std::vector<std::uint8_t>& payload) override {
        if (type == FourCc("mdat")) mediaDataSeen_ = true;
        if (type == FourCc("uuid")) FindPreview(start, size, ByteView(payload.data(), payload.size()));
        if (type != FourCc("moov") || movieRead_) return;
        movieRead_ = true;
        samples_.AddMovieTracks(ByteView(payload.data(), payload.size()));
        ForEachChild(ByteView(payload.data(), payload.size()), [&](std::uint32_t child, ByteView body) {
            if (child != FourCc("uuid") || body.length <= 15 ||
                !std::equal(std::begin(kCanonMetadataUuid), std::end(kCanonMetadataUuid), body.data)) {
                return true;
            }
            ReadCanonMetadata(body.Sub(16, body.length));
            return false;
        });
    }

public:
    // Exactly a sample of a track, or the preview its box frames: the raw's own. Another picture
    // may lie inside one (a JPEG sample's own thumbnail); nothing else does.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override {
        if (samples_.IsSample(offset, length)) return carve::Holding::yes;
        if (previewLength_ != 0 && offset == previewAt_ && length == previewLength_) return carve::Holding::yes;
        return category == carve::FormatCategory::image ? carve::Holding::maybe : carve::Holding::no;
    }

protected:
    bool IsComplete(std::uint64_t) const override { return movieRead_ && mediaDataSeen_; }
    std::uint64_t OpenEndedBoxEnd(std::uint64_t, std::uint64_t) const override { return 0; }
    void OnItemData(std::uint64_t, const std::vector<std::uint8_t>&) override {}

    void FillDescription(carve::HeaderMatch& match) override {
        if (match.name.empty()) match.name = title_;
        if (movie_ && match.extension.empty()) match.extension = "crm";
    }

private:
    // The preview's uuid box: the PRVW box after the user type and 8 bytes, whose JPEG runs to its
    // end and follows a 32-bit field giving that JPEG's size.
    void FindPreview(std::uint64_t start, std::uint64_t size, ByteView payload) {
        if (previewLength_ != 0 || payload.length < 32 ||
            !std::equal(std::begin(kPreviewUuid), std::end(kPreviewUuid), payload.data)) {
            return;
        }
        BoxHeader h;
        if (!image::ReadBoxHeader(payload.data + 24, payload.length - 24, h) || h.type != FourCc("PRVW")) return;
        // The payload starts 8 bytes into the box: a 64-bit size would not leave the layout above.
        const std::uint64_t boxStart = start + 8 + 24;
        if (h.headerSize != 8 || h.size < 12 || h.size > size - 32) return;
        const std::uint64_t end = boxStart + h.size;
        for (std::uint64_t at = 24 + 8; at + 4 <= payload.length; ++at) {
            const std::uint64_t jpeg = start + 8 + at + 4;
            if (jpeg < end && payload.LoadU32Be(at) == end - jpeg) {
                previewAt_ = jpeg;
                previewLength_ = end - jpeg;
                return;
            }
        }
    }

    void ReadCanonMetadata(ByteView boxes) {
        std::wstring fromIfd0;
        ForEachChild(boxes, [&](std::uint32_t child, ByteView body) {
            if (child == FourCc("CNCV") && body.length >= 8 && body.Matches(0, "CanonCRM")) movie_ = true;
            if (child == FourCc("CMT2") && title_.empty()) title_ = image::ExifDateName(body.data, body.length);
            if (child == FourCc("CMT1") && fromIfd0.empty()) fromIfd0 = image::ExifDateName(body.data, body.length);
            return true;
        });
        if (title_.empty()) title_ = fromIfd0;
    }

    bool movieRead_ = false;
    bool mediaDataSeen_ = false;
    bool movie_ = false;
    std::uint64_t previewAt_ = 0;
    std::uint64_t previewLength_ = 0;
    media::MovieSamples samples_;
    std::wstring title_;
};

class Cr3Module final : public carve::IFormatModule {
public:
    Cr3Module() {
        d_.name = "cr3";
        d_.category = carve::FormatCategory::camera_raw;
        d_.key = "formats.cr3";
        d_.extensions = {"cr3", "crm"};
        d_.signatures = {{4, {'f', 't', 'y', 'p', 'c', 'r', 'x', ' '}}};
        d_.headerWindow = 4096;
        d_.minSize = 65536;
        d_.maxSize = kMaxCr3Size;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        image::FtypInfo ftyp;
        if (!image::ParseFtyp(data, length, ftyp) || ftyp.major != FourCc("crx ")) return false;
        std::uint8_t score = 85;
        if (ftyp.size <= length && length - ftyp.size >= 8) {
            BoxHeader h;
            if (!image::ReadBoxHeader(data + ftyp.size, length - ftyp.size, h)) return false;
            if (h.type == FourCc("moov")) {
                if (h.size >= 32) score = 92;
            } else if (h.type != FourCc("free") && h.type != FourCc("mdat") && h.type != FourCc("skip") &&
                       h.type != FourCc("uuid") && h.type != FourCc("wide")) {
                return false;
            }
        }
        match.score = score;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<Cr3Parser>(d_.maxSize);
    }

private:
    carve::FormatDescriptor d_;
};

const Cr3Module cr3Module;
const carve::FormatRegistration cr3ModuleRegistration(&cr3Module);

}  // namespace
}  // namespace velmora::engine::formats::raw
