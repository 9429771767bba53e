// Flash Video: a 9-byte header, then a chain of tags (an 11-byte header, the data, and a 32-bit
// PreviousTagSize that repeats the tag's size), walked until the chain breaks. The first tag,
// when it is the "onMetaData" script tag, names the file by its title or creation date. The data
// of an audio or video tag is coded sound or frames, which the size behind it vouches for only as
// being there.
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/dated_names.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxFlvSize = 0x400000000ull;
constexpr std::uint32_t kMinDataOffset = 9;
constexpr std::uint32_t kMaxDataOffset = 1024;
constexpr std::uint32_t kTagHeader = 11;
constexpr std::uint32_t kMaxScriptTag = 65536;
constexpr std::uint8_t kScriptTag = 18;
constexpr unsigned kMaxAmfDepth = 8;
constexpr unsigned kMaxAmfPairs = 4096;

// Header tests that the first 9 bytes allow: "FLV", version 1, audio and video flags only, and
// a data offset of 9..1024.
bool IsFlvHeader(ByteView v) {
    const std::uint32_t offset = v.LoadU32Be(5);
    return v.Fits(0, 9) && v.Matches(0, "FLV") && v.LoadU8(3) == 1 && (v.LoadU8(4) & ~0x05u) == 0 &&
           offset >= kMinDataOffset && offset <= kMaxDataOffset;
}

std::uint32_t U24(ByteView v, std::uint64_t at) {
    return (static_cast<std::uint32_t>(v.LoadU8(at)) << 16) | (static_cast<std::uint32_t>(v.LoadU8(at + 1)) << 8) |
           v.LoadU8(at + 2);
}

// A tag header that can continue the chain: audio, video or script, stream id 0, some data.
bool IsTagHeader(ByteView tag) {
    const std::uint8_t type = tag.LoadU8(0);
    const std::uint8_t kind = type & 0x1F;
    return tag.Fits(0, kTagHeader) && type < 64 && (kind == 8 || kind == 9 || kind == kScriptTag) &&
           U24(tag, 8) == 0 && U24(tag, 1) != 0;
}

struct AmfReader {
    ByteView bytes;
    std::uint64_t at = 0;

    bool Skip(std::uint64_t count) {
        if (!bytes.Fits(at, count)) return false;
        at += count;
        return true;
    }
    bool Byte(std::uint8_t& out) {
        if (!bytes.Fits(at, 1)) return false;
        out = bytes.data[at++];
        return true;
    }
    bool U32(std::uint32_t& out) {
        if (!bytes.Fits(at, 4)) return false;
        out = bytes.LoadU32Be(at);
        at += 4;
        return true;
    }
};

bool ReadAmfString(AmfReader& r, std::string& out) {
    if (!r.bytes.Fits(r.at, 2)) return false;
    const std::uint16_t n = r.bytes.LoadU16Be(r.at);
    if (!r.bytes.Fits(r.at + 2, n)) return false;
    out.assign(reinterpret_cast<const char*>(r.bytes.data + r.at + 2), n);
    r.at += 2ull + n;
    return true;
}

bool ReadAmfValue(AmfReader& r, std::string& out, unsigned depth);

// Key and value pairs of an object or ECMA array up to the empty key and its end marker 9.
bool ReadAmfPairs(AmfReader& r, unsigned depth) {
    std::string key;
    std::string ignored;
    for (unsigned pairs = 0; pairs <= kMaxAmfPairs; ++pairs) {
        if (!ReadAmfString(r, key)) return false;
        if (key.empty()) {
            std::uint8_t end = 0;
            return r.Byte(end) && end == 9;
        }
        if (!ReadAmfValue(r, ignored, depth + 1)) return false;
    }
    return false;
}

bool ReadAmfValue(AmfReader& r, std::string& out, unsigned depth) {
    if (depth > kMaxAmfDepth) return false;
    std::uint8_t marker = 0;
    if (!r.Byte(marker)) return false;
    std::uint32_t count = 0;
    switch (marker) {
        case 0: return r.Skip(8);
        case 1: return r.Skip(1);
        case 2: return ReadAmfString(r, out);
        case 5:
        case 6: return true;
        case 11: return r.Skip(10);
        case 12: return r.U32(count) && r.Skip(count);
        case 3: return ReadAmfPairs(r, depth);
        case 8: return r.Skip(4) && ReadAmfPairs(r, depth);
        case 10: {
            if (!r.U32(count)) return false;
            std::string ignored;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (i == kMaxAmfPairs) return true;
                if (!ReadAmfValue(r, ignored, depth + 1)) return false;
            }
            return true;
        }
        default: return false;
    }
}

// What onMetaData tells: the file's name, by its title or creation date, and its size as the
// writer filled it in once the file was written ("filesize"; 0 where it states none).
struct FlvMetadata {
    std::wstring name;
    std::uint64_t fileSize = 0;
};

// A number value (an AMF double) at the reader's position that is a whole size a file can have;
// 0 otherwise. The reader does not move.
std::uint64_t AmfFileSize(const AmfReader& r) {
    if (!r.bytes.Fits(r.at, 9) || r.bytes.LoadU8(r.at) != 0) return 0;
    const double value = std::bit_cast<double>(r.bytes.LoadU64Be(r.at + 1));
    if (!(value >= 1.0 && value <= static_cast<double>(kMaxFlvSize)) || value != std::floor(value)) return 0;
    return static_cast<std::uint64_t>(value);
}

FlvMetadata ReadFlvMetadata(ByteView data) {
    AmfReader r{data};
    std::uint8_t marker = 0;
    std::string text;
    if (!r.Byte(marker) || marker != 2 || !ReadAmfString(r, text) || text != "onMetaData") return {};
    if (!r.Byte(marker) || (marker != 8 && marker != 3)) return {};
    if (marker == 8 && !r.Skip(4)) return {};
    FlvMetadata out;
    std::string title;
    std::string date;
    for (unsigned pairs = 0; pairs < kMaxAmfPairs && r.bytes.Fits(r.at, 2); ++pairs) {
        std::string key;
        std::string value;
        if (!ReadAmfString(r, key) || key.empty()) break;
        if (key == "filesize" && out.fileSize == 0) out.fileSize = AmfFileSize(r);
        if (!ReadAmfValue(r, value, 0)) break;
        if (key == "title" && title.empty()) title = value;
        if (key == "creationdate" && date.empty()) date = value;
    }
    if (!title.empty()) {
        out.name = NormalizeMediaTitle(platform::Utf8ToWide(title));
        if (!out.name.empty()) return out;
    }
    out.name = DatedNameFromText(L"VID_", date);
    std::int64_t seconds = 0;
    if (out.name.empty() && ParseTextDate(date, seconds)) out.name = DatedName(L"VID_", seconds);
    return out;
}

class FlvParser final : public media::StreamParser {
public:
    FlvParser() : StreamParser(9) {}

    [[nodiscard]] carve::Holding Holds(std::uint64_t, std::uint64_t, carve::FormatCategory category) const override {
        return media::SamplesHold(category);
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        if (tagCount_ == 0) return 0;
        return ChainEnd();
    }

    void Describe(carve::HeaderMatch& match) override {
        if (!name_.empty()) match.name = name_;
    }

    // A PreviousTagSize that does not repeat its tag's size, or a 0 where the writer filled the
    // field before, says the tag's data is not all the file's: the file was cut inside that tag,
    // or damaged there. It still ends before that tag, as the chain allows, but not as a file
    // known to be whole. So does a chain that ends short of the size the metadata states: a tag
    // header that does not fit ends the chain as the file's end does, but the file went on (cut
    // there, or a file written over its tags).
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        const bool zeroAfterFilled = zeroSizeEnd_ != 0 && sizesFilled_;
        const bool endsShort = statedSize_ != 0 && lastTagEnd_ < statedSize_;
        return chainBroken_ || zeroAfterFilled || endsShort ? carve::EndConfidence::kUnverified
                                                            : carve::EndConfidence::kExact;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        switch (state_) {
            case kFileHeader: return OnFileHeader(v);
            case kFirstTagSize: return OnFirstTagSize(v);
            case kTag: return OnTag(v);
            case kScript: return OnScript(v);
            default: return OnTagSize(v);
        }
    }

private:
    enum State : std::uint8_t { kFileHeader = 0, kFirstTagSize = 1, kTag = 2, kScript = 3, kTagSize = 4 };

    [[nodiscard]] std::uint64_t ChainEnd() const { return zeroSizeEnd_ != 0 ? zeroSizeEnd_ : lastTagEnd_; }

    std::uint8_t EndChain() {
        if (tagCount_ == 0) return kReject;
        length = ChainEnd();
        return kComplete;
    }

    std::uint8_t OnFileHeader(ByteView v) {
        if (!IsFlvHeader(v)) return kReject;
        skip = v.LoadU32Be(5) - 9;
        need = 4;
        state_ = kFirstTagSize;
        return kMore;
    }

    std::uint8_t OnFirstTagSize(ByteView v) {
        if (v.LoadU32Be(0) != 0) return kReject;
        lastTagEnd_ = consumed;
        need = kTagHeader;
        state_ = kTag;
        return kMore;
    }

    std::uint8_t OnTag(ByteView v) {
        if (!IsTagHeader(v)) return EndChain();
        tagDataSize_ = U24(v, 1);
        const bool first = !sawTag_;
        sawTag_ = true;
        if (first && (v.LoadU8(0) & 0x1F) == kScriptTag && tagDataSize_ <= kMaxScriptTag && name_.empty()) {
            need = tagDataSize_;
            state_ = kScript;
            return kMore;
        }
        skip = tagDataSize_;
        skipsSamples = (v.LoadU8(0) & 0x1F) != kScriptTag;
        need = 4;
        state_ = kTagSize;
        return kMore;
    }

    std::uint8_t OnScript(ByteView v) {
        FlvMetadata metadata = ReadFlvMetadata(v);
        name_ = std::move(metadata.name);
        statedSize_ = metadata.fileSize;
        need = 4;
        state_ = kTagSize;
        return kMore;
    }

    // A PreviousTagSize of 0 is what a writer that never fills the field leaves after every tag:
    // the tag counts, and the file ends right after its data unless a valid tag header follows.
    std::uint8_t OnTagSize(ByteView v) {
        const std::uint32_t previous = v.LoadU32Be(0);
        const bool filled = previous == tagDataSize_ + kTagHeader;
        if (!filled && previous != 0) {
            chainBroken_ = true;
            return EndChain();
        }
        sizesFilled_ = sizesFilled_ || filled;
        // A size that repeats the tag's (32 bits) closes the tag: its data was the file's own. A 0,
        // what freed clusters hold, vouches for nothing.
        if (filled) VouchUntil(consumed);
        ++tagCount_;
        zeroSizeEnd_ = previous == 0 ? consumed - 4 : 0;
        lastTagEnd_ = consumed;
        need = kTagHeader;
        state_ = kTag;
        return kMore;
    }

    State state_ = kFileHeader;
    std::uint32_t tagDataSize_ = 0;
    std::uint64_t tagCount_ = 0;
    std::uint64_t lastTagEnd_ = 0;
    std::uint64_t zeroSizeEnd_ = 0;
    bool sawTag_ = false;
    bool sizesFilled_ = false;  // a PreviousTagSize repeated its tag's size
    bool chainBroken_ = false;  // a PreviousTagSize neither repeated its tag's size nor was 0
    std::uint64_t statedSize_ = 0;  // by the metadata, 0 where it states none
    std::wstring name_;
};

class FlvModule final : public carve::IFormatModule {
public:
    FlvModule() {
        d_.name = "flv";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.flv";
        d_.extensions = {"flv"};
        d_.signatures = {{0, {'F', 'L', 'V', 0x01}}};
        d_.headerWindow = 4096;
        d_.minSize = 64;
        d_.maxSize = kMaxFlvSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 13 || !IsFlvHeader(v)) return false;
        const std::uint64_t offset = v.LoadU32Be(5);
        if (!v.Fits(offset, 4) || v.LoadU32Be(offset) != 0) return false;
        match.score = 75;
        const std::uint64_t tag = offset + 4;
        if (length < tag + kTagHeader) return true;
        const ByteView header = v.Sub(tag, kTagHeader);
        if (!IsTagHeader(header)) return false;
        const std::uint64_t dataSize = U24(header, 1);
        const std::uint64_t tagEnd = tag + kTagHeader + dataSize;
        if (v.Fits(tagEnd, 4)) {
            if (v.LoadU32Be(tagEnd) != dataSize + kTagHeader) return false;
            match.score = 90;
        }
        if ((header.LoadU8(0) & 0x1F) == kScriptTag && v.Fits(tag + kTagHeader, dataSize)) {
            match.name = ReadFlvMetadata(v.Sub(tag + kTagHeader, dataSize)).name;
        }
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<FlvParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const FlvModule flvModule;
const carve::FormatRegistration flvModuleRegistration(&flvModule);

}  // namespace
}  // namespace velmora::engine::formats::video
