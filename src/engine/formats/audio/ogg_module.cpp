// Ogg physical streams (Vorbis, Opus, FLAC, Speex, Theora and friends): every page must carry a
// correct CRC, belong to a logical stream that began in the current chain and continue its page
// sequence. The file ends after the page at which every stream had ended, or, when the pages
// simply stop, after the last good one. A page that is there but wrong while a stream is still
// open (a failing CRC, a damaged header, a stranger's serial, a skipped sequence number) is a
// break, not an end: it is where a fragmented file's next piece went elsewhere, and repair needs
// to hear of it. The first stream's codec chooses the extension and its comment header the name.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_tags.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"
#include "engine/formats/ogg_crc.h"

namespace velmora::engine::formats::audio {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

// Scores a possible Ogg file by its first page, then measures it page by page. The parser's record
// grows from fixed header to segment table to whole page, and only a whole page with a valid CRC
// updates the streams. Each accepted page moves lastPageEnd_, and completeEnd_ too when it leaves
// no stream open. Those two offsets and timedPages_ settle the length, whether foreign data, a
// damaged page or the end of input stops the walk.
constexpr std::uint64_t kMaxOggSize = 0x100000000ull;  // 4 GiB
constexpr std::uint64_t kPageHeader = 27;
constexpr std::size_t kMaxStreams = 64;
constexpr std::size_t kMaxCommentBytes = 64 * 1024;
constexpr unsigned kMaxHeaderPages = 16;
// Granule position -1, which Ogg gives to a page on which no packet ends.
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};

constexpr std::uint8_t kContinued = 0x01;
constexpr std::uint8_t kBeginOfStream = 0x02;
constexpr std::uint8_t kEndOfStream = 0x04;

enum class OggCodec : std::uint8_t { none = 0, vorbis, opus, flac, speex, theora, other_video, skeleton };

OggCodec IdentifyOggCodec(ByteView packet) {
    using namespace std::string_view_literals;
    if (packet.Matches(0, "\x01vorbis"sv)) return OggCodec::vorbis;
    if (packet.Matches(0, "OpusHead"sv)) return OggCodec::opus;
    // The literal is split because F is a hex digit and would be read as part of the escape; daala
    // below needs the same.
    if (packet.Matches(0, "\x7F" "FLAC"sv)) return OggCodec::flac;
    if (packet.Matches(0, "Speex   "sv)) return OggCodec::speex;
    if (packet.Matches(0, "\x80theora"sv)) return OggCodec::theora;
    if (packet.Matches(0, "OVP80"sv) || packet.Matches(0, "\x80" "daala"sv) || packet.Matches(0, "BBCD"sv)) {
        return OggCodec::other_video;
    }
    // The sv suffix counts the trailing zero byte, so all eight bytes are compared.
    if (packet.Matches(0, "fishead\0"sv)) return OggCodec::skeleton;
    return OggCodec::none;
}

bool IsVideo(OggCodec codec) { return codec == OggCodec::theora || codec == OggCodec::other_video; }

// Video outweighs the first codec: a file whose Vorbis stream begins before its Theora stream is
// still ogv.
const char* OggExtension(bool video, OggCodec firstCodec) {
    if (video) return "ogv";
    switch (firstCodec) {
        case OggCodec::opus: return "opus";
        case OggCodec::flac: return "oga";
        case OggCodec::speex: return "spx";
        default: return "ogg";
    }
}

// The title from a stream's comment header (its second packet), by codec.
std::wstring CommentTitle(OggCodec codec, ByteView packet) {
    using namespace std::string_view_literals;
    // Starting at the packet's end stands for "no comment": a case whose check fails leaves it
    // there, and the title stays empty.
    std::uint64_t from = packet.length;
    switch (codec) {
        case OggCodec::vorbis:
            if (packet.length >= 8 && packet.Matches(0, "\x03vorbis"sv)) from = 7;
            break;
        case OggCodec::opus:
            if (packet.length > 8 && packet.Matches(0, "OpusTags"sv)) from = 8;
            break;
        case OggCodec::flac:  // a METADATA_BLOCK_HEADER of type 4, VORBIS_COMMENT
            // The mask drops the top bit, which flags the last metadata block.
            if (packet.length >= 5 && (packet.data[0] & 0x7Fu) == 4) from = 4;
            break;
        case OggCodec::speex: from = 0; break;
        case OggCodec::theora:
            if (packet.length >= 8 && packet.Matches(0, "\x81theora"sv)) from = 7;
            break;
        default: break;
    }
    if (from >= packet.length) return {};
    return NormalizeMediaTitle(VorbisCommentTitle(packet.data + from, packet.length - from));
}

struct PageHeader {
    std::uint8_t flags = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::uint8_t segments = 0;
};

// "OggS", version 0, no flag bits above the lowest three.
bool ReadPageHeader(ByteView v, PageHeader& page) {
    if (!v.Fits(0, kPageHeader) || !v.Matches(0, "OggS") || v.data[4] != 0 || (v.data[5] & 0xF8u) != 0) return false;
    page.flags = v.data[5];
    page.granule = v.LoadU64Le(6);
    page.serial = v.LoadU32Le(14);
    page.sequence = v.LoadU32Le(18);
    page.segments = v.data[26];
    return true;
}

// The view must already hold the whole segment table; OnRecord grows the record for that, and
// CheckHeader tests it with Fits.
std::uint64_t LacingSum(ByteView v, std::uint8_t segments) {
    std::uint64_t sum = 0;
    for (unsigned i = 0; i < segments; ++i) sum += v.LoadU8(kPageHeader + i);
    return sum;
}

// Ogg computes the CRC with its own field as zero, so four zero bytes replace bytes 22 to 25. The
// view must be exactly one page, since the CRC runs to its end.
bool PageCrcValid(ByteView page) {
    static constexpr std::uint8_t kZeroCrc[4] = {};
    std::uint32_t crc = OggCrc32(0, page.data, 22);
    crc = OggCrc32(crc, kZeroCrc, 4);
    crc = OggCrc32(crc, page.data + 26, page.length - 26);
    return crc == page.LoadU32Le(22);
}

// A stream of the current chain. A packets value of 1 means the comment header is being gathered,
// in pieces that may span pages.
struct OggLogicalStream {
    std::uint32_t serial = 0;
    std::uint32_t nextSequence = 0;
    OggCodec codec = OggCodec::none;
    std::uint32_t packets = 0;
    bool ended = false;
    std::vector<std::uint8_t> commentBytes;
};

class OggParser final : public media::StreamParser {
public:
    OggParser() : StreamParser(kPageHeader) {}

    // Chooses as EndOfStream does, but returns 0 where that would reject, and sets no break
    // offset.
    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        if (completeEnd_ != 0 && !AnyOpen()) return completeEnd_;
        if (timedPages_ > 0) return lastPageEnd_;
        return completeEnd_;
    }

    [[nodiscard]] std::uint64_t BreakOffset() const override { return breakOffset_; }

    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<OggParser>(*this);
    }

    // Until a page is accepted, the match keeps what CheckHeader put there.
    void Describe(carve::HeaderMatch& match) override {
        if (pages_ == 0) return;
        match.extension = OggExtension(isVideo_, firstCodec_);
        if (!title_.empty()) match.name = title_;
    }

    // With streams open and timed pages seen, the end is merely the last good page, and nothing in
    // the stream confirms it.
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return AnyOpen() && timedPages_ > 0 ? carve::EndConfidence::kUnverified : carve::EndConfidence::kExact;
    }

    [[nodiscard]] std::uint64_t SalvageLength() const override { return lastPageEnd_; }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        PageHeader page;
        // Without "OggS" other data has begun, which may be a plain end; with it, a wrong version
        // or flag means a damaged page.
        if (!ReadPageHeader(v, page)) return v.Matches(0, "OggS") ? Break() : EndOfStream();
        const std::uint64_t tableEnd = kPageHeader + page.segments;
        // LacingSum needs the table in the record. With two segments of lacing 255 and 10, the
        // record grows from 27 to 29 bytes, then to 29 + 265 = 294. A page without segments is
        // whole at 27.
        if (size == kPageHeader && page.segments != 0) return Extend(tableEnd);
        const std::uint64_t pageEnd = tableEnd + LacingSum(v, page.segments);
        if (size < pageEnd) return Extend(pageEnd);
        return AcceptPage(v, page);
    }

private:
    std::uint8_t Extend(std::uint64_t size) {
        need = size;
        grow = true;
        return kMore;
    }

    [[nodiscard]] bool AnyOpen() const {
        return std::any_of(streams_.begin(), streams_.end(), [](const OggLogicalStream& s) { return !s.ended; });
    }

    OggLogicalStream* Tracked(std::uint32_t serial) {
        for (OggLogicalStream& s : streams_) {
            if (s.serial == serial) return &s;
        }
        return nullptr;
    }

    std::uint8_t CompleteAt(std::uint64_t end) {
        length = end;
        return kComplete;
    }

    // Prefers the end of a finished chain, then the last good page if any page carried a time,
    // then an earlier chain's end. With none of these, as after header pages alone, it rejects and
    // reports the last good page as the break.
    std::uint8_t EndOfStream() {
        if (completeEnd_ != 0 && !AnyOpen()) return CompleteAt(completeEnd_);
        if (timedPages_ > 0) return CompleteAt(lastPageEnd_);
        if (completeEnd_ != 0) return CompleteAt(completeEnd_);
        breakOffset_ = lastPageEnd_;
        return kReject;
    }

    // A page that should continue an open stream but does not.
    std::uint8_t Break() {
        // Once every stream has ended, a bad page lies behind a complete file and does not count
        // against it.
        if (!AnyOpen()) return EndOfStream();
        breakOffset_ = lastPageEnd_;
        return kReject;
    }

    std::uint8_t AcceptPage(ByteView v, const PageHeader& page) {
        // Comes first because flags, serial and sequence mean nothing until the CRC holds.
        if (!PageCrcValid(v)) return Break();
        const std::uint64_t tableEnd = kPageHeader + page.segments;
        OggLogicalStream* stream = nullptr;
        if ((page.flags & kBeginOfStream) != 0) {
            stream = BeginStream(v.Sub(tableEnd, v.length - tableEnd), page);
            // A beginning page that cannot join may open another file stored right behind this
            // one, so it counts as an end, not a break.
            if (stream == nullptr) return EndOfStream();
        } else {
            stream = Tracked(page.serial);
            if (stream == nullptr || stream->ended || stream->nextSequence != page.sequence) return Break();
            chainOpen_ = false;
            if (page.granule != 0 && page.granule != kNoGranule) ++timedPages_;
        }
        stream->nextSequence = page.sequence + 1;
        WalkPackets(*stream, v, page.segments);
        // Must precede the AnyOpen test below, or the page that ends the last stream would not
        // move completeEnd_.
        if ((page.flags & kEndOfStream) != 0) stream->ended = true;
        ++pages_;
        lastPageEnd_ = consumed;
        // Only remembered, not returned as complete, because another chain may follow; the next
        // page position decides.
        if (!AnyOpen()) completeEnd_ = consumed;
        // A page that ends at or past 4 GiB ends the file there, even with streams still open.
        if (consumed > 0xFFFFFFFFu) return CompleteAt(consumed);
        need = kPageHeader;
        return kMore;
    }

    // A beginning-of-stream page: joins the open chain, or starts the next chain once every
    // stream of the current one has ended.
    OggLogicalStream* BeginStream(ByteView firstPacket, const PageHeader& page) {
        if (page.sequence != 0 || (page.flags & kContinued) != 0) return nullptr;
        // A new chain is due when a non-beginning page has closed this one or the serial is
        // already taken. It may reuse serials, so the old streams are dropped first.
        if (!streams_.empty() && (!chainOpen_ || Tracked(page.serial) != nullptr)) {
            if (AnyOpen()) return nullptr;
            streams_.clear();
            chainOpen_ = true;
        }
        if (streams_.size() >= kMaxStreams) return nullptr;
        OggLogicalStream& s = streams_.emplace_back();
        s.serial = page.serial;
        s.codec = IdentifyOggCodec(firstPacket);
        // An unknown codec leaves this at none, so a later stream can still set it.
        if (firstCodec_ == OggCodec::none && s.codec != OggCodec::skeleton) firstCodec_ = s.codec;
        if (IsVideo(s.codec)) isVideo_ = true;
        return &s;
    }

    // Counts packet ends and gathers the second packet, the comment header, until a title is known.
    void WalkPackets(OggLogicalStream& s, ByteView v, std::uint8_t segments) {
        std::uint64_t at = kPageHeader + segments;
        for (unsigned i = 0; i < segments; ++i) {
            const std::uint8_t lacing = v.data[kPageHeader + i];
            // Bytes beyond 64 KiB are dropped, and the title is then sought in what was kept.
            if (s.packets == 1 && title_.empty() && s.commentBytes.size() < kMaxCommentBytes) {
                const std::uint64_t take = std::min<std::uint64_t>(lacing, kMaxCommentBytes - s.commentBytes.size());
                s.commentBytes.insert(s.commentBytes.end(), v.data + at, v.data + at + take);
            }
            at += lacing;
            // A lacing value of 255 means the packet goes on, perhaps into the next page. A
            // 600-byte packet is laced 255, 255, 90, and one of 510 bytes 255, 255, 0.
            if (lacing == 255) continue;
            if (s.packets == 1) {
                if (title_.empty()) title_ = CommentTitle(s.codec, ByteView(s.commentBytes.data(), s.commentBytes.size()));
                // The swap frees the buffer, where clear() would keep its capacity.
                std::vector<std::uint8_t>().swap(s.commentBytes);
            }
            ++s.packets;
        }
    }

    std::vector<OggLogicalStream> streams_;
    // True while the current chain has had beginning pages only.
    bool chainOpen_ = true;
    bool isVideo_ = false;
    OggCodec firstCodec_ = OggCodec::none;
    std::uint64_t pages_ = 0;
    // Pages other than beginning ones with a real granule position, counted over all chains.
    std::uint64_t timedPages_ = 0;
    std::uint64_t lastPageEnd_ = 0;
    // Zero until some page has left every stream ended.
    std::uint64_t completeEnd_ = 0;
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
    std::wstring title_;
};

class OggModule final : public carve::IFormatModule {
public:
    OggModule() {
        d_.name = "ogg";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.ogg";
        d_.extensions = {"ogg", "opus", "oga", "spx", "ogv"};
        d_.signatures = {{0, {'O', 'g', 'g', 'S', 0}}};
        d_.headerWindow = 8192;
        d_.minSize = 64;
        d_.maxSize = kMaxOggSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        PageHeader first;
        // 28 is the fixed header plus at least one segment table entry.
        if (length < 28 || !ReadPageHeader(v, first)) return false;
        if ((first.flags & (kBeginOfStream | kContinued)) != kBeginOfStream || first.sequence != 0) return false;
        if ((first.granule != 0 && first.granule != kNoGranule) || first.segments == 0) return false;
        if (!v.Fits(0, kPageHeader + first.segments)) return false;
        const std::uint64_t firstEnd = kPageHeader + first.segments + LacingSum(v, first.segments);
        // Stays at 70 when the first page reaches past the window and its CRC cannot be checked.
        match.score = 70;
        if (v.Fits(0, firstEnd)) {
            if (!PageCrcValid(v.Sub(0, firstEnd))) return false;
            match.score = 98;
        }
        bool video = false;
        OggCodec firstCodec = OggCodec::none;
        std::uint64_t at = 0;
        for (unsigned n = 0; n < kMaxHeaderPages; ++n) {
            // A page may end past the window; the min keeps the subtraction from wrapping, and the
            // empty rest then stops the loop.
            const ByteView rest = v.Sub(at, length - std::min(at, length));
            PageHeader page;
            if (!ReadPageHeader(rest, page) || (page.flags & kBeginOfStream) == 0) break;
            const std::uint64_t tableEnd = kPageHeader + page.segments;
            if (!rest.Fits(0, tableEnd)) break;
            const OggCodec codec = IdentifyOggCodec(rest.Sub(tableEnd, rest.length - tableEnd));
            if (firstCodec == OggCodec::none && codec != OggCodec::skeleton) firstCodec = codec;
            if (IsVideo(codec)) video = true;
            at += tableEnd + LacingSum(rest, page.segments);
        }
        match.extension = OggExtension(video, firstCodec);
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<OggParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Defined ahead of the registration that takes its address, so it is constructed first.
const OggModule oggModule;
const carve::FormatRegistration oggModuleRegistration(&oggModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
