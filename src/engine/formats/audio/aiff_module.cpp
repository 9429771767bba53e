// AIFF and AIFF-C audio (IFF "FORM" of type "AIFF" or "AIFC"): the file ends at its FORM size and
// only when the chunk walk reaches it with a plausible "COMM" chunk; a walk that breaks offers the
// chunks before the break for repair. An "ID3 " chunk, else the "AUTH" and "NAME" chunks, name it.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_tags.h"
#include "engine/formats/media/riff_info.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::audio {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxAiffSize = 0x100000000ull;  // 4 GiB
constexpr std::uint64_t kMinFormEnd = 38;
constexpr std::uint32_t kMaxGatheredChunk = 64 * 1024;

// The 80-bit IEEE extended sample rate as a whole number; 0 for what no recording uses.
std::uint64_t ExtendedToInteger(ByteView v, std::uint64_t at) {
    const std::uint16_t signAndExponent = v.LoadU16Be(at);
    if ((signAndExponent & 0x8000u) != 0) return 0;
    const unsigned exponent = signAndExponent & 0x7FFFu;
    if (exponent < 0x3FFF || exponent > 0x403E) return 0;
    const std::uint64_t value = v.LoadU64Be(at + 2) >> (0x403E - exponent);
    return value > 0xFFFFFFFFu ? 0 : value;
}

// The "COMM" body: channels, frames, sample size, sample rate, and for AIFF-C the compression.
bool CheckAiffComm(ByteView comm, bool aifc) {
    if (comm.length < (aifc ? 22u : 18u)) return false;
    const std::uint16_t channels = comm.LoadU16Be(0);
    const std::uint16_t sampleSize = comm.LoadU16Be(6);
    const std::uint64_t rate = ExtendedToInteger(comm, 8);
    if (channels < 1 || channels > 64 || sampleSize < 1 || sampleSize > 32) return false;
    if (rate < 1000 || rate > 768000) return false;
    return !aifc || media::IsPrintableFourCc(comm.data + 18);
}

bool ReadForm(ByteView v, bool& aifc, std::uint64_t& formEnd) {
    if (!v.Matches(0, "FORM")) return false;
    aifc = v.Matches(8, "AIFC");
    if (!aifc && !v.Matches(8, "AIFF")) return false;
    formEnd = v.LoadU32Be(4) + 8ull;
    return formEnd >= kMinFormEnd && formEnd <= kMaxAiffSize;
}

class AiffParser final : public media::StreamParser {
public:
    AiffParser() : StreamParser(12) {}

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        return 0;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (isAifc_) match.extension = "aifc";
        std::wstring name = id3Title_;
        if (name.empty()) name = JoinWithDash(author_, name_);
        if (!name.empty()) match.name = name;
    }

    [[nodiscard]] std::uint64_t SalvageLength() const override { return salvageLength_; }

    // The chunks it passes over are taken unchecked (a skip ends at the FORM's end at the latest,
    // where the file completes): a whole file found in them means the recording was cut there.
    [[nodiscard]] carve::Holding Holds(std::uint64_t, std::uint64_t, carve::FormatCategory category) const override {
        return media::SamplesHold(category);
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        switch (state_) {
            case State::form_header: return OnFormHeader(v);
            case State::chunk_header: return OnChunkHeader(v);
            default: return OnChunkBody(v);
        }
    }

    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t) override {
        if (consumed < formEnd_) return kMore;
        if (!commValid_) return kReject;
        return CompleteAtFormEnd();
    }

private:
    enum class State : std::uint8_t { form_header, chunk_header, chunk_body };

    std::uint8_t Fail() {
        salvageLength_ = chunkStart_;
        return kReject;
    }

    std::uint8_t OnFormHeader(ByteView v) {
        if (!ReadForm(v, isAifc_, formEnd_)) return kReject;
        state_ = State::chunk_header;
        need = 8;
        return kMore;
    }

    std::uint8_t OnChunkHeader(ByteView v) {
        chunkStart_ = consumed - 8;
        const std::uint32_t size = v.LoadU32Be(4);
        const std::uint64_t end = consumed + size;
        if (!media::IsPrintableFourCc(v.data) || end > formEnd_) return Fail();
        // It stands where the chunk before it said and fits the FORM: that chunk was the file's.
        VouchRecord();
        padPending_ = (size & 1u) != 0 && end < formEnd_ ? 1 : 0;
        frameEnd_ = v.Matches(0, "SSND") ? 0 : end + padPending_;
        const bool comm = v.Matches(0, "COMM");
        if (comm && size < 18) return Fail();
        const bool gathered = comm || v.Matches(0, "NAME") || v.Matches(0, "AUTH") || v.Matches(0, "ID3 ") ||
                              v.Matches(0, "id3 ");
        if (gathered && size >= 1 && size <= kMaxGatheredChunk) {
            chunkId_ = v.data[0] == 'C' ? 'C' : v.data[0] == 'N' ? 'N' : v.data[0] == 'A' ? 'A' : 'I';
            state_ = State::chunk_body;
            need = size;
            return kMore;
        }
        if (comm) return Fail();
        const std::uint8_t result = NextChunk(end + padPending_);
        // The samples: whatever follows them vouches only that the file was not cut there.
        skipsSamples = frameEnd_ == 0 && skip != 0;
        return result;
    }

    std::uint8_t OnChunkBody(ByteView v) {
        switch (chunkId_) {
            case 'C':
                if (!CheckAiffComm(v, isAifc_)) return Fail();
                commValid_ = true;
                break;
            case 'N': name_ = NormalizeMediaTitle(Latin1ToWide(v.data, v.length)); break;
            case 'A': author_ = NormalizeMediaTitle(Latin1ToWide(v.data, v.length)); break;
            default: ReadId3(v); break;
        }
        return NextChunk(consumed + padPending_);
    }

    void ReadId3(ByteView v) {
        Id3v2Header header;
        if (ParseId3v2Header(v.data, v.length, header)) id3Title_ = Id3v2Title(v.data, v.length);
    }

    // Moves to the chunk header at `next`, or to the FORM end when none fits before it.
    std::uint8_t NextChunk(std::uint64_t next) {
        state_ = State::chunk_header;
        if (next <= formEnd_ && formEnd_ - next >= 8) {
            need = 8;
            skip = next - consumed;
            return kMore;
        }
        if (!commValid_) return Fail();
        if (consumed >= formEnd_) return CompleteAtFormEnd();
        need = 1;
        skip = formEnd_ - consumed;
        return kMore;
    }

    // A chunk that holds no samples (a tag, a name) ending at the FORM's end closes the file: what it
    // holds, a cover picture say, is the file's own.
    std::uint8_t CompleteAtFormEnd() {
        if (frameEnd_ >= formEnd_) VouchUntil(formEnd_);
        length = formEnd_;
        return kComplete;
    }

    State state_ = State::form_header;
    bool isAifc_ = false;
    bool commValid_ = false;
    char chunkId_ = 0;
    std::uint64_t formEnd_ = 0;
    std::uint64_t padPending_ = 0;
    std::uint64_t chunkStart_ = 0;
    std::uint64_t frameEnd_ = 0;  // end of the last chunk read that holds no samples, 0 none
    std::uint64_t salvageLength_ = 0;
    std::wstring name_;
    std::wstring author_;
    std::wstring id3Title_;
};

class AiffModule final : public carve::IFormatModule {
public:
    AiffModule() {
        d_.name = "aiff";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.aiff";
        d_.extensions = {"aif", "aifc", "aiff"};
        d_.signatures = {{8, {'A', 'I', 'F', 'F'}}, {8, {'A', 'I', 'F', 'C'}}};
        d_.headerWindow = 4096;
        d_.minSize = 54;
        d_.maxSize = kMaxAiffSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        bool aifc = false;
        std::uint64_t total = 0;
        if (length < 20 || !ReadForm(v, aifc, total)) return false;
        bool validated = false;
        for (std::uint64_t at = 12; at + 8 <= total && v.Fits(at, 8);) {
            if (!media::IsPrintableFourCc(data + at)) return false;
            const std::uint32_t size = v.LoadU32Be(at + 4);
            const std::uint64_t body = at + 8;
            if (body + size > total) return false;
            if (v.Matches(at, "COMM")) {
                // The AIFF-C compression type is needed as well before the chunk can be judged.
                if (!v.Fits(body, aifc ? 22 : 18)) break;
                if (!CheckAiffComm(v.Sub(body, size), aifc)) return false;
                validated = true;
                break;
            }
            at = body + size + (size & 1u);
        }
        match.size = total;
        match.extension = aifc ? "aifc" : "aif";
        match.score = validated ? 88 : 65;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<AiffParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const AiffModule aiffModule;
const carve::FormatRegistration aiffModuleRegistration(&aiffModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
