// Photoshop documents (PSD, version 1, and the large-document PSB, version 2): five sections in
// order (header, colour mode data, image resources, layer and mask information, image data).
// Raw and RLE image data give the exact end; ZIP image data has no length of its own and ends at
// the zero tail. The EXIF or XMP resource names the file. The layer section is passed over as the
// document's samples, its start kept to read the layer records from: their channels' image data,
// pixels, holds no file, so one found there was written over the document even where the image
// data's row counts behind vouch for the section.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/coded_stretches.h"
#include "engine/formats/image/tiff_structure.h"
#include "engine/formats/image/zero_tail_tracker.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxPsdSize = 0x1000000000ull;  // 64 GiB
constexpr std::uint64_t kHeaderAndColourLength = 30;
constexpr std::uint64_t kMaxReadResources = 4 * 1024 * 1024;
constexpr int kMaxResourceBlocks = 4096;
constexpr std::uint64_t kPackBitsSlack = 2;
constexpr std::uint64_t kMaxLayerRecordBytes = 1024 * 1024;  // of the layer section kept to read its records
constexpr std::uint64_t kMaxLayers = 8000;
constexpr std::uint16_t kResourceExif = 0x0422;
constexpr std::uint16_t kResourceXmp = 0x0424;

bool IsResourceSignature(const ByteView v, std::uint64_t at) { return v.Matches(at, "8BIM") || v.Matches(at, "MeSa"); }

// The file header and the colour-mode data length (30 bytes, big-endian).
bool PassesHeaderRules(const ByteView v) {
    if (!v.Matches(0, "8BPS")) return false;
    const std::uint16_t version = v.LoadU16Be(4);
    if (version != 1 && version != 2) return false;
    for (std::uint64_t i = 6; i < 12; ++i) {
        if (v.LoadU8(i) != 0) return false;
    }
    const std::uint32_t maxSide = version == 1 ? 30000 : 300000;
    const std::uint16_t channels = v.LoadU16Be(12);
    const std::uint32_t height = v.LoadU32Be(14);
    const std::uint32_t width = v.LoadU32Be(18);
    const std::uint16_t depth = v.LoadU16Be(22);
    const std::uint16_t mode = v.LoadU16Be(24);
    const std::uint32_t colourLength = v.LoadU32Be(26);
    if (channels < 1 || channels > 56 || height < 1 || height > maxSide || width < 1 || width > maxSide) return false;
    if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return false;
    switch (mode) {
        case 2: return colourLength == 768;        // indexed: a 256-entry palette
        case 8: return colourLength <= 65536;      // duotone: opaque duotone data
        case 0: case 1: case 3: case 4: case 7: case 9: return colourLength == 0;
        default: return false;
    }
}

// The first date name found after one of the XMP keys, trying every occurrence in order.
std::wstring XmpDateName(std::string_view xmp) {
    for (const std::string_view key : {"xmp:CreateDate", "exif:DateTimeOriginal", "photoshop:DateCreated"}) {
        for (std::size_t at = xmp.find(key); at != std::string_view::npos; at = xmp.find(key, at + 1)) {
            std::size_t p = at + key.size();
            while (p < xmp.size() && std::string_view(" \"'=>").find(xmp[p]) != std::string_view::npos) ++p;
            std::wstring name = DateTextToImgName(xmp.data() + p, xmp.size() - p);
            if (!name.empty()) return name;
        }
    }
    return {};
}

class PsdParser final : public carve::IFormatParser {
public:
    PsdParser() { Gather(kHeaderAndColourLength, Phase::header); }

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        if (completedLength_ != 0) {
            *fileLength = completedLength_;
            return kComplete;
        }
        std::uint64_t i = 0;
        while (i < count) {
            if (phase_ == Phase::zipData) return ScanZip(data + i, count - i, fileLength);
            std::uint8_t answer = kMore;
            if (toSkip_ != 0) {
                const std::uint64_t n = std::min(toSkip_, count - i);
                if (phase_ == Phase::layerData) KeepLayerStart(data + i, n);
                toSkip_ -= n;
                position_ += n;
                i += n;
                if (toSkip_ == 0) answer = Next();
            } else {
                const std::uint64_t n = std::min(toGather_ - gathered_.size(), count - i);
                gathered_.insert(gathered_.end(), data + i, data + i + n);
                position_ += n;
                i += n;
                if (gathered_.size() == toGather_) answer = Next();
            }
            if (answer == kReject) failed_ = true;
            if (answer == kComplete) *fileLength = completedLength_;
            if (answer != kMore) return answer;
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        if (failed_ || phase_ != Phase::zipData) return 0;
        const std::uint64_t length = std::min(fed, tracker_.lastNonZeroEnd);
        if (length <= imageDataStart_) return 0;
        Describe(match);
        return length;
    }

    // The ZIP data is ended only by a zero block: another file's header means the data stopped.
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override {
        return completedLength_ == 0 && phase_ != Phase::zipData;
    }
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return completedLength_; }

    void Describe(carve::HeaderMatch& match) override {
        if (psb_) match.extension = "psb";
        if (match.name.empty()) match.name = exifName_.empty() ? xmpName_ : exifName_;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return phase_ == Phase::zipData ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

    // A section passed over by its stated length (colour data, resources too large to read, the
    // layer and mask section, raw or RLE image data) is unchecked until it ends.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (toSkip_ == 0 || failed_) return {};
        return {skipFrom_, position_ + toSkip_, true, false, phase_ == Phase::layerData};
    }
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    // The image data and the layers' channels are pixels, the colour data a palette; the resources
    // (a thumbnail) and the rest of the layer section (a placed file of a smart object) may hold
    // files.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        if (imageDataStart_ != 0 && offset >= imageDataStart_) return carve::Holding::no;
        if (offset < kHeaderAndColourLength + colourLength_) return carve::Holding::no;
        if (channelData_.Contains(offset)) return carve::Holding::no;
        return carve::Holding::maybe;
    }

private:
    enum class Phase : std::uint8_t {
        header,
        colourData,
        resourcesLength,
        resources,
        layerLength,
        layerData,
        compression,
        rleRowCounts,
        imageData,
        zipData,
    };

    void Gather(std::uint64_t bytes, Phase phase) {
        gathered_.clear();
        toGather_ = bytes;
        phase_ = phase;
    }
    // A skip of 0 bytes still passes through Next, so every phase ends the same way.
    void Skip(std::uint64_t bytes, Phase phase) {
        gathered_.clear();
        toGather_ = 0;
        toSkip_ = bytes;
        skipFrom_ = position_;
        phase_ = phase;
    }

    // The gather or skip of the current phase is done.
    std::uint8_t Next() {
        const ByteView v(gathered_.data(), gathered_.size());
        switch (phase_) {
            case Phase::header: return OnHeader(v);
            case Phase::colourData: Gather(4, Phase::resourcesLength); return kMore;
            case Phase::resourcesLength: return OnResourcesLength(v.LoadU32Be(0));
            case Phase::resources:
                // Resource blocks that follow each other to the section's end, each with its
                // signature, are the document's own, and so is all before them.
                if (ReadResources(v)) vouched_ = position_;
                if (failed_) return kReject;
                Gather(psb_ ? 8 : 4, Phase::layerLength);
                return kMore;
            case Phase::layerLength: {
                const std::uint64_t length = psb_ ? v.LoadU64Be(0) : v.LoadU32Be(0);
                if (length > maxSize_) return kReject;
                return SkipOrNext(length, Phase::layerData);
            }
            case Phase::layerData:
                ReadLayerRecords();
                Gather(2, Phase::compression);
                return kMore;
            case Phase::compression: return OnCompression(v.LoadU16Be(0));
            case Phase::rleRowCounts: return OnRowCount(psb_ ? v.LoadU32Be(0) : v.LoadU16Be(0));
            case Phase::imageData:
                if (position_ > maxSize_) return kReject;
                completedLength_ = position_;
                return kComplete;
            case Phase::zipData: break;
        }
        return kReject;
    }

    // The start of the layer section as it passes, for its records.
    void KeepLayerStart(const std::uint8_t* data, std::uint64_t count) {
        if (layerStart_.size() >= kMaxLayerRecordBytes) return;
        const std::uint64_t take = std::min<std::uint64_t>(count, kMaxLayerRecordBytes - layerStart_.size());
        layerStart_.insert(layerStart_.end(), data, data + take);
    }

    // The layer info at the section's start: its records name each layer's channels and their
    // lengths, and the channels' image data follows the last record in that order. Records that do
    // not read as such, or run past what was kept, name nothing.
    void ReadLayerRecords() {
        std::vector<std::uint8_t> kept;
        kept.swap(layerStart_);
        const ByteView v(kept.data(), kept.size());
        const std::uint64_t lengthSize = psb_ ? 8 : 4;
        const std::uint64_t infoLength = psb_ ? v.LoadU64Be(0) : v.LoadU32Be(0);
        if (!v.Fits(0, lengthSize + 2) || infoLength < 2) return;
        const auto signedCount = static_cast<std::int16_t>(v.LoadU16Be(lengthSize));
        const std::uint64_t layers = static_cast<std::uint64_t>(signedCount < 0 ? -signedCount : signedCount);
        if (layers > kMaxLayers) return;
        std::uint64_t at = lengthSize + 2;
        std::uint64_t channelBytes = 0;
        for (std::uint64_t layer = 0; layer < layers; ++layer) {
            const std::uint64_t channels = v.LoadU16Be(at + 16);
            if (!v.Fits(at, 18) || channels > 56) return;
            at += 18;
            for (std::uint64_t c = 0; c < channels; ++c) {
                if (!v.Fits(at, 2 + lengthSize)) return;
                channelBytes += psb_ ? v.LoadU64Be(at + 2) : v.LoadU32Be(at + 2);
                at += 2 + lengthSize;
            }
            if (!v.Fits(at, 16) || !v.Matches(at, "8BIM")) return;
            at += 16 + std::uint64_t{v.LoadU32Be(at + 12)};
            if (at > v.length) return;
        }
        // The section's own length comes first; the layer info's follows it.
        const std::uint64_t from = skipFrom_ + at;
        if (channelBytes > infoLength || at - lengthSize > infoLength - channelBytes) return;
        channelData_.Note(from, from + channelBytes);
    }

    // Skips `bytes` and ends `phase` once they are passed (at once for none).
    std::uint8_t SkipOrNext(std::uint64_t bytes, Phase phase) {
        Skip(bytes, phase);
        return bytes == 0 ? Next() : kMore;
    }

    std::uint8_t OnHeader(const ByteView v) {
        if (!PassesHeaderRules(v)) return kReject;
        psb_ = v.LoadU16Be(4) == 2;
        maxSize_ = std::min<std::uint64_t>(maxSize_, psb_ ? std::uint64_t{1} << 36 : std::uint64_t{1} << 32);
        channels_ = v.LoadU16Be(12);
        height_ = v.LoadU32Be(14);
        const std::uint64_t width = v.LoadU32Be(18);
        const std::uint64_t depth = v.LoadU16Be(22);
        const std::uint64_t rowBytes = (depth * width + 7) / 8;
        // PackBits needs one header per 128 bytes at worst; ImageMagick's encoder spends a few
        // bytes more on a row of noisy data (3 on 640 or 1,024 bytes of noise), and its files are
        // kept: a header's worth more per 128 bytes, and some slack.
        worstRleRow_ = rowBytes + 2 * ((rowBytes + 127) / 128) + kPackBitsSlack;
        leastRleRow_ = 2 * ((rowBytes + 127) / 128);
        rawImageSize_ = rowBytes * height_ * channels_;
        colourLength_ = v.LoadU32Be(26);
        return SkipOrNext(colourLength_, Phase::colourData);
    }

    std::uint8_t OnResourcesLength(std::uint64_t length) {
        if (length > maxSize_) return kReject;
        if (length > kMaxReadResources) return SkipOrNext(length, Phase::resources);
        if (length == 0) {
            Gather(psb_ ? 8 : 4, Phase::layerLength);
            return kMore;
        }
        Gather(length, Phase::resources);
        return kMore;
    }

    // The image resources section, when it was gathered; a skipped one reads as empty. True when
    // its blocks fill it exactly.
    bool ReadResources(const ByteView v) {
        if (v.length >= 4 && !IsResourceSignature(v, 0)) {
            failed_ = true;
            return false;
        }
        std::uint64_t p = 0;
        for (int block = 0; block < kMaxResourceBlocks && v.Fits(p, 12); ++block) {
            if (!IsResourceSignature(v, p)) return false;
            const std::uint16_t id = v.LoadU16Be(p + 4);
            const std::uint64_t nameTotal = (1 + std::uint64_t{v.LoadU8(p + 6)} + 1) & ~std::uint64_t{1};
            const std::uint64_t sizeAt = p + 6 + nameTotal;
            if (!v.Fits(sizeAt, 4)) return false;
            const std::uint64_t size = v.LoadU32Be(sizeAt);
            const ByteView payload = v.Sub(sizeAt + 4, size);
            if (id == kResourceExif && exifName_.empty()) exifName_ = ExifDateName(payload.data, payload.length);
            if (id == kResourceXmp && xmpName_.empty()) {
                xmpName_ = XmpDateName({reinterpret_cast<const char*>(payload.data), payload.length});
            }
            if (payload.length < size) return false;  // the block ran past the section
            p = sizeAt + 4 + ((size + 1) & ~std::uint64_t{1});
        }
        return p == v.length && v.length != 0;
    }

    std::uint8_t OnCompression(std::uint16_t compression) {
        imageDataStart_ = position_;
        switch (compression) {
            case 0:
                if (position_ + rawImageSize_ > maxSize_) return kReject;
                return SkipOrNext(rawImageSize_, Phase::imageData);
            case 1:
                rleRowsLeft_ = std::uint64_t{channels_} * height_;
                Gather(psb_ ? 4 : 2, Phase::rleRowCounts);
                return kMore;
            case 2:
            case 3:
                tracker_.minStart = position_;
                gathered_.clear();
                phase_ = Phase::zipData;
                return kMore;
            default: return kReject;
        }
    }

    std::uint8_t OnRowCount(std::uint64_t rowBytes) {
        if (rowBytes > worstRleRow_) return kReject;
        // PackBits spends at least two bytes per 128 of a row: a count below that (zeros of a
        // freed cluster) is no row of this document, though some writers are let through with it.
        if (rowBytes < leastRleRow_) rowsSane_ = false;
        rleBytes_ += rowBytes;
        if (--rleRowsLeft_ != 0) {
            Gather(psb_ ? 4 : 2, Phase::rleRowCounts);
            return kMore;
        }
        // Every row's count fits the row where the layer section said the image data begins: that
        // section (placed files of smart objects included) was the document's own.
        if (rowsSane_) vouched_ = position_;
        if (position_ + rleBytes_ > maxSize_) return kReject;
        return SkipOrNext(rleBytes_, Phase::imageData);
    }

    std::uint8_t ScanZip(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
        const bool found = tracker_.Scan(position_, data, count);
        position_ += count;
        if (found) {
            if (tracker_.lastNonZeroEnd <= imageDataStart_) {
                failed_ = true;
                return kReject;
            }
            completedLength_ = tracker_.lastNonZeroEnd;
            *fileLength = completedLength_;
            return kComplete;
        }
        if (position_ > maxSize_) {
            failed_ = true;
            return kReject;
        }
        return kMore;
    }

    std::uint64_t maxSize_ = kMaxPsdSize;
    std::uint64_t toGather_ = 0;
    std::uint64_t toSkip_ = 0;
    std::vector<std::uint8_t> gathered_;
    Phase phase_ = Phase::header;
    bool psb_ = false;
    std::uint16_t channels_ = 0;
    std::uint64_t height_ = 0;
    std::uint64_t rawImageSize_ = 0;
    std::uint64_t worstRleRow_ = 0;
    std::uint64_t leastRleRow_ = 0;
    bool rowsSane_ = true;
    std::uint64_t colourLength_ = 0;
    std::uint64_t skipFrom_ = 0;
    std::uint64_t vouched_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t rleRowsLeft_ = 0;
    std::uint64_t rleBytes_ = 0;
    std::uint64_t imageDataStart_ = 0;
    std::vector<std::uint8_t> layerStart_;  // the layer section's first bytes while it passes
    CodedStretches channelData_;            // the layers' channels' image data
    ZeroTailTracker tracker_;
    std::wstring exifName_;
    std::wstring xmpName_;
    std::uint64_t completedLength_ = 0;
    bool failed_ = false;
};

class PsdModule final : public carve::IFormatModule {
public:
    PsdModule() {
        d_.name = "psd";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.psd";
        d_.extensions = {"psd", "psb"};
        d_.signatures = {{0, {'8', 'B', 'P', 'S', 0, 1}}, {0, {'8', 'B', 'P', 'S', 0, 2}}};
        d_.headerWindow = 4096;
        d_.minSize = 41;
        d_.maxSize = kMaxPsdSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 34 || !PassesHeaderRules(v)) return false;
        std::uint8_t score = 90;
        const std::uint64_t colourLength = v.LoadU32Be(26);
        if (colourLength + 38 <= length) {
            if (v.LoadU32Be(30 + colourLength) != 0 && !IsResourceSignature(v, 34 + colourLength)) return false;
            score = 92;
        }
        match.score = score;
        if (v.LoadU16Be(4) == 2) match.extension = "psb";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<PsdParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const PsdModule psdModule;
const carve::FormatRegistration psdModuleRegistration(&psdModule);

}  // namespace
}  // namespace velmora::engine::formats::image
