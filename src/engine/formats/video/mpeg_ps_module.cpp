// MPEG program streams (MPG, DVD VOB), which start with a pack header, and MPEG-1/2 video
// elementary streams (M1V, M2V), which start with a sequence header, under one format. Program
// streams are walked pack by pack and packet by packet through their lengths; elementary streams
// have none, so their bytes are scanned for start codes until one cannot belong to the stream.
#include <array>
#include <cstdint>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/media/stream_parser.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxMpegSize = 0x1000000000ull;
constexpr std::uint8_t kPackCode = 0xBA;
constexpr std::uint8_t kProgramEnd = 0xB9;
constexpr std::uint8_t kSystemHeader = 0xBB;
constexpr std::uint8_t kPrivateStream1 = 0xBD;
constexpr std::uint8_t kPaddingStream = 0xBE;
constexpr std::uint8_t kPrivateStream2 = 0xBF;
constexpr std::uint8_t kFirstAudioStream = 0xC0;
constexpr std::uint8_t kLastVideoStream = 0xEF;
// Zero bytes a muxer may put between units (a Video CD's 20 behind each packet), at most.
constexpr std::uint64_t kMaxZeroStuffing = 2048;
constexpr std::uint64_t kDvdPackSize = 2048;
constexpr std::uint64_t kMaxZeroRun = 4096;
constexpr unsigned kHeaderUnits = 64;

bool HasPrefix(ByteView v, std::uint64_t at) {
    return v.LoadU8(at) == 0 && v.LoadU8(at + 1) == 0 && v.LoadU8(at + 2) == 1 && v.Fits(at, 4);
}

bool IsMpeg2Pack(ByteView pack) { return pack.LoadU8(4) >= 0x40; }

// Pack header (ISO 11172 or 13818 system layer) at the view's start, its fixed part present.
bool IsValidPack(ByteView p) {
    const auto b = [&p](std::uint64_t i) { return static_cast<std::uint32_t>(p.LoadU8(i)); };
    if (!IsMpeg2Pack(p)) {
        if (!p.Fits(0, 12) || (b(4) & 0xF1) != 0x21) return false;
        if ((b(6) & 1) == 0 || (b(8) & 1) == 0 || (b(11) & 1) == 0 || (b(9) & 0x80) == 0) return false;
        return (((b(9) & 0x7F) << 15) | (b(10) << 7) | (b(11) >> 1)) != 0;
    }
    if (!p.Fits(0, 14)) return false;
    if ((b(4) & 0x04) == 0 || (b(6) & 0x04) == 0 || (b(8) & 0x04) == 0 || (b(9) & 0x01) == 0) return false;
    if ((b(12) & 3) != 3) return false;
    return ((b(10) << 14) | (b(11) << 6) | (b(12) >> 2)) != 0;
}

std::uint64_t SystemClock(ByteView p) {
    const auto b = [&p](std::uint64_t i) { return static_cast<std::uint64_t>(p.LoadU8(i)); };
    if (!IsMpeg2Pack(p)) {
        return ((b(4) >> 1) & 7) << 30 | b(5) << 22 | (b(6) >> 1) << 15 | b(7) << 7 | (b(8) >> 1);
    }
    return ((b(4) >> 3) & 7) << 30 | (b(4) & 3) << 28 | b(5) << 20 | (b(6) >> 3) << 15 | (b(6) & 3) << 13 |
           b(7) << 5 | (b(8) >> 3);
}

std::uint64_t PackLength(ByteView p) { return IsMpeg2Pack(p) ? 14 + (p.LoadU8(13) & 7u) : 12; }

// A stream of coded sound or pictures (MPEG audio and video, and the private stream that carries
// a DVD's other sound and its subpictures): its payload is no file of its own.
bool IsElementaryStream(std::uint8_t code) {
    return code == kPrivateStream1 || (code >= kFirstAudioStream && code <= kLastVideoStream);
}

// A padding packet's bytes behind its 6-byte header: padding bytes (0xFF), in MPEG-1 behind the
// packet header's stuffing and its "no time stamps" byte (0x0F).
bool IsPadding(ByteView body) {
    std::uint64_t k = 0;
    while (k < body.length && body.data[k] == 0xFF) ++k;
    if (k < body.length && body.data[k] == 0x0F) ++k;
    while (k < body.length && body.data[k] == 0xFF) ++k;
    return k == body.length;
}

class PsParser final : public media::StreamParser {
public:
    PsParser() : StreamParser(4) {}

    [[nodiscard]] carve::Holding Holds(std::uint64_t, std::uint64_t, carve::FormatCategory category) const override {
        return media::SamplesHold(category);
    }

    // A unit's end is recorded when its header is read, so input that stops inside the last unit
    // keeps the units before it rather than a length past what there is.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (unitCount_ < 2) return 0;
        if (lastUnitEnd_ <= fed) return lastUnitEnd_;
        return unitCount_ > 2 ? previousUnitEnd_ : 0;
    }

    void Describe(carve::HeaderMatch& match) override {
        match.extension = navPacketCount_ > 0 && packCount_ > 0 && irregularPackCount_ == 0 ? "vob" : "mpg";
    }

    // Without the end code (ffmpeg writes none) the stream has come to its end where each of its
    // streams ended with a packet its muxer padded out: a stream that goes on fills its packs.
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return sawEndCode_ || EveryStreamEnded() ? carve::EndConfidence::kExact : carve::EndConfidence::kApproximate;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView all(record, size);
        if (seekingStartCode_) return SeekStartCode(all);
        const ByteView v = all.Sub(stuffing_, size - stuffing_);
        if (v.length == 4) return OnStartCode(v);
        return v.LoadU8(3) == kPackCode ? OnPack(v) : OnPacket(v);
    }

private:
    std::uint8_t EndRule() {
        if (unitCount_ < 2) return kReject;
        length = lastUnitEnd_;
        return kComplete;
    }

    // The unit read so far grows to `bytes`, behind the zero stuffing before it.
    std::uint8_t Extend(std::uint64_t bytes) {
        need = stuffing_ + bytes;
        grow = true;
        return kMore;
    }

    std::uint8_t NextUnit() {
        stuffing_ = 0;
        need = 4;
        return kMore;
    }

    // Zeros where a unit should begin: the record grows a byte at a time until the next start code
    // shows where that unit begins, behind the stuffing.
    std::uint8_t SeekStartCode(ByteView r) {
        std::uint64_t zeros = 0;
        while (zeros < r.length && r.data[zeros] == 0) ++zeros;
        if (zeros == r.length) {
            if (r.length >= kMaxZeroStuffing) return EndRule();
            need = r.length + 1;
            grow = true;
            return kMore;
        }
        if (r.data[zeros] != 1 || zeros < 2) return EndRule();
        seekingStartCode_ = false;
        stuffing_ = zeros - 2;
        if (r.length < stuffing_ + 4) return Extend(4);
        return OnStartCode(r.Sub(stuffing_, 4));
    }

    [[nodiscard]] bool EveryStreamEnded() const {
        bool any = false;
        for (std::size_t k = 0; k < seen_.size(); ++k) {
            if (seen_[k] && !ended_[k]) return false;
            any = any || seen_[k];
        }
        return any;
    }

    void SetUnitEnd(std::uint64_t end) {
        previousUnitEnd_ = lastUnitEnd_;
        lastUnitEnd_ = end;
    }

    std::uint8_t OnStartCode(ByteView v) {
        if (!HasPrefix(v, 0)) {
            if (v.LoadU8(0) != 0 || unitCount_ == 0) return EndRule();
            seekingStartCode_ = true;
            return SeekStartCode(v);
        }
        const std::uint8_t code = v.LoadU8(3);
        if (code == kProgramEnd) {
            ++unitCount_;
            sawEndCode_ = true;
            VouchUntil(consumed);
            length = consumed;
            return kComplete;
        }
        if (code == kPackCode) return Extend(12);
        if (code > kPackCode && !(code == kSystemHeader && packCount_ == 0)) {
            return Extend(code == kPrivateStream2 ? 7 : 6);
        }
        return EndRule();
    }

    // A padding packet read whole: right behind a stream's packet, padding bytes to its end show
    // that the stream had nothing more to put in the pack.
    std::uint8_t OnPadding(ByteView v, std::uint64_t start) {
        if (lastStream_ != 0 && IsPadding(v.Sub(6, v.length - 6))) ended_[lastStream_] = true;
        lastStream_ = 0;
        ++unitCount_;
        SetUnitEnd(start + v.length);
        return NextUnit();
    }

    std::uint8_t OnPack(ByteView v) {
        if (v.length == 12 && IsMpeg2Pack(v)) return Extend(14);
        if (!IsValidPack(v)) return EndRule();
        const std::uint64_t start = consumed - v.length;
        const std::uint64_t clock = SystemClock(v);
        if (packCount_ > 0) {
            // A clock that goes back is a second recording glued after this one.
            if (clock < lastScr_) return EndRule();
            if (start - lastPackStart_ != kDvdPackSize) ++irregularPackCount_;
        }
        lastScr_ = clock;
        // A pack header, its marker bits set, where the unit before it ended: that unit was the
        // file's own.
        VouchBeforeRecord(v.length);
        ++packCount_;
        lastPackStart_ = start;
        ++unitCount_;
        lastStream_ = 0;
        const std::uint64_t packLength = PackLength(v);
        SetUnitEnd(start + packLength);
        const std::uint8_t next = NextUnit();
        skip = packLength - v.length;
        return next;
    }

    std::uint8_t OnPacket(ByteView v) {
        const std::uint64_t start = consumed - v.length;
        const std::uint64_t packetLength = v.LoadU16Be(4);
        const std::uint8_t code = v.LoadU8(3);
        if (v.length == 7 && packetLength != 0 && v.LoadU8(6) == 0) ++navPacketCount_;
        if (packetLength + 6 < v.length) return EndRule();
        // A start code of a stream where the unit before it ended.
        VouchBeforeRecord(v.length);
        if (code == kPaddingStream) {
            if (v.length < packetLength + 6) return Extend(packetLength + 6);
            return OnPadding(v, start);
        }
        lastStream_ = IsElementaryStream(code) ? code : 0;
        if (lastStream_ != 0) {
            seen_[code] = true;
            ended_[code] = false;
        }
        ++unitCount_;
        SetUnitEnd(start + packetLength + 6);
        const std::uint8_t next = NextUnit();
        skip = packetLength + 6 - v.length;
        // The coded sound or pictures of a stream: whatever follows them vouches only that the
        // file was not cut there.
        skipsSamples = lastStream_ != 0 && skip != 0;
        return next;
    }

    std::uint64_t unitCount_ = 0;
    std::uint64_t packCount_ = 0;
    std::uint64_t navPacketCount_ = 0;
    std::uint64_t irregularPackCount_ = 0;
    std::uint64_t lastPackStart_ = 0;
    std::uint64_t lastScr_ = 0;
    std::uint64_t lastUnitEnd_ = 0;
    std::uint64_t previousUnitEnd_ = 0;
    bool sawEndCode_ = false;
    bool seekingStartCode_ = false;
    std::uint64_t stuffing_ = 0;  // zero bytes before the unit being read
    std::uint8_t lastStream_ = 0;  // the elementary stream whose packet was the last unit, 0 none
    // Elementary streams by their stream id: seen, and whether the last packet of each was padded out.
    std::array<bool, 256> seen_{};
    std::array<bool, 256> ended_{};
};

// How a video elementary stream start code continues the stream.
enum class EsCode : std::uint8_t { picture, pass, extension, sequenceEnd, foreign };

EsCode ClassifyEsCode(std::uint8_t code) {
    if (code == 0x00) return EsCode::picture;
    if (code <= 0xAF || code == 0xB2 || code == 0xB3 || code == 0xB8) return EsCode::pass;
    if (code == 0xB5) return EsCode::extension;
    if (code == 0xB7) return EsCode::sequenceEnd;
    return EsCode::foreign;
}

class EsParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = consumed_++;
            const std::uint8_t b = data[i];
            if (prefix_) {
                prefix_ = false;
                const EsCode kind = ClassifyEsCode(b);
                if (kind == EsCode::sequenceEnd || kind == EsCode::foreign) {
                    sawSequenceEnd_ = kind == EsCode::sequenceEnd;
                    if (pictureCount_ == 0) return kReject;
                    *fileLength = kind == EsCode::sequenceEnd ? at + 1 : at - 3;
                    return kComplete;
                }
                if (kind == EsCode::picture) ++pictureCount_;
                if (kind == EsCode::extension) isMpeg2_ = true;
            } else if (b == 0) {
                if (++zeroRun_ >= kMaxZeroRun) {
                    if (pictureCount_ == 0) return kReject;
                    *fileLength = lastDataEnd_;
                    return kComplete;
                }
                continue;
            } else if (b == 1 && zeroRun_ >= 2) {
                prefix_ = true;
            }
            zeroRun_ = 0;
            lastDataEnd_ = at + 1;
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        return pictureCount_ > 0 ? lastDataEnd_ : 0;
    }

    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }

    void Describe(carve::HeaderMatch& match) override { match.extension = isMpeg2_ ? "m2v" : "m1v"; }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return sawSequenceEnd_ ? carve::EndConfidence::kExact : carve::EndConfidence::kApproximate;
    }

private:
    std::uint64_t consumed_ = 0;
    std::uint64_t zeroRun_ = 0;
    std::uint64_t lastDataEnd_ = 0;
    std::uint64_t pictureCount_ = 0;
    bool prefix_ = false;
    bool isMpeg2_ = false;
    bool sawSequenceEnd_ = false;
};

bool CheckProgramStream(ByteView v, carve::HeaderMatch& match) {
    unsigned units = 0;
    std::uint64_t at = 0;
    while (units < kHeaderUnits && v.Fits(at, 6) && HasPrefix(v, at)) {
        const std::uint8_t code = v.LoadU8(at + 3);
        if (code == kPackCode) {
            const ByteView pack = v.Sub(at, v.length - at);
            if (!IsValidPack(pack)) break;
            at += PackLength(pack);
        } else if (code == kProgramEnd) {
            ++units;
            break;
        } else if (code < kSystemHeader) {
            break;
        } else {
            at += 6ull + v.LoadU16Be(at + 4);
        }
        ++units;
    }
    if (units < 2) return false;
    match.score = units >= 3 ? 80 : 60;
    match.extension = "mpg";
    return true;
}

bool CheckElementaryStream(ByteView v, carve::HeaderMatch& match) {
    const auto b = [&v](std::uint64_t i) { return static_cast<std::uint32_t>(v.LoadU8(i)); };
    const std::uint32_t width = (b(4) << 4) | (b(5) >> 4);
    const std::uint32_t height = ((b(5) & 0x0F) << 8) | b(6);
    const std::uint32_t aspect = b(7) >> 4;
    const std::uint32_t rate = b(7) & 0x0F;
    const std::uint32_t bitRate = (b(8) << 10) | (b(9) << 2) | (b(10) >> 6);
    if (width == 0 || height == 0 || aspect < 1 || aspect > 14 || rate < 1 || rate > 8 || bitRate == 0 ||
        (b(10) & 0x20) == 0) {
        return false;
    }
    unsigned codes = 0;
    bool picture = false;
    bool mpeg2 = false;
    for (std::uint64_t at = 12; at + 4 <= v.length && codes < kHeaderUnits;) {
        if (!HasPrefix(v, at)) {
            ++at;
            continue;
        }
        const EsCode kind = ClassifyEsCode(v.LoadU8(at + 3));
        if (kind == EsCode::foreign) return false;
        picture = picture || kind == EsCode::picture;
        mpeg2 = mpeg2 || kind == EsCode::extension;
        ++codes;
        at += 4;
    }
    if (codes == 0) return false;
    match.score = picture ? 60 : 45;
    match.extension = mpeg2 ? "m2v" : "m1v";
    return true;
}

class MpegPsModule final : public carve::IFormatModule {
public:
    MpegPsModule() {
        d_.name = "mpg";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.mpg";
        d_.extensions = {"mpg", "vob", "m2v", "m1v", "mpeg"};
        d_.signatures = {{0, {0x00, 0x00, 0x01, 0xBA}}, {0, {0x00, 0x00, 0x01, 0xB3}}};
        d_.headerWindow = 8192;
        d_.minSize = 2048;
        d_.maxSize = kMaxMpegSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 16) return false;
        return v.LoadU8(3) == kPackCode ? CheckProgramStream(v, match) : CheckElementaryStream(v, match);
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.extension == "m2v" || match.extension == "m1v") return std::make_unique<EsParser>();
        return std::make_unique<PsParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const MpegPsModule mpegPsModule;
const carve::FormatRegistration mpegPsModuleRegistration(&mpegPsModule);

}  // namespace
}  // namespace velmora::engine::formats::video
