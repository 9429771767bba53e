// Matroska and WebM: the EBML header, then the elements of the Segment. A finalised file ends at
// the end of its Segment; a recording that was never finalised (Segment and Clusters of unknown
// size, as ffmpeg writes to a pipe) ends after the last complete element once tracks and
// clusters were seen, where the elements stop parsing. Info and Tracks are read whole for the
// title, the date, the track numbers and whether every track is audio. Clusters and attachments
// are walked element by element: each frame and each attached file is passed over on its own, and
// an element header that stands where the one before it ended (a block of a track the file has, a
// top-level element's four-byte ID, an attached file's field) vouches for what lies before it.
// A block's frame is its track's coded content, which that check vouches for only as being there:
// each track's CodecID tells whether its frames may be pictures of their own.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/dated_names.h"
#include "engine/formats/media/frame_codings.h"
#include "engine/formats/media/movie_samples.h"
#include "engine/formats/media/sample_runs.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxMkvSize = 0x4000000000ull;
constexpr std::uint64_t kMaxEbmlHeader = 1024;
constexpr std::uint64_t kMaxInfo = 65536;
constexpr std::uint64_t kMaxTracks = 1024 * 1024;
// Seconds from 1970-01-01 to 2001-01-01, the epoch of DateUTC.
constexpr std::int64_t kMatroskaEpoch = 978307200;

constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTitle = 0x7BA9;
constexpr std::uint32_t kDateUtc = 0x4461;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kAttachments = 0x1941A469;
constexpr std::uint32_t kAttachedFile = 0x61A7;
constexpr std::uint32_t kFileData = 0x465C;
constexpr std::uint32_t kTags = 0x1254C367;
constexpr std::uint32_t kVoid = 0xEC;
// Track numbers kept to check the blocks by; a file of more tracks has its blocks unchecked.
constexpr std::size_t kMaxTrackNumbers = 64;
// Stretches passed over since the last vouched-for element, kept to tell what each could hold.
constexpr std::size_t kMaxOpenStretches = 4096;

// Video codings whose frames are no pictures, by the start of their CodecID: H.264 and MPEG-4
// Visual (and Microsoft's MPEG-4), H.265, H.266, MPEG-1 and 2, VP8, VP9, AV1, Theora, RealVideo,
// ProRes, Dirac, FFV1, AVS and bare pixels.
constexpr std::string_view kFrameCodecs[] = {"V_MPEG4/",  "V_MPEGH/ISO/HEVC", "V_MPEGI/ISO/VVC", "V_MPEG1",
                                             "V_MPEG2",   "V_VP8",            "V_VP9",           "V_AV1",
                                             "V_THEORA",  "V_REAL/",          "V_PRORES",        "V_DIRAC",
                                             "V_FFV1",    "V_AVS2",           "V_AVS3",          "V_UNCOMPRESSED"};

// What a track's frames are, by its TrackType, CodecID and CodecPrivate: sound, and video coded as
// frames that are no pictures, hold no file; Motion JPEG, or a Video for Windows coding of
// pictures, holds pictures of its own; of any other track nothing is known.
media::SampleCoding TrackCoding(std::uint64_t type, ByteView codecId, ByteView codecPrivate) {
    std::uint64_t n = 0;
    while (n < codecId.length && codecId.data[n] != 0) ++n;
    const std::string_view codec(reinterpret_cast<const char*>(codecId.data), static_cast<std::size_t>(n));
    if (type == 2 || codec.starts_with("A_")) return media::SampleCoding::other;
    if (codec == "V_MJPEG") return media::SampleCoding::pictures;
    // The BITMAPINFOHEADER's compression.
    if (codec == "V_MS/VFW/FOURCC") return media::CompressionCoding(codecPrivate.Sub(16, 4));
    for (const std::string_view prefix : kFrameCodecs) {
        if (codec.starts_with(prefix)) return media::SampleCoding::other;
    }
    return media::SampleCoding::unknown;
}

constexpr std::uint32_t kSegmentChildren[] = {0x114D9B74, kInfo,      kTracks,    0x1C53BB6B, 0x1043A770, 0x1941A469,
                                              0x1254C367, kCluster,   0x1B538667, 0xBF,       0xEC};
constexpr std::uint32_t kClusterChildren[] = {0xA0, 0xA3, 0xA7, 0xAB, 0xAF, 0xBF, 0xE7, 0xEC, 0x5854};
// Block, BlockVirtual, BlockAdditions, BlockDuration, ReferencePriority, ReferenceBlock,
// ReferenceVirtual, CodecState, DiscardPadding, Slices, ReferenceFrame, CRC-32 and Void.
constexpr std::uint32_t kBlockGroupChildren[] = {0xA1, 0xA2, 0x75A1, 0x9B, 0xFA, 0xFB, 0xFD,
                                                 0xA4, 0x75A2, 0x8E, 0xC8, 0xBF, 0xEC};
// FileDescription, FileName, FileMimeType, FileData, FileUID, FileReferral, FileUsedStartTime and
// FileUsedEndTime.
constexpr std::uint32_t kAttachedFileChildren[] = {0x467E, 0x466E, 0x4660, 0x465C, 0x46AE, 0x4675, 0x4661, 0x4662};

template <std::size_t N>
bool IsOneOf(std::uint32_t id, const std::uint32_t (&ids)[N]) {
    for (std::uint32_t x : ids) {
        if (x == id) return true;
    }
    return false;
}

struct ElementHeader {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    bool unknownSize = false;
    std::uint64_t length = 0;  // ID and size bytes
};

enum class HeaderRead : std::uint8_t { ok, more, invalid };

// An EBML element header from the bytes at hand; `more` sets `needed` to the bytes it takes.
HeaderRead ReadEbmlElementHeader(ByteView v, ElementHeader& out, std::uint64_t& needed) {
    needed = 2;
    if (v.length < 2) return HeaderRead::more;
    const std::uint8_t first = v.data[0];
    unsigned idLength = 1;
    while (idLength <= 4 && (first & (0x80u >> (idLength - 1))) == 0) ++idLength;
    if (idLength > 4) return HeaderRead::invalid;
    needed = idLength + 1;
    if (v.length < needed) return HeaderRead::more;
    const std::uint8_t sizeByte = v.data[idLength];
    if (sizeByte == 0) return HeaderRead::invalid;
    unsigned sizeLength = 1;
    while ((sizeByte & (0x80u >> (sizeLength - 1))) == 0) ++sizeLength;
    needed = idLength + sizeLength;
    if (v.length < needed) return HeaderRead::more;
    out.id = 0;
    for (unsigned i = 0; i < idLength; ++i) out.id = (out.id << 8) | v.data[i];
    std::uint64_t value = sizeByte & (0xFFu >> sizeLength);
    for (unsigned i = 1; i < sizeLength; ++i) value = (value << 8) | v.data[idLength + i];
    out.size = value;
    out.unknownSize = value == (std::uint64_t{1} << (7 * sizeLength)) - 1;
    out.length = needed;
    return HeaderRead::ok;
}

std::uint64_t UnsignedValue(ByteView payload) {
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < payload.length && i < 8; ++i) value = (value << 8) | payload.data[i];
    return value;
}

// Calls `visit(header, payload)` for the children of `parent`, at most `limit`; stops at the
// first header that is invalid, of unknown size or larger than what is left.
template <typename Visit>
void ForEachChild(ByteView parent, unsigned limit, Visit visit) {
    std::uint64_t offset = 0;
    for (unsigned count = 0; count < limit && offset < parent.length; ++count) {
        ElementHeader h;
        std::uint64_t needed = 0;
        const ByteView rest = parent.Sub(offset, parent.length - offset);
        if (ReadEbmlElementHeader(rest, h, needed) != HeaderRead::ok || h.unknownSize) return;
        if (h.size > rest.length - h.length) return;
        visit(h, rest.Sub(h.length, h.size));
        offset += h.length + h.size;
    }
}

// The EBML header element at the start of `v`, wholly present: its DocType and versions.
bool CheckEbmlHeader(ByteView v, bool& isWebm) {
    ElementHeader h;
    std::uint64_t needed = 0;
    if (ReadEbmlElementHeader(v, h, needed) != HeaderRead::ok || h.id != kEbml || h.unknownSize ||
        h.size > kMaxEbmlHeader || h.size > v.length - h.length) {
        return false;
    }
    const ByteView body = v.Sub(h.length, h.size);
    std::uint64_t offset = 0;
    bool docType = false;
    while (offset < body.length) {
        ElementHeader c;
        const ByteView rest = body.Sub(offset, body.length - offset);
        if (ReadEbmlElementHeader(rest, c, needed) != HeaderRead::ok || c.unknownSize ||
            c.size > rest.length - c.length) {
            return false;
        }
        const ByteView payload = rest.Sub(c.length, c.size);
        const std::uint64_t value = UnsignedValue(payload);
        switch (c.id) {
            case 0x4282: {
                std::uint64_t n = 0;
                while (n < payload.length && payload.data[n] != 0) ++n;
                const std::string text(reinterpret_cast<const char*>(payload.data), static_cast<std::size_t>(n));
                if (text != "matroska" && text != "webm") return false;
                isWebm = text == "webm";
                docType = true;
                break;
            }
            case 0x4287:
            case 0x4285:
                if (value < 1 || value > 16) return false;
                break;
            case 0x4286:
            case 0x42F7:
                if (value != 1) return false;
                break;
            case 0x42F2:
                if (value < 4 || value > 8) return false;
                break;
            case 0x42F3:
                if (value < 1 || value > 8) return false;
                break;
            default: break;
        }
        offset += c.length + c.size;
    }
    return docType;
}

class MkvParser final : public media::StreamParser {
public:
    MkvParser() : StreamParser(5) {}

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (segmentEnd_ != 0) return fed >= segmentEnd_ ? segmentEnd_ : 0;
        if (!sawTracks_ || clusterCount_ == 0) return 0;
        return fed >= lastElementEnd_ ? lastElementEnd_ : previousElementEnd_;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override {
        if (segmentEnd_ != 0 || state_ != kElements || !sawTracks_ || clusterCount_ == 0 || have != 0 || skip != 0 ||
            consumed != lastElementEnd_) {
            return 0;
        }
        return consumed;
    }

    void Describe(carve::HeaderMatch& match) override {
        const bool allAudio = trackCount_ > 0 && audioTrackCount_ == trackCount_;
        match.extension = isWebm_ ? "webm" : allAudio ? "mka" : "mkv";
        std::wstring name = title_;
        if (name.empty() && hasDate_) name = DatedName(allAudio ? L"REC_" : L"VID_", date_);
        if (!name.empty()) match.name = name;
    }

    // A Segment of unknown size ends where its elements stop parsing: a guess, not a size.
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return segmentKnown_ ? carve::EndConfidence::kExact : carve::EndConfidence::kUnverified;
    }

    // A partial file keeps its elements up to the first header inside a cluster that did not fit.
    [[nodiscard]] std::uint64_t SalvageLength() const override { return brokenAt_; }

    // A header inside a cluster or the attachments that did not fit, which no writer leaves:
    // whatever vouches for the rest of it, something else stands there.
    [[nodiscard]] bool SuspectsForeignData() const override { return brokenAt_ != 0; }

    // What the element passed over there holds: a block's frame may be a picture of its own where
    // its track is coded as pictures or not known (Motion JPEG; one that fills the frame exactly is
    // the file's own), nothing else; the frames of sound or of video coded as other frames nothing;
    // an attached file or a tag anything; an index or a cluster's small fields nothing. Of what it
    // vouched for, only frames are asked about.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory category) const override {
        if (offset < VouchedUntil()) return FramesHoldAt(offset, category);
        if (openOverflow_) return carve::Holding::maybe;
        for (const Stretch& s : open_) {
            if (offset < s.from || offset >= s.until) continue;
            switch (s.kind) {
                case Kind::frame:
                    return s.coding == media::SampleCoding::other ? media::SamplesHold(category)
                                                                  : media::FramesHold(category);
                case Kind::index: return carve::Holding::no;
                case Kind::content: return carve::Holding::maybe;
            }
        }
        return carve::Holding::maybe;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        if (state_ == kGathered) return OnGathered(v);
        if (state_ == kBlockHead) return OnBlockHead(v);
        ElementHeader h;
        std::uint64_t needed = 0;
        const HeaderRead read = ReadEbmlElementHeader(v, h, needed);
        if (read == HeaderRead::more) return Extend(needed);
        if (state_ == kEbmlHeader) return OnEbmlHeader(v, h, read);
        if (state_ == kSegmentHeader) return read == HeaderRead::invalid ? kReject : OnSegmentHeader(h);
        PopEndedLevels(consumed - size);
        if (!levels_.empty() && levels_.back().end != 0) {
            return read == HeaderRead::invalid ? BreakInside(consumed - size) : OnChild(h, size);
        }
        if (read == HeaderRead::invalid) return EndRule();
        return OnElement(h, size);
    }

    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t) override { return AtSegmentEnd(); }

private:
    enum State : std::uint8_t { kEbmlHeader = 0, kSegmentHeader = 1, kElements = 2, kGathered = 3, kBlockHead = 4 };
    enum class Kind : std::uint8_t { frame, index, content };

    // A master element whose children are read one by one: a Cluster (end 0 while its size is
    // unknown), a BlockGroup, Attachments, an AttachedFile.
    struct Level {
        std::uint32_t id = 0;
        std::uint64_t end = 0;
    };
    struct Stretch {
        std::uint64_t from = 0;
        std::uint64_t until = 0;
        Kind kind = Kind::content;
        media::SampleCoding coding = media::SampleCoding::unknown;  // of a frame's track
    };

    // Only a record that is still short is extended: the header of ffmpeg's and mkvmerge's files
    // states its size in one byte and is complete at once.
    std::uint8_t Extend(std::uint64_t needed) {
        need = needed;
        grow = true;
        return kMore;
    }

    std::uint8_t AtSegmentEnd() {
        if (segmentEnd_ == 0 || skip != 0 || consumed != segmentEnd_) return kMore;
        length = segmentEnd_;
        return kComplete;
    }

    std::uint8_t EndRule() {
        if (segmentEnd_ != 0 || !sawTracks_ || clusterCount_ == 0) return kReject;
        length = lastElementEnd_;
        return kComplete;
    }

    std::uint8_t OnEbmlHeader(ByteView v, const ElementHeader& h, HeaderRead read) {
        if (read != HeaderRead::ok || h.id != kEbml || h.unknownSize || h.size > kMaxEbmlHeader) return kReject;
        if (v.length < h.length + h.size) return Extend(h.length + h.size);
        if (!CheckEbmlHeader(v, isWebm_)) return kReject;
        state_ = kSegmentHeader;
        need = 2;
        return kMore;
    }

    std::uint8_t OnSegmentHeader(const ElementHeader& h) {
        if (h.id != kSegment) return kReject;
        if (!h.unknownSize) {
            if (h.size > kMaxMkvSize - std::min(consumed, kMaxMkvSize)) return kReject;
            segmentEnd_ = consumed + h.size;
            segmentKnown_ = true;
        }
        lastElementEnd_ = consumed;
        state_ = kElements;
        need = 2;
        return kMore;
    }

    bool EndsInLimits(const ElementHeader& h) const {
        return !h.unknownSize && h.size <= kMaxMkvSize - std::min(consumed, kMaxMkvSize);
    }

    void Advance(std::uint64_t end) {
        previousElementEnd_ = lastElementEnd_;
        lastElementEnd_ = end;
    }

    // The element whose header (`recordSize` bytes, just read) starts here stands where the one
    // before it ended and passed a check that another file's bytes fail: what lies before it is the
    // file's own.
    void Vouch(std::uint64_t recordSize) {
        VouchBeforeRecord(recordSize);
        const std::uint64_t vouched = VouchedUntil();
        std::erase_if(open_, [vouched](const Stretch& s) { return s.until <= vouched; });
        if (open_.empty()) openOverflow_ = false;
    }

    // Passes over [consumed, end) unchecked, remembering what it is; frames are samples, which
    // begin at `from` where bytes already read go with them (StreamParser::passesFrom). Frames
    // that hold no file run on to the end of a cluster of stated size: a header behind them that
    // does not fit has the rest of the cluster passed over too (the frames of a track that may hold
    // pictures keep their own bounds, which frame such a picture exactly).
    void PassOver(std::uint64_t end, Kind kind, media::SampleCoding coding = media::SampleCoding::unknown,
                  std::uint64_t from = ~std::uint64_t{0}) {
        skip = end - consumed;
        if (skip == 0) return;
        skipsSamples = kind == Kind::frame;
        from = std::min(from, consumed);
        if (kind == Kind::frame) passesFrom = from;
        if (kind == Kind::frame && coding == media::SampleCoding::other && !levels_.empty() &&
            levels_.front().id == kCluster) {
            samplesRunOn = levels_.front().end;
        }
        if (kind == Kind::frame) frames_.Note(consumed, end, coding);
        if (open_.size() < kMaxOpenStretches) {
            open_.push_back({from, end, kind, coding});
        } else {
            openOverflow_ = true;
        }
    }

    // Inside what the structure vouched for: frames of sound or of coded video hold no file.
    [[nodiscard]] carve::Holding FramesHoldAt(std::uint64_t offset, carve::FormatCategory category) const {
        return frames_.MayHoldAt(offset) ? media::FramesHold(category) : media::SamplesHold(category);
    }

    // The coding of the frames of `track`; not known for a track the file did not describe.
    [[nodiscard]] media::SampleCoding CodingOfTrack(std::uint64_t track) const {
        const auto it = std::find(trackNumbers_.begin(), trackNumbers_.end(), track);
        if (it == trackNumbers_.end()) return media::SampleCoding::unknown;
        return trackCodings_[static_cast<std::size_t>(it - trackNumbers_.begin())];
    }

    // The rest of a cluster whose walk broke: frames of any of its tracks.
    [[nodiscard]] media::SampleCoding CodingOfAnyTrack() const {
        if (trackCodings_.empty()) return media::SampleCoding::unknown;
        const bool none = std::all_of(trackCodings_.begin(), trackCodings_.end(),
                                      [](media::SampleCoding c) { return c == media::SampleCoding::other; });
        return none && tracksKnown_ ? media::SampleCoding::other : media::SampleCoding::unknown;
    }

    void PopEndedLevels(std::uint64_t at) {
        while (!levels_.empty() && levels_.back().end != 0 && at >= levels_.back().end) levels_.pop_back();
    }

    // A header inside a cluster or the attachments that does not fit (at `at`, read in the last
    // record or in those before it): what is left of the outermost one is passed over as a whole
    // (its size still stands), and the top-level element after it decides. What is left of a
    // cluster is its frames, from that header on: a file written over the cluster may begin there.
    std::uint8_t BreakInside(std::uint64_t at) {
        if (brokenAt_ == 0) brokenAt_ = at;
        const bool cluster = levels_.front().id == kCluster;
        // A block group inside a Cluster of unknown size: the group's size stands, the cluster's
        // children go on after it.
        const auto sized = std::find_if(levels_.begin(), levels_.end(), [](const Level& l) { return l.end != 0; });
        const std::uint64_t end = sized->end;
        levels_.erase(sized, levels_.end());
        state_ = kElements;
        need = 2;
        if (cluster) {
            PassOver(std::max(end, consumed), Kind::frame, CodingOfAnyTrack(), at);
        } else {
            PassOver(std::max(end, consumed), Kind::content);
        }
        return AtSegmentEnd();
    }

    // A top-level element of the Segment (or, while a Cluster of unknown size is open, one of its
    // children).
    std::uint8_t OnElement(const ElementHeader& h, std::uint64_t recordSize) {
        need = 2;
        if (!levels_.empty()) {
            // A Cluster of unknown size: its children until an element that cannot be one.
            if (IsOneOf(h.id, kClusterChildren)) {
                if (!EndsInLimits(h)) return EndRule();
                const std::uint64_t end = consumed + h.size;
                if (segmentEnd_ != 0 && end > segmentEnd_) return kReject;
                return OnClusterChild(h, recordSize, end);
            }
            levels_.clear();
        }
        if (!IsOneOf(h.id, kSegmentChildren)) return EndRule();
        // Level-one IDs are four bytes long; CRC-32 and Void, of one byte, vouch for nothing.
        const bool strongId = h.id > 0xFFFFFF;
        if (h.unknownSize) {
            if (h.id != kCluster) return EndRule();
            if (strongId) Vouch(recordSize);
            ++clusterCount_;
            levels_.push_back({kCluster, 0});
            Advance(consumed);
            return kMore;
        }
        if (!EndsInLimits(h)) return EndRule();
        const std::uint64_t end = consumed + h.size;
        if (segmentEnd_ != 0 && end > segmentEnd_) return EndRule();
        if (strongId) Vouch(recordSize);
        if (h.id == kCluster) ++clusterCount_;
        if (h.id == kTracks) sawTracks_ = true;
        Advance(end);
        if ((h.id == kInfo && h.size >= 1 && h.size <= kMaxInfo) ||
            (h.id == kTracks && h.size >= 1 && h.size <= kMaxTracks)) {
            gatheredId_ = h.id;
            state_ = kGathered;
            need = h.size;
            return kMore;
        }
        if ((h.id == kCluster || h.id == kAttachments) && h.size > 0) {
            levels_.push_back({h.id, end});
            return kMore;
        }
        const bool mayHold = h.id == kTags || h.id == kVoid || h.id == kAttachments || h.id == 0xBF;
        PassOver(end, mayHold ? Kind::content : Kind::index);
        return AtSegmentEnd();
    }

    // A child of a cluster, block group, the attachments or an attached file of known size.
    std::uint8_t OnChild(const ElementHeader& h, std::uint64_t recordSize) {
        need = 2;
        const Level parent = levels_.back();
        if (!EndsInLimits(h) || consumed > parent.end || h.size > parent.end - consumed) {
            return BreakInside(consumed - recordSize);
        }
        const std::uint64_t end = consumed + h.size;
        // An element a cluster or a block group cannot hold (a picture's first bytes read as an
        // ID) is none of this file's.
        if ((parent.id == kCluster && !IsOneOf(h.id, kClusterChildren)) ||
            (parent.id == kBlockGroup && !IsOneOf(h.id, kBlockGroupChildren))) {
            return BreakInside(consumed - recordSize);
        }
        if (parent.id == kCluster || parent.id == kBlockGroup) return OnClusterChild(h, recordSize, end);
        if (parent.id == kAttachments) {
            if (h.id == kAttachedFile) {
                Vouch(recordSize);
                if (h.size > 0) levels_.push_back({kAttachedFile, end});
                return AtSegmentEnd();
            }
            PassOver(end, Kind::content);
            return AtSegmentEnd();
        }
        // The fields of an attached file, two-byte IDs: the file's data is framed exactly.
        if (IsOneOf(h.id, kAttachedFileChildren)) Vouch(recordSize);
        PassOver(end, Kind::content);
        return AtSegmentEnd();
    }

    // In a Cluster of unknown size each child is the last element of the file so far, once taken.
    std::uint8_t OnClusterChild(const ElementHeader& h, std::uint64_t recordSize, std::uint64_t end) {
        const bool inGroup = levels_.back().id == kBlockGroup;
        if (h.id == kSimpleBlock || (inGroup && h.id == kBlock)) {
            // Track number, timecode and flags come first; the frame follows.
            if (h.size < 4) return Unfit(consumed - recordSize);
            blockHeader_ = recordSize;
            blockEnd_ = end;
            state_ = kBlockHead;
            need = 4;
            return kMore;
        }
        if (levels_.back().end == 0) Advance(end);
        if (!inGroup && h.id == kBlockGroup && h.size > 0) {
            levels_.push_back({kBlockGroup, end});
            return kMore;
        }
        PassOver(end, h.id == kVoid ? Kind::content : Kind::index);
        return AtSegmentEnd();
    }

    // A child that cannot be this file's: inside a sized element the rest of it is passed over;
    // in a Cluster of unknown size the file ends before it.
    std::uint8_t Unfit(std::uint64_t at) { return levels_.back().end != 0 ? BreakInside(at) : EndRule(); }

    // The start of a block: the track number (a variable-length integer), a 16-bit timecode and
    // the flags. A block of a track the file has vouches for all before it; one of a track it does
    // not have is no block of this file's.
    std::uint8_t OnBlockHead(ByteView v) {
        const std::uint8_t first = v.LoadU8(0);
        unsigned width = 1;
        while (width <= 8 && (first & (0x80u >> (width - 1))) == 0) ++width;
        const std::uint64_t headStart = consumed - v.length - blockHeader_;
        state_ = kElements;
        need = 2;
        if (width > 8 || width + 3 > blockEnd_ - headStart - blockHeader_) return Unfit(headStart);
        if (v.length < width + 3) {
            state_ = kBlockHead;
            return Extend(width + 3);
        }
        std::uint64_t track = first & (0xFFu >> width);
        for (unsigned i = 1; i < width; ++i) track = (track << 8) | v.LoadU8(i);
        if (tracksKnown_) {
            if (std::find(trackNumbers_.begin(), trackNumbers_.end(), track) == trackNumbers_.end()) {
                return Unfit(headStart);
            }
            Vouch(v.length + blockHeader_);
        }
        if (levels_.back().end == 0) Advance(blockEnd_);
        // Nothing checks a block's timecode and flags: where its frame holds no file, a file
        // written over the frame from there on lies in its samples. The frames of a track that
        // may hold pictures keep their own bounds, which frame such a picture exactly.
        const media::SampleCoding coding = CodingOfTrack(track);
        PassOver(blockEnd_, Kind::frame, coding,
                 coding == media::SampleCoding::other ? headStart + blockHeader_ + width : consumed);
        return AtSegmentEnd();
    }

    std::uint8_t OnGathered(ByteView payload) {
        if (gatheredId_ == kInfo) {
            ForEachChild(payload, 256, [this](const ElementHeader& c, ByteView value) {
                if (c.id == kTitle && title_.empty()) {
                    title_ = NormalizeMediaTitle(
                        core::Utf8BytesToWide(value.data, static_cast<std::size_t>(value.length), true));
                } else if (c.id == kDateUtc && value.length == 8) {
                    const auto nanoseconds = static_cast<std::int64_t>(value.LoadU64Be(0));
                    date_ = nanoseconds / 1000000000 + kMatroskaEpoch;
                    hasDate_ = true;
                }
            });
        } else {
            trackNumbers_.clear();
            trackCodings_.clear();
            bool everyNumber = true;
            ForEachChild(payload, 1024, [this, &everyNumber](const ElementHeader& c, ByteView entry) {
                if (c.id != kTrackEntry) return;
                ++trackCount_;
                std::uint64_t type = 0;
                std::uint64_t number = 0;
                ByteView codecId;
                ByteView codecPrivate;
                ForEachChild(entry, 256, [&](const ElementHeader& t, ByteView value) {
                    if (t.id == kTrackType) type = UnsignedValue(value);
                    if (t.id == kTrackNumber) number = UnsignedValue(value);
                    if (t.id == kCodecId) codecId = value;
                    if (t.id == kCodecPrivate) codecPrivate = value;
                });
                if (type == 2) ++audioTrackCount_;
                if (number == 0 || trackNumbers_.size() >= kMaxTrackNumbers) everyNumber = false;
                if (number != 0 && trackNumbers_.size() < kMaxTrackNumbers) {
                    trackNumbers_.push_back(number);
                    trackCodings_.push_back(TrackCoding(type, codecId, codecPrivate));
                }
            });
            tracksKnown_ = everyNumber && !trackNumbers_.empty();
        }
        state_ = kElements;
        need = 2;
        return AtSegmentEnd();
    }

    State state_ = kEbmlHeader;
    bool isWebm_ = false;
    bool hasDate_ = false;
    bool segmentKnown_ = false;
    bool tracksKnown_ = false;
    bool openOverflow_ = false;
    std::uint32_t gatheredId_ = 0;
    std::uint64_t segmentEnd_ = 0;
    std::uint64_t lastElementEnd_ = 0;
    std::uint64_t previousElementEnd_ = 0;
    std::uint64_t clusterCount_ = 0;
    std::uint64_t blockHeader_ = 0;  // the element header of the block whose start is read
    std::uint64_t blockEnd_ = 0;
    std::uint64_t brokenAt_ = 0;     // the first header inside a cluster that did not fit, 0 none
    std::uint32_t trackCount_ = 0;
    std::uint32_t audioTrackCount_ = 0;
    std::int64_t date_ = 0;
    std::wstring title_;
    bool sawTracks_ = false;
    std::vector<Level> levels_;
    std::vector<std::uint64_t> trackNumbers_;
    std::vector<media::SampleCoding> trackCodings_;  // of each of trackNumbers_
    std::vector<Stretch> open_;
    media::SampleRuns frames_;  // where the frames passed over may hold a picture
};

class MkvModule final : public carve::IFormatModule {
public:
    MkvModule() {
        d_.name = "mkv";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.mkv";
        d_.extensions = {"mkv", "webm", "mka"};
        d_.signatures = {{0, {0x1A, 0x45, 0xDF, 0xA3}}};
        d_.headerWindow = 4096;
        d_.minSize = 1024;
        d_.maxSize = kMaxMkvSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        bool isWebm = false;
        if (!CheckEbmlHeader(v, isWebm)) return false;
        ElementHeader ebml;
        std::uint64_t needed = 0;
        (void)ReadEbmlElementHeader(v, ebml, needed);
        const std::uint64_t segmentStart = ebml.length + ebml.size;
        ElementHeader segment;
        if (ReadEbmlElementHeader(v.Sub(segmentStart, length - segmentStart), segment, needed) != HeaderRead::ok ||
            segment.id != kSegment) {
            return false;
        }
        if (!segment.unknownSize) {
            const std::uint64_t payloadStart = segmentStart + segment.length;
            if (segment.size == 0 || segment.size > kMaxMkvSize - payloadStart) return false;
            match.size = payloadStart + segment.size;
        }
        match.score = 95;
        match.extension = isWebm ? "webm" : "mkv";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<MkvParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const MkvModule mkvModule;
const carve::FormatRegistration mkvModuleRegistration(&mkvModule);

}  // namespace
}  // namespace velmora::engine::formats::video
