// AVI video (RIFF form "AVI "): the chunk walk ends the file at the end of its first RIFF and of
// each following "AVIX" RIFF of an OpenDML file, or, when the RIFF size was never written (a
// capture cut short, or ffmpeg writing to a pipe), at the first chunk header that cannot be one.
// The header list and the INFO lists name the file: INFO title, the "IDIT" recording date, then
// the INFO creation date.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/dated_names.h"
#include "engine/formats/media/riff_info.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"
#include "engine/formats/video/avi_names.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxAviSize = 0x1000000000ull;  // 64 GiB
constexpr std::uint32_t kMinRiffSize = 80;
// ffmpeg writing to a pipe leaves the RIFF and "movi" sizes at all ones: as unknown as 0.
constexpr std::uint32_t kUnwrittenSize = 0xFFFFFFFFu;
constexpr std::uint32_t kMaxHeaderList = 1024 * 1024;
constexpr std::uint32_t kMaxInfoList = 64 * 1024;
constexpr unsigned kMaxHeaderListChunks = 1024;

enum State : std::uint8_t { kRiffHeader = 0, kNextRiff = 1, kChunkHeader = 2, kListType = 3, kWholeList = 4 };

// Codings whose frames are pictures of their own, by their fourcc in capitals: Motion JPEG under
// the names of the cameras and capture cards that write it, JPEG-LS and JPEG 2000 frames, PNG.
constexpr std::string_view kPictureCodings[] = {
    "MJPG", "AVRN", "AVDJ", "ADJV", "LJPG", "JPGL", "DMB1", "JPEG", "MJPA", "MJPB", "IJPG", "SJPG", "AVI1",
    "AVI2", "CJPG", "SLMJ", "MMJP", "ACDV", "QIVG", "ZJPG", "MTSJ", "MJLS", "MJ2C", "MPNG", "PNG ", "PNG1"};

bool IsPictureCoding(const std::uint8_t* fourcc) {
    std::string upper(reinterpret_cast<const char*>(fourcc), 4);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return std::find(std::begin(kPictureCodings), std::end(kPictureCodings), upper) != std::end(kPictureCodings);
}

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A chunk of a stream's data ("00dc", "01wb") or a list of them ("rec "): samples, no index or
// padding.
bool IsSamplesChunk(ByteView header) {
    return (IsDigit(header.LoadU8(0)) && IsDigit(header.LoadU8(1))) || header.Matches(0, "LIST");
}

// A chunk the movi list holds by the format: a stream's data or a list of them, an index piece
// ("ix00"), padding ("JUNK"). Any other printable name (the "JFIF" in the header of a picture
// written over the frames reads as one, its size as one that fits) is walked past, but vouches
// for nothing.
bool IsMoviChunk(ByteView header) {
    return IsSamplesChunk(header) || header.Matches(0, "JUNK") ||
           (header.Matches(0, "ix") && IsDigit(header.LoadU8(2)) && IsDigit(header.LoadU8(3)));
}

bool AviMainHeaderValid(ByteView avih) {
    const std::uint32_t streams = avih.LoadU32Le(24);
    return avih.length >= 56 && streams >= 1 && streams <= 64 && avih.LoadU32Le(32) <= 32768 &&
           avih.LoadU32Le(36) <= 32768;
}

class AviParser final : public media::StreamParser {
public:
    AviParser() : StreamParser(12) {}

    // Frames may be pictures of their own where a stream is coded as pictures; the samples of sound
    // and of other codings hold no file.
    [[nodiscard]] carve::Holding Holds(std::uint64_t, std::uint64_t, carve::FormatCategory category) const override {
        if (streams_ > 0 && pictureStreams_ == 0) return carve::Holding::no;
        return media::FramesHold(category);
    }

    // The walk through "movi" broke at a chunk header that did not fit: whatever vouches for the
    // list after it, something else stands there.
    [[nodiscard]] bool SuspectsForeignData() const override { return brokenAt_ != 0; }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (lastRiffEnd_ != 0 && fed >= lastRiffEnd_) return lastRiffEnd_;
        if (riffEnd_ != 0 || !headerValid_ || !sawMovi_) return 0;
        if (lastChunkStart_ == 0 || fed < lastChunkStart_) return 0;
        approximateEnd_ = true;
        return lastChunkStart_;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override {
        if (state_ != kNextRiff || consumed != lastRiffEnd_ || have != 0 || skip != 0) return 0;
        return consumed;
    }

    void Describe(carve::HeaderMatch& match) override {
        std::wstring name = NormalizeMediaTitle(tags_.title);
        if (name.empty()) name = iditName_;
        if (name.empty()) name = DatedNameFromText(L"VID_", tags_.date);
        if (!name.empty()) match.name = name;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return approximateEnd_ ? carve::EndConfidence::kUnverified : carve::EndConfidence::kExact;
    }

    // A partial file keeps its frames up to the first whose header is not where the one before said.
    [[nodiscard]] std::uint64_t SalvageLength() const override {
        if (lastRiffEnd_ != 0) return lastRiffEnd_;
        if (brokenAt_ != 0) return brokenAt_;
        return std::max(lastChunkStart_, lastMediaChunk_);
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        switch (state_) {
            case kRiffHeader: return OnRiffHeader(v);
            case kNextRiff: return OnNextRiff(v);
            case kChunkHeader: return OnChunkHeader(v);
            case kListType: return OnListType(v);
            default: return OnWholeList(v);
        }
    }

    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t) override {
        return skip == 0 && state_ != kNextRiff ? CheckRiffEnd() : kMore;
    }

private:
    std::uint8_t CompleteAt(std::uint64_t end) {
        if (end == 0) return kReject;
        length = end;
        return kComplete;
    }

    // A RIFF without a size ends at the chunk header that cannot continue it, when the file had
    // its header list and media; the end is then a guess.
    std::uint8_t CompleteApproximately() {
        if (!headerValid_ || !sawMovi_ || lastChunkStart_ == 0) return kReject;
        approximateEnd_ = true;
        length = lastChunkStart_;
        return kComplete;
    }

    std::uint8_t Break() { return riffEnd_ != 0 ? CompleteAt(lastRiffEnd_) : CompleteApproximately(); }

    std::uint8_t CheckRiffEnd() {
        if (riffEnd_ == 0 || consumed != riffEnd_) return kMore;
        // The last chunk, its header checked, ends where the RIFF says: all of it is the file's.
        if (leafEnd_ == riffEnd_) VouchUntil(riffEnd_);
        if (!headerValid_ || !sawMovi_) return kReject;
        lastRiffEnd_ = riffEnd_;
        state_ = kNextRiff;
        need = 12;
        return kMore;
    }

    // Passes over the rest of a chunk up to `end` and its pad byte; a pad byte that the RIFF size
    // does not count (a common writer slip) is left to the next RIFF's header check.
    std::uint8_t SkipTo(std::uint64_t end, bool pad) {
        std::uint64_t target = end + (pad ? 1 : 0);
        if (riffEnd_ != 0 && end <= riffEnd_ && target > riffEnd_) target = riffEnd_;
        state_ = kChunkHeader;
        need = 8;
        skip = target - consumed;
        return skip == 0 ? CheckRiffEnd() : kMore;
    }

    std::uint8_t OnRiffHeader(ByteView v) {
        if (!v.Matches(0, "RIFF") || !v.Matches(8, "AVI ")) return kReject;
        const std::uint32_t riffSize = v.LoadU32Le(4);
        riffEnd_ = riffSize < kMinRiffSize || riffSize == kUnwrittenSize ? 0 : riffSize + 8ull;
        state_ = kChunkHeader;
        need = 8;
        return kMore;
    }

    std::uint8_t OnNextRiff(ByteView v) {
        const std::uint32_t riffSize = v.LoadU32Le(4);
        const std::uint64_t end = consumed - 12 + 8 + riffSize;
        if (!v.Matches(0, "RIFF") || !v.Matches(8, "AVIX") || riffSize <= 3 || end > kMaxAviSize) {
            return CompleteAt(lastRiffEnd_);
        }
        riffEnd_ = end;
        state_ = kChunkHeader;
        need = 8;
        return CheckRiffEnd();
    }

    std::uint8_t OnChunkHeader(ByteView v) {
        if (moviEnd_ != 0 && consumed - 8 < moviEnd_) return OnMediaChunk(v);
        lastChunkStart_ = consumed - 8;
        if (!media::IsPrintableFourCc(v.data)) return Break();
        // Without a RIFF size the next AVI or WAV file's header is where this one stops.
        if (riffEnd_ == 0 && v.Matches(0, "RIFF")) return CompleteApproximately();
        const std::uint32_t chunkSize = v.LoadU32Le(4);
        const std::uint64_t end = lastChunkStart_ + 8 + chunkSize;
        const bool pad = (chunkSize & 1u) != 0;
        if ((riffEnd_ != 0 && end > riffEnd_) || end + (pad ? 1 : 0) > kMaxAviSize) return Break();
        const bool isList = v.Matches(0, "LIST");
        if (++chunkCount_ == 1 && !isList) return kReject;
        if (riffEnd_ != 0) VouchRecord();
        leafEnd_ = 0;
        if (!isList) {
            leafEnd_ = std::min(end + (pad ? 1 : 0), riffEnd_ != 0 ? riffEnd_ : end + 1);
            const std::uint8_t result = SkipTo(end, pad);
            // An unfinished capture's frames follow as if top-level.
            skipsSamples = skip != 0 && sawMovi_ && IsSamplesChunk(v);
            return result;
        }
        if (chunkSize <= 3 && riffEnd_ != 0) return Break();
        listSize_ = chunkSize;
        state_ = kListType;
        need = 12;
        grow = true;
        return kMore;
    }

    std::uint8_t OnListType(ByteView v) {
        const std::uint64_t listStart = consumed - 12;
        const std::uint64_t end = listStart + 8 + listSize_;
        const bool pad = (listSize_ & 1u) != 0;
        if (chunkCount_ == 1 && !v.Matches(8, "hdrl")) return kReject;
        if (v.Matches(8, "movi")) {
            sawMovi_ = true;
            if (riffEnd_ == 0 && (listSize_ <= 4 || listSize_ == kUnwrittenSize)) {
                state_ = kChunkHeader;  // an unfinished capture: its chunks follow as if top-level
                need = 8;
                return kMore;
            }
            // Its frames are walked one by one: each header that fits the list vouches for the
            // frame before it (a Motion-JPEG frame is the file's own picture, not one written over
            // it). Where one does not, the rest of the list is passed over as a whole.
            moviEnd_ = end + (pad ? 1 : 0);
            if (riffEnd_ != 0 && end <= riffEnd_) moviEnd_ = std::min(moviEnd_, riffEnd_);
            if (consumed >= moviEnd_) return SkipTo(end, pad);
            state_ = kChunkHeader;
            need = 8;
            return kMore;
        }
        if (listSize_ < 4) return Break();
        const bool header = v.Matches(8, "hdrl");
        if (header && (listSize_ == 4 || listSize_ > kMaxHeaderList)) return kReject;
        if ((header || v.Matches(8, "INFO")) && listSize_ > 4 && listSize_ <= (header ? kMaxHeaderList : kMaxInfoList)) {
            listType_ = header ? 'h' : 'i';
            state_ = kWholeList;
            need = 8ull + listSize_;
            grow = true;
            return kMore;
        }
        return SkipTo(end, pad);
    }

    // A chunk inside the "movi" list: a frame, a sound block, an index piece, a nested list.
    std::uint8_t OnMediaChunk(ByteView v) {
        const std::uint32_t chunkSize = v.LoadU32Le(4);
        const std::uint64_t start = consumed - 8;
        const std::uint64_t end = start + 8 + chunkSize;
        leafEnd_ = 0;
        if (!media::IsPrintableFourCc(v.data) || end > moviEnd_) {
            if (brokenAt_ == 0) brokenAt_ = start;
            const std::uint8_t result = SkipRestOfMovi();
            passesRecord = true;
            return result;
        }
        if (IsMoviChunk(v)) VouchRecord();
        lastMediaChunk_ = start;
        const std::uint64_t target = std::min(end + (chunkSize & 1u), moviEnd_);
        leafEnd_ = target;
        state_ = kChunkHeader;
        need = 8;
        skip = target - consumed;
        skipsSamples = IsSamplesChunk(v);
        return skip == 0 ? CheckRiffEnd() : kMore;
    }

    std::uint8_t SkipRestOfMovi() {
        state_ = kChunkHeader;
        need = 8;
        skip = moviEnd_ - consumed;
        skipsSamples = true;
        return skip == 0 ? CheckRiffEnd() : kMore;
    }

    std::uint8_t OnWholeList(ByteView v) {
        const ByteView payload = v.Sub(12, v.length - 12);
        if (listType_ == 'h') {
            ReadHeaderList(payload, 0);
            if (!headerValid_) return kReject;
        } else {
            media::ReadInfoChunks(payload.data, payload.length, false, tags_);
        }
        return SkipTo(consumed, (listSize_ & 1u) != 0);
    }

    void ReadHeaderList(ByteView list, unsigned depth) {
        std::uint64_t offset = 0;
        for (unsigned count = 0; count < kMaxHeaderListChunks && list.Fits(offset, 8); ++count) {
            if (!media::IsPrintableFourCc(list.data + offset)) return;
            const std::uint32_t chunkSize = list.LoadU32Le(offset + 4);
            if (chunkSize > list.length - offset - 8) return;
            const ByteView payload = list.Sub(offset + 8, chunkSize);
            if (depth == 0 && list.Matches(offset, "avih") && chunkSize > 55) {
                headerValid_ = AviMainHeaderValid(payload);
            } else if (list.Matches(offset, "strh") && chunkSize >= 8) {
                ++streams_;
                video_ = payload.Matches(0, "vids");
                if (video_ && IsPictureCoding(payload.data + 4)) ++pictureStreams_;
            } else if (list.Matches(offset, "strf") && video_ && chunkSize >= 20) {
                // BITMAPINFOHEADER: the coding stands at 16.
                if (IsPictureCoding(payload.data + 16)) ++pictureStreams_;
                video_ = false;
            } else if (list.Matches(offset, "IDIT") && iditName_.empty()) {
                iditName_ = DatedNameFromIditText(payload.data, payload.length);
            } else if (list.Matches(offset, "LIST") && chunkSize > 3 && depth <= 1) {
                const ByteView inner = payload.Sub(4, chunkSize - 4);
                if (payload.Matches(0, "INFO")) {
                    media::ReadInfoChunks(inner.data, inner.length, false, tags_);
                } else {
                    ReadHeaderList(inner, depth + 1);
                }
            }
            offset += 8ull + chunkSize + (chunkSize & 1u);
        }
    }

    State state_ = kRiffHeader;
    std::uint64_t riffEnd_ = 0;
    std::uint64_t lastRiffEnd_ = 0;
    std::uint64_t lastChunkStart_ = 0;
    std::uint64_t moviEnd_ = 0;  // end of the "movi" list whose chunks are walked, 0 none
    std::uint64_t leafEnd_ = 0;  // end of the last chunk whose header was checked, 0 none
    std::uint64_t brokenAt_ = 0;  // the first chunk header inside "movi" that did not fit, 0 none
    std::uint64_t lastMediaChunk_ = 0;  // the last chunk inside "movi" whose header fitted
    bool approximateEnd_ = false;
    char listType_ = 0;
    std::uint32_t listSize_ = 0;
    std::uint64_t chunkCount_ = 0;
    bool headerValid_ = false;
    bool sawMovi_ = false;
    std::uint32_t streams_ = 0;         // stream headers read
    std::uint32_t pictureStreams_ = 0;  // of them, video coded as pictures (a stream may count twice)
    bool video_ = false;                // the stream header read last was a video stream's
    media::InfoTags tags_;
    std::wstring iditName_;
};

class AviModule final : public carve::IFormatModule {
public:
    AviModule() {
        d_.name = "avi";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.avi";
        d_.extensions = {"avi"};
        d_.signatures = {{8, {'A', 'V', 'I', ' '}}};
        d_.headerWindow = 4096;
        d_.minSize = 224;
        d_.maxSize = kMaxAviSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 32 || !v.Matches(0, "RIFF")) return false;
        const std::uint32_t riffSize = v.LoadU32Le(4);
        if (riffSize != 0 && riffSize < kMinRiffSize) return false;
        const bool riffKnown = riffSize != 0 && riffSize != kUnwrittenSize;
        const std::uint32_t listSize = v.LoadU32Le(16);
        if (!v.Matches(12, "LIST") || !v.Matches(20, "hdrl") || listSize < 68) return false;
        if (riffKnown && listSize > riffSize - 12) return false;
        if (!v.Matches(24, "avih") || v.LoadU32Le(28) < 56) return false;
        match.score = 70;
        if (length > 87) {
            if (!AviMainHeaderValid(v.Sub(32, 56))) return false;
            match.score = 90;
        }
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<AviParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const AviModule aviModule;
const carve::FormatRegistration aviModuleRegistration(&aviModule);

}  // namespace
}  // namespace velmora::engine::formats::video
