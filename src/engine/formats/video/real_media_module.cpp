// RealMedia (RM, RMVB): the ".RMF" file header, then top-level chunks (identifier, 32-bit size
// that counts the 10-byte chunk header, object version) to the first chunk that does not continue
// the file. The content description names the file; a media properties chunk naming RealVideo 3
// or 4 makes it "rmvb". A 128-byte "TAG" trailer after the data belongs to the file. The packets
// inside a DATA chunk are walked: its size is trusted only where they fill it. A packet's data is
// coded sound or frames, which the header after it vouches for only as being there.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxRmSize = 0x200000000ull;
constexpr std::uint64_t kFileHeader = 18;
constexpr std::uint64_t kRealChunkHeader = 10;
constexpr std::uint64_t kTrailer = 128;
constexpr std::uint64_t kMaxGatheredChunk = 1024 * 1024;
constexpr unsigned kHeaderChunks = 64;
// A DATA chunk's own header after the chunk header: the packet count and the next DATA chunk.
constexpr std::uint64_t kDataHeader = 8;
// A packet: object version (0 or 1), length with this header, stream, time stamp, flags.
constexpr std::uint64_t kPacketLength = 4;  // the bytes of its header read to walk on
constexpr std::uint64_t kLeastPacket = 12;
// What ffmpeg writes after the last packet, inside the DATA chunk it states 10 bytes longer.
constexpr std::uint64_t kEndMarker = 8;

constexpr const char* kChunkIds[] = {"CONT", "DATA", "INDX", "MDPR", "PROP", "RJMD", "RMJE", "RMMD"};

bool IsChunkId(ByteView v, std::uint64_t at) {
    for (const char* id : kChunkIds) {
        if (v.Matches(at, id)) return true;
    }
    return false;
}

bool IsFileHeader(ByteView v) {
    const std::uint32_t headers = v.LoadU32Be(14);
    return v.Fits(0, kFileHeader) && v.Matches(0, ".RMF") && v.LoadU32Be(4) == 18 && v.LoadU16Be(8) <= 1 &&
           v.LoadU32Be(10) <= 1 && headers >= 3 && headers <= 4096;
}

// "VIDO" followed by the RealVideo 3 or 4 codec id anywhere in a media properties chunk.
bool NamesRealVideo34(ByteView v) {
    for (std::uint64_t at = 0; v.Fits(at, 8); ++at) {
        if (v.Matches(at, "VIDO") && (v.Matches(at + 4, "RV40") || v.Matches(at + 4, "RV30"))) return true;
    }
    return false;
}

class RmParser final : public media::StreamParser {
public:
    RmParser() : StreamParser(kFileHeader) {}

    [[nodiscard]] carve::Holding Holds(std::uint64_t, std::uint64_t, carve::FormatCategory category) const override {
        return media::SamplesHold(category);
    }

    // The end of a chunk is taken from its header, so it is exact only once its bytes were fed.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (!sawData_) return 0;
        if (fed < lastChunkEnd_) approximate_ = true;
        return lastChunkEnd_;
    }

    void Describe(carve::HeaderMatch& match) override {
        match.extension = isRealVideo34_ ? "rmvb" : "rm";
        const std::wstring name = JoinWithDash(author_, title_);
        if (!name.empty()) match.name = name;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        if (openEnded_) return carve::EndConfidence::kUnverified;
        return approximate_ ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

    // Packets that broke off before their count while the DATA chunk went on: the chunk holds
    // bytes that are not the file's own (a foreign cluster, a zeroed one).
    [[nodiscard]] bool SuspectsForeignData() const override { return foreignData_; }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        switch (state_) {
            case kHeader: return OnFileHeader(v);
            case kBody: return OnBody(v);
            case kTrailerBlock:
                length = consumed;
                return kComplete;
            case kDataCounts: return OnDataCounts(v);
            case kPacket: return OnPacket(v);
            case kShortTail: return PacketsStop(v, consumed - size);
            case kEndMarkerBlock: return OnEndMarker(v, consumed - size);
            case kOpenPacket: return OnOpenPacket(v);
            case kOpenEndMarker: return OnOpenEndMarker(v);
            default: return OnChunkHeader(v);
        }
    }

private:
    enum State : std::uint8_t {
        kHeader = 0,
        kChunk = 1,
        kBody = 2,
        kTrailerBlock = 3,
        kDataCounts = 4,
        kPacket = 5,
        kShortTail = 6,
        kEndMarkerBlock = 7,
        kOpenPacket = 8,
        kOpenEndMarker = 9,
    };

    std::uint8_t OnFileHeader(ByteView v) {
        if (!IsFileHeader(v)) return kReject;
        lastChunkEnd_ = kFileHeader;
        state_ = kChunk;
        need = kRealChunkHeader;
        return kMore;
    }

    std::uint8_t OnChunkHeader(ByteView v) {
        if (sawData_ && v.Matches(0, "TAG")) {
            state_ = kTrailerBlock;
            need = kTrailer;
            grow = true;
            return kMore;
        }
        const std::uint64_t size = v.LoadU32Be(4);
        const bool data = v.Matches(0, "DATA");
        // Checked as size <= limit - start, so that no sum can wrap.
        const std::uint64_t start = consumed - kRealChunkHeader;
        if (!IsChunkId(v, 0) || size < kRealChunkHeader || v.LoadU16Be(8) > 2 || (data && size <= 17) ||
            start > kMaxRmSize || size > kMaxRmSize - start) {
            if (!sawData_) return kReject;
            length = lastChunkEnd_;
            return kComplete;
        }
        chunkEnd_ = start + size;
        // One of the chunk identifiers where the chunk before it ended: that chunk was the file's.
        VouchBeforeRecord(kRealChunkHeader);
        const bool gathered = v.Matches(0, "MDPR") || v.Matches(0, "CONT");
        if (gathered && size > kRealChunkHeader && size <= kMaxGatheredChunk) {
            isMediaProperties_ = v.Matches(0, "MDPR");
            state_ = kBody;
            need = size - kRealChunkHeader;
            return kMore;
        }
        sawData_ = sawData_ || data;
        lastChunkEnd_ = chunkEnd_;
        if (data) {
            state_ = kDataCounts;
            need = kDataHeader;
            return kMore;
        }
        skip = size - kRealChunkHeader;
        need = kRealChunkHeader;
        return kMore;
    }

    std::uint8_t OnDataCounts(ByteView v) {
        packetsStated_ = v.LoadU32Be(0);
        packets_ = 0;
        if (consumed != chunkEnd_) return AskPacket(chunkEnd_ - consumed);
        // A DATA chunk of its header alone, without a packet count: a writer that could not come
        // back to fill them in (a stream written to a pipe) left its packets behind it.
        if (packetsStated_ == 0) {
            state_ = kOpenPacket;
            need = kPacketLength;
            return kMore;
        }
        return NextChunk();
    }

    // Packets after an empty DATA chunk, walked to where they stop: an end nothing states. A
    // chunk there instead (no packet yet) is read as one.
    std::uint8_t OnOpenPacket(ByteView v) {
        const std::uint64_t start = consumed - kPacketLength;
        const std::uint64_t size = v.LoadU16Be(2);
        if (v.LoadU16Be(0) <= 1 && size >= kLeastPacket && start + size <= kMaxRmSize) {
            VouchBeforeRecord(kPacketLength);
            ++packets_;
            openEnded_ = true;
            lastChunkEnd_ = start + size;
            skip = size - kPacketLength;
            skipsSamples = true;
            need = kPacketLength;
            return kMore;
        }
        if (packets_ != 0 && v.LoadU32Be(0) == 0) {
            state_ = kOpenEndMarker;
            need = kEndMarker;
            grow = true;
            return kMore;
        }
        state_ = kChunk;
        need = kRealChunkHeader;
        grow = true;
        return kMore;
    }

    // Zeros of the end marker's length after the open packets are the writer's end marker.
    std::uint8_t OnOpenEndMarker(ByteView v) {
        if (v.LoadU32Be(kPacketLength) == 0) {
            lastChunkEnd_ = consumed;
            return NextChunk();
        }
        state_ = kChunk;
        need = kRealChunkHeader;
        grow = true;
        return kMore;
    }

    // The next packet header, `left` bytes before the DATA chunk's end (not 0); fewer bytes than
    // a header are what is left after the packets.
    std::uint8_t AskPacket(std::uint64_t left) {
        state_ = left < kPacketLength ? kShortTail : kPacket;
        need = std::min(left, kPacketLength);
        return kMore;
    }

    std::uint8_t OnPacket(ByteView v) {
        const std::uint64_t start = consumed - kPacketLength;
        const std::uint64_t size = v.LoadU16Be(2);
        if (v.LoadU16Be(0) > 1 || size < kLeastPacket || size > chunkEnd_ - start) return PacketsStop(v, start);
        // A packet header (object version 0 or 1, a length that fits the chunk) where the packet
        // before it ended: that packet was the file's.
        VouchBeforeRecord(kPacketLength);
        ++packets_;
        skip = size - kPacketLength;
        skipsSamples = true;
        // Only the version is checked: the length, bounded by the chunk alone, and the rest of the
        // header go with the packet's data, where a file written over the packets may begin.
        passesFrom = start + 2;
        // Packets still missing: a header behind this one that does not fit has the rest of the
        // chunk passed over (PacketsStop), so the packets run on to the chunk's end.
        if (packetsStated_ == 0 || packets_ != packetsStated_) samplesRunOn = chunkEnd_;
        if (start + size == chunkEnd_) return NextChunk();
        return AskPacket(chunkEnd_ - start - size);
    }

    // The packets ended at `stop`, before the DATA chunk did; `record`, read last, begins there.
    std::uint8_t PacketsStop(ByteView record, std::uint64_t stop) {
        if (packetsStated_ == 0 || packets_ != packetsStated_) {
            // Packets are missing: the chunk's size stands, but not all its bytes are the file's
            // (a foreign or zeroed cluster in place of some).
            foreignData_ = true;
            skip = chunkEnd_ - consumed;
            skipsSamples = skip != 0;
            passesFrom = stop;
            return NextChunk();
        }
        // Every packet is there: only an end marker of zeros may follow them in the chunk.
        const std::uint64_t marker = std::min(kEndMarker, chunkEnd_ - stop);
        if (record.length >= marker) return OnEndMarker(record, stop);
        state_ = kEndMarkerBlock;
        need = marker;
        grow = true;
        return kMore;
    }

    // The record at `stop` holds the bytes that follow the last packet in the DATA chunk (up to
    // the end marker's length). Zeros that fill the chunk to its stated end leave that end sound.
    // Where the chunk states more (ffmpeg states 10 bytes past what it writes), the data ends with
    // the marker, or with the packets when no marker follows them, and that end is approximate;
    // the chunks behind it are looked for there.
    std::uint8_t OnEndMarker(ByteView record, std::uint64_t stop) {
        const std::uint64_t marker = std::min(kEndMarker, chunkEnd_ - stop);
        bool zeros = true;
        for (std::uint64_t i = 0; i < marker; ++i) zeros = zeros && record.LoadU8(i) == 0;
        if (zeros && chunkEnd_ - stop <= kEndMarker) return NextChunk();
        approximate_ = true;
        if (zeros) {
            lastChunkEnd_ = stop + kEndMarker;
            return NextChunk();
        }
        lastChunkEnd_ = stop;
        state_ = kChunk;
        need = kRealChunkHeader;
        grow = true;
        return kMore;
    }

    std::uint8_t NextChunk() {
        state_ = kChunk;
        need = kRealChunkHeader;
        return kMore;
    }

    std::uint8_t OnBody(ByteView body) {
        if (isMediaProperties_) {
            isRealVideo34_ = isRealVideo34_ || NamesRealVideo34(body);
        } else if (title_.empty()) {
            const std::uint64_t titleLength = body.LoadU16Be(0);
            if (body.Fits(2, titleLength)) {
                title_ = NormalizeMediaTitle(Latin1ToWide(body.data + 2, titleLength));
                const std::uint64_t authorLength = body.LoadU16Be(2 + titleLength);
                if (body.Fits(2 + titleLength, 2) && body.Fits(4 + titleLength, authorLength)) {
                    author_ = NormalizeMediaTitle(Latin1ToWide(body.data + 4 + titleLength, authorLength));
                }
            }
        }
        lastChunkEnd_ = chunkEnd_;
        state_ = kChunk;
        need = kRealChunkHeader;
        return kMore;
    }

    State state_ = kHeader;
    std::uint64_t chunkEnd_ = 0;
    std::uint64_t lastChunkEnd_ = 0;
    bool isMediaProperties_ = false;
    bool sawData_ = false;
    bool isRealVideo34_ = false;
    bool approximate_ = false;
    bool foreignData_ = false;
    bool openEnded_ = false;  // packets were walked behind an empty DATA chunk
    std::uint64_t packetsStated_ = 0;  // by the DATA chunk being walked
    std::uint64_t packets_ = 0;        // walked in it so far
    std::wstring title_;
    std::wstring author_;
};

class RealMediaModule final : public carve::IFormatModule {
public:
    RealMediaModule() {
        d_.name = "rm";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.rm";
        d_.extensions = {"rm", "rmvb"};
        d_.signatures = {{0, {'.', 'R', 'M', 'F', 0, 0, 0, 0x12}}};
        d_.headerWindow = 4096;
        d_.minSize = 64;
        d_.maxSize = kMaxRmSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 28 || !IsFileHeader(v)) return false;
        if (!IsChunkId(v, kFileHeader) || v.LoadU32Be(kFileHeader + 4) < kRealChunkHeader) return false;
        match.score = v.Matches(kFileHeader, "PROP") && v.LoadU32Be(kFileHeader + 4) > 49 ? 90 : 75;
        bool realVideo34 = false;
        std::uint64_t at = kFileHeader;
        for (unsigned count = 0; count < kHeaderChunks && v.Fits(at, kRealChunkHeader); ++count) {
            const std::uint64_t size = v.LoadU32Be(at + 4);
            if (!IsChunkId(v, at) || size < kRealChunkHeader || v.Matches(at, "DATA")) break;
            if (v.Matches(at, "MDPR")) realVideo34 = realVideo34 || NamesRealVideo34(v.Sub(at, size));
            at += size;
        }
        match.extension = realVideo34 ? "rmvb" : "rm";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<RmParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const RealMediaModule realMediaModule;
const carve::FormatRegistration realMediaModuleRegistration(&realMediaModule);

}  // namespace
}  // namespace velmora::engine::formats::video
