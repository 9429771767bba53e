// WAV audio: RIFF "WAVE", its big-endian twin RIFX, and the 64-bit RF64 and BW64 forms whose real
// sizes stand in the "ds64" chunk. The file ends at the RIFF size; when the recorder never wrote
// one (a pipe, a recorder killed mid-write), at the end of the "data" chunk and what follows it,
// or, when the data size is open too, wherever the input stops. The INFO list, then the "bext"
// origination date, then the INFO creation date name the file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/dated_names.h"
#include "engine/formats/media/riff_info.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::audio {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxWavSize = 0x1000000000ull;  // 64 GiB
constexpr std::uint32_t kMinRiffSize = 28;
constexpr std::uint32_t kUnwrittenSize = 0xFFFFFFFFu;
constexpr std::uint32_t kWavMaxGatheredChunk = 64 * 1024;
constexpr unsigned kMaxHeaderChunks = 16;
constexpr std::uint64_t kAllTheRest = ~std::uint64_t{0};

std::uint16_t U16(ByteView v, std::uint64_t at, bool bigEndian) {
    return bigEndian ? v.LoadU16Be(at) : v.LoadU16Le(at);
}
std::uint32_t U32(ByteView v, std::uint64_t at, bool bigEndian) {
    return bigEndian ? v.LoadU32Be(at) : v.LoadU32Le(at);
}

// The "fmt " chunk body (WAVEFORMATEX in the file's byte order) describes plausible audio.
bool CheckWavFormat(ByteView fmt, bool bigEndian) {
    if (fmt.length < 16) return false;
    const std::uint16_t tag = U16(fmt, 0, bigEndian);
    const std::uint16_t channels = U16(fmt, 2, bigEndian);
    const std::uint32_t rate = U32(fmt, 4, bigEndian);
    const std::uint32_t byteRate = U32(fmt, 8, bigEndian);
    const std::uint16_t blockAlign = U16(fmt, 12, bigEndian);
    const std::uint16_t bits = U16(fmt, 14, bigEndian);
    if (tag == 0 || channels < 1 || channels > 32 || rate < 1000 || rate > 768000 || blockAlign == 0) return false;
    if (tag == 1 || tag == 3) {  // PCM, IEEE float
        if (bits < 1 || bits > 64) return false;
        if (blockAlign != ((bits + 7u) / 8u) * channels) return false;
        if (byteRate != std::uint64_t{rate} * blockAlign) return false;
    }
    if (tag == 0xFFFE && fmt.length >= 18 && U16(fmt, 16, bigEndian) < 22) return false;  // WAVE_FORMAT_EXTENSIBLE
    return true;
}

struct RiffForm {
    bool bigEndian = false;
    bool rf64 = false;
};

bool ReadRiffForm(ByteView v, RiffForm& form) {
    if (!v.Matches(8, "WAVE")) return false;
    form.bigEndian = v.Matches(0, "RIFX");
    form.rf64 = v.Matches(0, "RF64") || v.Matches(0, "BW64");
    return form.bigEndian || form.rf64 || v.Matches(0, "RIFF");
}

// A data size that says nothing: never written, or written as "to the end".
bool OpenDataSize(std::uint32_t size) { return size == 0 || size == kUnwrittenSize; }

class WavParser final : public media::StreamParser {
public:
    WavParser() : StreamParser(12) {}

    [[nodiscard]] carve::Holding Holds(std::uint64_t, std::uint64_t, carve::FormatCategory category) const override {
        return media::SamplesHold(category);
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (riffEnd_ != 0) return fed >= riffEnd_ ? riffEnd_ : 0;
        if (!dataSeen_) return 0;
        if (dataOpen_) return fed;
        return fed >= dataEnd_ ? dataEnd_ : 0;
    }

    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return !dataOpen_; }

    [[nodiscard]] std::uint64_t DeclaredSize() const override {
        if (riffEnd_ != 0 || !dataSeen_ || dataOpen_ || have != 0 || skip != 0 || consumed != dataEnd_) return 0;
        return consumed;
    }

    void Describe(carve::HeaderMatch& match) override {
        std::wstring name = JoinWithDash(info_.artist, info_.title);
        if (name.empty()) name = bextName_;
        if (name.empty()) name = DatedNameFromText(L"REC_", info_.date);
        if (!name.empty()) match.name = name;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return dataOpen_ ? carve::EndConfidence::kUnverified : carve::EndConfidence::kExact;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        switch (state_) {
            case State::riff_header: return OnRiffHeader(v);
            case State::chunk_header: return OnChunkHeader(v);
            default: return OnChunkBody(v);
        }
    }

    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t) override {
        if (riffEnd_ != 0 && skip == 0 && consumed >= riffEnd_) return RiffEndReached();
        return kMore;
    }

private:
    enum class State : std::uint8_t { riff_header, chunk_header, chunk_body };

    std::uint8_t CompleteAt(std::uint64_t end) {
        length = end;
        return end != 0 ? kComplete : kReject;
    }

    // The RIFF size is used up. Before any "data", one more chunk header is read: an open "data"
    // header there shows a RIFF size that was never finalised.
    std::uint8_t RiffEndReached() {
        // A chunk that is not samples (a tag, a list) ending exactly where the RIFF says closes the
        // file: what it holds, a cover picture say, is the file's own.
        if (frameEnd_ == riffEnd_ || frameEnd_ == riffEnd_ + 1) VouchUntil(riffEnd_);
        if (dataSeen_ || !fmtValid_ || pastRiffEnd_) return CompleteAt(riffEnd_);
        pastRiffEnd_ = true;
        state_ = State::chunk_header;
        need = 8;
        return kMore;
    }

    // Passes over the bytes up to `target`, never past the RIFF end; a goal at or behind the
    // position (a chunk header that already overran the RIFF) counts as reached.
    std::uint8_t ContinueTo(std::uint64_t target) {
        const std::uint64_t goal = riffEnd_ != 0 ? std::min(target, riffEnd_) : target;
        state_ = State::chunk_header;
        need = 8;
        if (goal > consumed) {
            skip = goal - consumed;
            return kMore;
        }
        if (riffEnd_ != 0 && goal == riffEnd_) return RiffEndReached();
        return kMore;
    }

    std::uint8_t OnRiffHeader(ByteView v) {
        RiffForm form;
        if (!ReadRiffForm(v, form)) return kReject;
        bigEndian_ = form.bigEndian;
        rf64_ = form.rf64;
        const std::uint32_t riffSize = U32(v, 4, bigEndian_);
        if (!rf64_ && riffSize >= kMinRiffSize && riffSize != kUnwrittenSize) riffEnd_ = riffSize + 8ull;
        state_ = State::chunk_header;
        need = 8;
        return kMore;
    }

    std::uint8_t OnChunkHeader(ByteView v) {
        if (pastRiffEnd_ && !(v.Matches(0, "data") && OpenDataSize(U32(v, 4, bigEndian_)))) {
            return CompleteAt(riffEnd_);
        }
        if (!media::IsPrintableFourCc(v.data)) {
            if (!dataSeen_) return kReject;
            return riffEnd_ != 0 ? ContinueTo(riffEnd_) : CompleteAt(dataEnd_);
        }
        ++chunks_;
        const std::uint32_t size = U32(v, 4, bigEndian_);
        if (rf64_ && chunks_ == 1 && (!v.Matches(0, "ds64") || size < 24)) return kReject;
        if (v.Matches(0, "data")) return OnDataHeader(size);

        const std::uint64_t bodyEnd = consumed + size;
        const std::uint64_t end = bodyEnd + (size & 1u);
        if (riffEnd_ != 0 && bodyEnd > riffEnd_) return dataSeen_ ? ContinueTo(riffEnd_) : kReject;
        VouchChunk(end);
        if (end - (consumed - 8) > kMaxWavSize) return kReject;
        if (dataSeen_) dataEnd_ = end;
        const bool fmt = v.Matches(0, "fmt ");
        const bool gathered = fmt || v.Matches(0, "ds64") || v.Matches(0, "bext") || v.Matches(0, "LIST");
        if (gathered && size >= 1 && size <= kWavMaxGatheredChunk) {
            chunkId_ = v.LoadU32Be(0);
            padPending_ = size & 1u;
            state_ = State::chunk_body;
            need = size;
            return kMore;
        }
        if (fmt) return kReject;
        return ContinueTo(end);
    }

    std::uint8_t OnDataHeader(std::uint32_t size32) {
        if (!fmtValid_) return kReject;
        std::uint64_t size = size32;
        bool open = OpenDataSize(size32);
        if (rf64_ && size32 == kUnwrittenSize) {
            size = ds64DataSize_;
            // A 64-bit size beyond any WAV this carves says no more than an unwritten one.
            open = size == 0 || size > kMaxWavSize;
        }
        dataSeen_ = true;
        // A header never finalised: libsndfile writes RIFF size 8 or 36 (ending at or before this
        // header) with data size 0 before the first sample, and leaves it so when killed.
        if (open && riffEnd_ != 0 && riffEnd_ <= consumed) riffEnd_ = 0;
        if (open && riffEnd_ == 0) {
            dataOpen_ = true;
            state_ = State::chunk_header;
            skip = kAllTheRest;
            return kMore;
        }
        const std::uint64_t end = consumed + size + (size & 1u);
        if (riffEnd_ != 0 && (open || end > riffEnd_)) return PassSamples(riffEnd_);
        VouchChunk(0);
        dataEnd_ = end;
        return PassSamples(end);
    }

    // The samples up to `end`: whatever follows them vouches only that the file was not cut there.
    std::uint8_t PassSamples(std::uint64_t end) {
        const std::uint8_t result = ContinueTo(end);
        skipsSamples = skip != 0;
        return result;
    }

    std::uint8_t OnChunkBody(ByteView v) {
        if (chunkId_ == FourCc("fmt ")) {
            fmtValid_ = CheckWavFormat(v, bigEndian_);
        } else if (chunkId_ == FourCc("ds64")) {
            ReadDs64(v);
        } else if (chunkId_ == FourCc("LIST")) {
            if (v.Matches(0, "INFO")) media::ReadInfoChunks(v.data + 4, v.length - 4, bigEndian_, info_);
        } else if (chunkId_ == FourCc("bext")) {
            ReadBext(v);
        }
        return ContinueTo(consumed + padPending_);
    }

    // A chunk header that fits the RIFF stands where the chunk before it said: that chunk, samples
    // or a tag, was the file's own. `frameEnd`: where this chunk ends when it is no samples.
    void VouchChunk(std::uint64_t frameEnd) {
        frameEnd_ = frameEnd;
        if (riffEnd_ != 0) VouchRecord();
    }

    void ReadDs64(ByteView v) {
        if (v.length < 24) return;
        const std::uint64_t riffSize = v.LoadU64Le(0);
        ds64DataSize_ = v.LoadU64Le(8);
        // Compared before adding: a size near 2^64 must not wrap into a small end.
        if (riffSize >= kMinRiffSize && riffSize <= kMaxWavSize - 8) riffEnd_ = riffSize + 8;
    }

    // Broadcast Wave: OriginationDate "yyyy-mm-dd" at 320, OriginationTime "hh:mm:ss" at 330.
    void ReadBext(ByteView v) {
        if (v.length < 338 || !bextName_.empty()) return;
        std::string text(reinterpret_cast<const char*>(v.data + 320), 10);
        text += ' ';
        text.append(reinterpret_cast<const char*>(v.data + 330), 8);
        bextName_ = DatedNameFromText(L"REC_", text);
    }

    static constexpr std::uint32_t FourCc(const char (&id)[5]) {
        return (std::uint32_t(std::uint8_t(id[0])) << 24) | (std::uint32_t(std::uint8_t(id[1])) << 16) |
               (std::uint32_t(std::uint8_t(id[2])) << 8) | std::uint8_t(id[3]);
    }

    State state_ = State::riff_header;
    bool bigEndian_ = false;
    bool rf64_ = false;
    bool fmtValid_ = false;
    bool dataSeen_ = false;
    bool dataOpen_ = false;
    bool pastRiffEnd_ = false;  // reading the chunk header behind the RIFF end
    std::uint32_t chunks_ = 0;
    std::uint32_t chunkId_ = 0;
    std::uint32_t padPending_ = 0;
    std::uint64_t riffEnd_ = 0;
    std::uint64_t dataEnd_ = 0;
    std::uint64_t ds64DataSize_ = 0;
    std::uint64_t frameEnd_ = 0;  // end of the last chunk read that holds no samples, 0 none
    media::InfoTags info_;
    std::wstring bextName_;
};

class WavModule final : public carve::IFormatModule {
public:
    WavModule() {
        d_.name = "wav";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.wav";
        d_.extensions = {"wav"};
        d_.signatures = {{8, {'W', 'A', 'V', 'E'}}};
        d_.headerWindow = 4096;
        d_.minSize = 44;
        d_.maxSize = kMaxWavSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        RiffForm form;
        if (length < 20 || !ReadRiffForm(v, form)) return false;
        const std::uint32_t riffSize = U32(v, 4, form.bigEndian);
        std::uint64_t known = 0;
        // A RIFF size below the smallest WAV is a header never finalised, when an open "data"
        // header confirms it; otherwise refused.
        bool unfinalised = false;
        if (!form.rf64 && riffSize != 0 && riffSize != kUnwrittenSize) {
            if (riffSize < kMinRiffSize) {
                unfinalised = true;
            } else {
                known = riffSize + 8ull;
            }
        }
        bool fmtSeen = false;
        std::uint64_t at = 12;
        for (unsigned n = 0; n < kMaxHeaderChunks && v.Fits(at, 8); ++n) {
            if (!media::IsPrintableFourCc(data + at)) return false;
            const std::uint32_t size = U32(v, at + 4, form.bigEndian);
            const std::uint64_t body = at + 8;
            if (form.rf64 && n == 0) {
                if (!v.Matches(at, "ds64") || size < 24) return false;
                if (v.Fits(body, 24)) {
                    const std::uint64_t riff64 = v.LoadU64Le(body);
                    if (riff64 < kMinRiffSize || riff64 > kMaxWavSize - 8) return false;
                    known = riff64 + 8;
                }
            }
            if (v.Matches(at, "data")) {
                if (!form.rf64 && OpenDataSize(size) && (unfinalised || (known != 0 && known <= body))) {
                    unfinalised = false;
                    known = 0;
                }
                break;
            }
            if (known != 0 && body + size > known) return false;
            if (v.Matches(at, "fmt ")) {
                if (size < 16) return false;
                if (v.Fits(body, 16)) {
                    if (!CheckWavFormat(v.Sub(body, size), form.bigEndian)) return false;
                    fmtSeen = true;
                }
            }
            at = body + size + (size & 1u);
        }
        if (unfinalised) return false;
        match.size = known;
        match.score = fmtSeen ? 90 : 70;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<WavParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const WavModule wavModule;
const carve::FormatRegistration wavModuleRegistration(&wavModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
