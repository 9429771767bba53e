// Advanced Systems Format (WMV, WMA, ASF): the Header Object read whole for the file size, the
// streams, the creation date, title and author; then the Data Object and the index objects that
// may follow it. The file ends at the size the File Properties Object announces when it is
// usable, else after the last object that belongs to the file. A broadcast file whose Data
// Object never got its size (a live capture, ffmpeg writing to a pipe) is walked packet by packet.
// The packets of a Data Object are walked too while each starts as the writer's do (error
// correction data of two bytes, 82 00 00): each such start vouches for the packets before it, and
// an index object's GUID at the Data Object's end vouches for all of it. The packets carry the
// streams' coded content, which that vouches for only as being there: each stream's type (and a
// video stream's compression) tells whether they may hold pictures of their own.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/dated_names.h"
#include "engine/formats/media/frame_codings.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

using Guid = std::array<std::uint8_t, 16>;

constexpr std::uint8_t HexDigit(char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10);
}

// A GUID's bytes as ASF stores them: the first three groups little-endian, the rest as written.
constexpr Guid MakeGuid(const char (&text)[37]) {
    constexpr int kOrder[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    Guid g{};
    for (int i = 0; i < 16; ++i) {
        g[i] = static_cast<std::uint8_t>((HexDigit(text[kOrder[i]]) << 4) | HexDigit(text[kOrder[i] + 1]));
    }
    return g;
}

constexpr Guid kHeaderObject = MakeGuid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
constexpr Guid kDataObject = MakeGuid("75B22636-668E-11CF-A6D9-00AA0062CE6C");
constexpr Guid kFileProperties = MakeGuid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
constexpr Guid kStreamProperties = MakeGuid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
constexpr Guid kVideoMedia = MakeGuid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
constexpr Guid kAudioMedia = MakeGuid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
constexpr Guid kCommandMedia = MakeGuid("59DACFC0-59E6-11D0-A3AC-00A0C90348F6");
constexpr Guid kJfifMedia = MakeGuid("B61BE100-5B4E-11CF-A8FD-00805F5C442B");
constexpr Guid kDegradableJpegMedia = MakeGuid("35907DE0-E415-11CF-A917-00805F5C442B");
constexpr Guid kContentDescription = MakeGuid("75B22633-668E-11CF-A6D9-00AA0062CE6C");
constexpr Guid kHeaderExtension = MakeGuid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
constexpr Guid kIndexObjects[] = {MakeGuid("33000890-E5B1-11CF-89F4-00A0C90349CB"),
                                  MakeGuid("D6E229D3-35DA-11D1-9034-00A0C90349BE"),
                                  MakeGuid("FEB103F8-12AD-4C64-840F-2A1D2F7AD48C"),
                                  MakeGuid("3CB73FD0-0C4A-4803-953D-EDF7B6228F0C")};
static_assert(kHeaderObject[0] == 0x30 && kHeaderObject[3] == 0x75 && kHeaderObject[15] == 0x6C);

constexpr std::uint64_t kMaxAsfSize = 0x1000000000ull;
constexpr std::uint64_t kMinHeaderSize = 102;
constexpr std::uint64_t kMaxHeaderSize = 16 * 1024 * 1024;
constexpr std::uint64_t kDataHead = 50;
constexpr std::uint64_t kObjectHead = 24;
constexpr std::uint64_t kPacketHead = 3;
constexpr unsigned kMaxHeaderObjects = 1024;
// 100-ns units from 1601-01-01 to one second after 1970-01-01.
constexpr std::uint64_t kFirstNamedFileTime = 116444736010000000ull;
constexpr std::uint64_t kFileTimeEpochSeconds = 11644473600ull;

bool IsGuid(ByteView v, std::uint64_t at, const Guid& g) {
    if (!v.Fits(at, 16)) return false;
    for (int i = 0; i < 16; ++i) {
        if (v.data[at + i] != g[i]) return false;
    }
    return true;
}

bool IsIndexObject(ByteView v) {
    for (const Guid& g : kIndexObjects) {
        if (IsGuid(v, 0, g)) return true;
    }
    return false;
}

struct AsfHeaderInfo {
    bool hasFileProperties = false;
    bool broadcast = true;
    std::uint64_t fileSize = 0;
    std::uint64_t creationTime = 0;
    std::uint32_t packetSize = 0;
    bool hasVideo = false;
    bool hasAudio = false;
    // Streams whose packets may hold a picture of their own (JPEG streams, video coded as
    // pictures), and streams of which nothing is known (file transfer, binary, a coding not known).
    bool pictureStreams = false;
    bool unknownStreams = false;
    std::wstring title;
    std::wstring author;
};

std::wstring DescriptionText(ByteView object, std::uint64_t at, std::uint64_t length) {
    if (!object.Fits(at, length)) return {};
    return NormalizeMediaTitle(Utf16ToWide(object.data + at, length, false));
}

// What a Stream Properties Object's packets carry: sound and script commands hold no file; video
// by the compression of the BITMAPINFOHEADER in its type-specific data (after the image's width,
// height, flags and format data size); JPEG streams hold pictures.
void NoteStreamCoding(ByteView streamProperties, AsfHeaderInfo& info) {
    media::SampleCoding coding = media::SampleCoding::unknown;
    if (IsGuid(streamProperties, 24, kAudioMedia) || IsGuid(streamProperties, 24, kCommandMedia)) {
        coding = media::SampleCoding::other;
    } else if (IsGuid(streamProperties, 24, kJfifMedia) || IsGuid(streamProperties, 24, kDegradableJpegMedia)) {
        coding = media::SampleCoding::pictures;
    } else if (IsGuid(streamProperties, 24, kVideoMedia)) {
        const std::uint64_t typeSpecific = streamProperties.LoadU32Le(64);
        const ByteView format = streamProperties.Sub(78, typeSpecific);
        coding = media::CompressionCoding(format.Sub(11 + 16, 4));
    }
    if (coding == media::SampleCoding::pictures) info.pictureStreams = true;
    if (coding == media::SampleCoding::unknown) info.unknownStreams = true;
}

// A stream beyond the first 127, or one with extended properties, may have its Stream Properties
// Object inside an Extended Stream Properties Object of the Header Extension, after fields of
// varying length: each such object found there counts as well.
void NoteExtendedStreams(ByteView extension, AsfHeaderInfo& info) {
    for (std::uint64_t at = 0; extension.Fits(at, kObjectHead); ++at) {
        if (!IsGuid(extension, at, kStreamProperties)) continue;
        const std::uint64_t size = extension.LoadU64Le(at + 16);
        if (size > 39 && extension.Fits(at, size)) NoteStreamCoding(extension.Sub(at, size), info);
    }
}

void ReadAsfHeaderObjects(ByteView objects, AsfHeaderInfo& info) {
    std::uint64_t offset = 0;
    for (unsigned count = 0; count < kMaxHeaderObjects && objects.Fits(offset, kObjectHead); ++count) {
        const std::uint64_t size = objects.LoadU64Le(offset + 16);
        if (size < kObjectHead || size > objects.length - offset) return;
        const ByteView o = objects.Sub(offset, size);
        if (IsGuid(o, 0, kFileProperties) && size > 103) {
            info.hasFileProperties = true;
            info.fileSize = o.LoadU64Le(40);
            info.creationTime = o.LoadU64Le(48);
            info.broadcast = (o.LoadU32Le(88) & 1) != 0;
            const std::uint32_t minimum = o.LoadU32Le(92);
            info.packetSize = minimum == o.LoadU32Le(96) ? minimum : 0;
        } else if (IsGuid(o, 0, kStreamProperties) && size > 39) {
            info.hasVideo = info.hasVideo || IsGuid(o, 24, kVideoMedia);
            info.hasAudio = info.hasAudio || IsGuid(o, 24, kAudioMedia);
            NoteStreamCoding(o, info);
        } else if (IsGuid(o, 0, kHeaderExtension)) {
            NoteExtendedStreams(o.Sub(kObjectHead, size - kObjectHead), info);
        } else if (IsGuid(o, 0, kContentDescription) && size >= 34 && info.title.empty()) {
            const std::uint64_t titleLength = o.LoadU16Le(24);
            const std::uint64_t authorLength = o.LoadU16Le(26);
            info.title = DescriptionText(o, 34, titleLength);
            info.author = DescriptionText(o, 34 + titleLength, authorLength);
        }
        offset += size;
    }
}

bool IsHeaderObjectHead(ByteView v) {
    const std::uint64_t size = v.LoadU64Le(16);
    const std::uint32_t objects = v.LoadU32Le(24);
    return IsGuid(v, 0, kHeaderObject) && size >= kMinHeaderSize && size <= kMaxHeaderSize && objects >= 3 &&
           objects <= 4096 && v.LoadU8(28) == 1 && v.LoadU8(29) == 2;
}

// The file size the File Properties Object announces, when a carver may trust it.
std::uint64_t UsableFileSize(const AsfHeaderInfo& info, std::uint64_t headerSize) {
    if (!info.hasFileProperties || info.broadcast) return 0;
    return info.fileSize >= headerSize + kDataHead && info.fileSize <= kMaxAsfSize ? info.fileSize : 0;
}

// A Data Object whose size is its head and as many packets of the fixed size as it counts.
bool CountsItsPackets(ByteView dataHead, std::uint32_t packetSize) {
    const std::uint64_t size = dataHead.LoadU64Le(16);
    const std::uint64_t packets = dataHead.LoadU64Le(40);
    return packetSize != 0 && packets != 0 && packets <= kMaxAsfSize / packetSize &&
           size == packets * packetSize + kDataHead;
}

bool IsPacketStart(ByteView v) { return v.LoadU8(0) == 0x82 && v.LoadU8(1) == 0 && v.LoadU8(2) == 0; }

const char* ExtensionOf(const AsfHeaderInfo& info) { return info.hasVideo ? "wmv" : info.hasAudio ? "wma" : "asf"; }

class AsfParser final : public media::StreamParser {
public:
    AsfParser() : StreamParser(30) {}

    // The packets hold no file of another kind where every stream is sound or video coded as
    // frames that are no pictures; a picture may be a frame of a stream coded as pictures; of a
    // stream not known they may hold anything. The header is read whole: a picture in its tags
    // (WM/Picture) is never passed over.
    [[nodiscard]] carve::Holding Holds(std::uint64_t, std::uint64_t, carve::FormatCategory category) const override {
        if (info_.unknownStreams) return carve::Holding::maybe;
        return info_.pictureStreams ? media::FramesHold(category) : media::SamplesHold(category);
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (declaredEnd_ != 0) return fed >= declaredEnd_ ? declaredEnd_ : 0;
        if (!dataAccepted_) return 0;
        if (fed >= lastObjectEnd_) return lastObjectEnd_;
        return previousObjectEnd_ >= dataEnd_ ? previousObjectEnd_ : 0;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override {
        if (declaredEnd_ != 0 || !dataAccepted_ || state_ == kHeaderHead || state_ == kHeader || have != 0 ||
            skip != 0 || consumed != lastObjectEnd_) {
            return 0;
        }
        return consumed;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (!headerDone_) return;
        match.extension = ExtensionOf(info_);
        std::wstring name = info_.hasVideo ? info_.title : JoinWithDash(info_.author, info_.title);
        if (name.empty() && info_.creationTime >= kFirstNamedFileTime) {
            const std::uint64_t seconds = info_.creationTime / 10000000 - kFileTimeEpochSeconds;
            name = DatedName(info_.hasAudio && !info_.hasVideo ? L"REC_" : L"VID_", static_cast<std::int64_t>(seconds));
        }
        if (!name.empty()) match.name = name;
    }

    // Packets walked without a Data Object size end where they stop: a guess, not a size.
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return packetWalk_ ? carve::EndConfidence::kUnverified : carve::EndConfidence::kExact;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        switch (state_) {
            case kHeaderHead: return OnHeaderHead(v);
            case kHeader: return OnHeader(v);
            case kPacket: return OnPacket(v);
            case kDataPacket: return OnDataPacket(v);
            default: return dataAccepted_ ? OnLaterObject(v) : OnDataObject(v);
        }
    }

    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t) override {
        if (declaredEnd_ == 0 || skip != 0 || consumed != declaredEnd_) return kMore;
        length = declaredEnd_;
        return kComplete;
    }

private:
    enum State : std::uint8_t { kHeaderHead = 0, kHeader = 1, kObjects = 2, kPacket = 3, kDataPacket = 4 };

    std::uint8_t OnHeaderHead(ByteView v) {
        if (!IsHeaderObjectHead(v)) return kReject;
        state_ = kHeader;
        need = v.LoadU64Le(16);
        grow = true;
        return kMore;
    }

    std::uint8_t OnHeader(ByteView v) {
        ReadAsfHeaderObjects(v.Sub(30, v.length - 30), info_);
        headerDone_ = true;
        if (!info_.hasFileProperties) return kReject;
        declaredEnd_ = UsableFileSize(info_, v.length);
        lastObjectEnd_ = v.length;
        state_ = kObjects;
        need = kDataHead;
        return kMore;
    }

    std::uint8_t OnDataObject(ByteView v) {
        if (!IsGuid(v, 0, kDataObject)) return kReject;
        const std::uint64_t start = consumed - v.length;
        std::uint64_t size = v.LoadU64Le(16);
        const std::uint64_t packets = v.LoadU64Le(40);
        const std::uint32_t packetSize = info_.packetSize;
        if (info_.broadcast && packets == 0 && (size == 0 || size == kDataHead) && packetSize >= kObjectHead &&
            packetSize <= media::kMaxStreamRecord) {
            packetWalk_ = true;
            dataAccepted_ = true;
            dataEnd_ = consumed;
            Advance(consumed);
            state_ = kPacket;
            need = 3;
            return kMore;
        }
        if (size == 0) {
            if (packetSize == 0 || packets > kMaxAsfSize / packetSize) return kReject;
            size = packetSize * packets + kDataHead;
        }
        // Checked as size <= limit - start: start + size wraps for a 64-bit size.
        if (size < kDataHead || size > kMaxAsfSize - start) return kReject;
        // A tagger that grew the header (mutagen, adding a cover) leaves the announced file size as
        // it was: a Data Object that its own packet count confirms then runs past it, and the file
        // ends after its objects instead.
        if (declaredEnd_ != 0 && declaredEnd_ < start + size && CountsItsPackets(v, packetSize)) declaredEnd_ = 0;
        dataEnd_ = start + size;
        dataAccepted_ = true;
        const std::uint8_t r = Accept(start + size, true);
        if (r != kMore) return r;
        if (packetSize < kObjectHead || consumed + packetSize > dataEnd_) {
            // Packets not walked: the data as a whole.
            skipsSamples = skip != 0;
            return r;
        }
        state_ = kDataPacket;
        skip = 0;
        need = kPacketHead;
        return kMore;
    }

    // The start of a packet of the Data Object, `packetSize` bytes after the one before.
    std::uint8_t OnDataPacket(ByteView v) {
        const std::uint64_t next = consumed - kPacketHead + info_.packetSize;
        if (IsPacketStart(v)) {
            VouchBeforeRecord(kPacketHead);
            if (next + info_.packetSize <= dataEnd_) {
                skip = next - consumed;
                skipsSamples = true;
                // A packet that does not start as the writer's has the rest of the data passed
                // over: where the packets hold no file, they run on to the data's end.
                if (!info_.unknownStreams && !info_.pictureStreams) samplesRunOn = dataEnd_;
                return kMore;
            }
        }
        // The last packet, or one that does not start as the writer's: the rest of the data as a
        // whole, as its size says, the start that did not fit included (a file written over the
        // packets may begin there).
        state_ = kObjects;
        need = kObjectHead;
        skip = dataEnd_ - consumed;
        skipsSamples = skip != 0;
        passesRecord = !IsPacketStart(v);
        if (skip == 0 && declaredEnd_ == dataEnd_) return CompleteAt(dataEnd_);
        return kMore;
    }

    std::uint8_t OnPacket(ByteView v) {
        if (IsPacketStart(v)) {
            const std::uint64_t end = consumed - 3 + info_.packetSize;
            if (end > kMaxAsfSize) return EndFile();
            VouchBeforeRecord(kPacketHead);
            Advance(end);
            skip = info_.packetSize - 3;
            skipsSamples = true;
            return kMore;
        }
        state_ = kObjects;
        need = kObjectHead;
        grow = true;
        return kMore;
    }

    std::uint8_t OnLaterObject(ByteView v) {
        const std::uint64_t start = consumed - v.length;
        const std::uint64_t size = v.LoadU64Le(16);
        if (IsIndexObject(v) && size >= kObjectHead && size <= kMaxAsfSize - start) {
            // An index object's GUID where the object before it ended: that object was the file's.
            if (declaredEnd_ == 0 || start + size <= declaredEnd_) VouchBeforeRecord(v.length);
            return Accept(start + size, false);
        }
        return EndFile();
    }

    void Advance(std::uint64_t end) {
        previousObjectEnd_ = lastObjectEnd_;
        lastObjectEnd_ = end;
    }

    std::uint8_t CompleteAt(std::uint64_t end) {
        length = end;
        return kComplete;
    }

    // The file ends at the announced size (passing over what lies before it) or after the last
    // object that belongs to it.
    std::uint8_t EndFile() {
        if (declaredEnd_ == 0) return CompleteAt(lastObjectEnd_);
        if (declaredEnd_ <= consumed) return CompleteAt(declaredEnd_);
        state_ = kObjects;
        need = kObjectHead;
        skip = declaredEnd_ - consumed;
        return kMore;
    }

    std::uint8_t Accept(std::uint64_t end, bool isData) {
        if (declaredEnd_ != 0 && declaredEnd_ < end) return isData ? kReject : EndFile();
        Advance(end);
        state_ = kObjects;
        need = kObjectHead;
        skip = end - consumed;
        if (skip == 0 && declaredEnd_ == end) return CompleteAt(end);
        return kMore;
    }

    State state_ = kHeaderHead;
    bool headerDone_ = false;
    bool dataAccepted_ = false;
    bool packetWalk_ = false;
    std::uint64_t declaredEnd_ = 0;
    std::uint64_t dataEnd_ = 0;
    std::uint64_t lastObjectEnd_ = 0;
    std::uint64_t previousObjectEnd_ = 0;
    AsfHeaderInfo info_;
};

class AsfModule final : public carve::IFormatModule {
public:
    AsfModule() {
        d_.name = "asf";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.asf";
        d_.extensions = {"asf", "wmv", "wma"};
        d_.signatures = {{0, {kHeaderObject.begin(), kHeaderObject.end()}}};
        d_.headerWindow = 16384;
        d_.minSize = 1024;
        d_.maxSize = kMaxAsfSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 54 || !IsHeaderObjectHead(v)) return false;
        const std::uint64_t headerSize = v.LoadU64Le(16);
        const ByteView header = v.Sub(0, headerSize);
        for (std::uint64_t at = 30; header.Fits(at, kObjectHead);) {
            const std::uint64_t size = header.LoadU64Le(at + 16);
            if (size < kObjectHead || size > headerSize - at) return false;
            at += size;
        }
        AsfHeaderInfo info;
        ReadAsfHeaderObjects(header.Sub(30, header.length - 30), info);
        if (info.hasFileProperties && !info.broadcast) {
            const std::uint64_t fileSize = UsableFileSize(info, headerSize);
            if (fileSize == 0) return false;
            // The announced size is taken only where the Data Object is seen to end within it: a
            // tagger that grew the header may have left it as it was.
            const ByteView data = v.Sub(headerSize, kDataHead);
            if (data.length == kDataHead && IsGuid(data, 0, kDataObject) &&
                data.LoadU64Le(16) <= fileSize - headerSize) {
                match.size = fileSize;
            }
        }
        if (headerSize <= length) match.extension = ExtensionOf(info);
        match.score = 95;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<AsfParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const AsfModule asfModule;
const carve::FormatRegistration asfModuleRegistration(&asfModule);

}  // namespace
}  // namespace velmora::engine::formats::video
