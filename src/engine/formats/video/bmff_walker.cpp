/*
 * Walks the top-level boxes of an MP4, QuickTime or 3GP file to find its end, and reads its movie
 * box for a name and sample positions. CheckBmffHeader judges the first bytes of a candidate;
 * BmffParser then takes the stream record by record, gathering ftyp and moov and skipping other
 * boxes by their declared size. A movie box read before the media data also guides a check of the
 * frames inside mdat. A box that cannot continue the file ends it once a movie box and media data
 * or a fragment were seen, and rejects it before that.
 */
#include "engine/formats/video/bmff_walker.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/formats/dated_names.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

// Puts the first character in the top byte, as LoadU32Be does with a type field, so "ftyp" is
// 0x66747970. The inner cast to an unsigned byte keeps a character above 0x7F from spreading its
// sign over the other bytes.
constexpr std::uint32_t FourCc(const char (&s)[5]) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3]));
}

constexpr std::uint32_t kFtyp = FourCc("ftyp");
constexpr std::uint32_t kMoov = FourCc("moov");
constexpr std::uint32_t kMdat = FourCc("mdat");
constexpr std::uint32_t kMoof = FourCc("moof");
constexpr std::uint32_t kWide = FourCc("wide");
constexpr std::uint32_t kPnot = FourCc("pnot");
constexpr std::uint32_t kFree = FourCc("free");
constexpr std::uint32_t kSkip = FourCc("skip");
constexpr std::uint32_t kMvhd = FourCc("mvhd");
constexpr std::uint32_t kCmov = FourCc("cmov");
constexpr std::uint32_t kTrak = FourCc("trak");
constexpr std::uint32_t kMdia = FourCc("mdia");
constexpr std::uint32_t kHdlr = FourCc("hdlr");
constexpr std::uint32_t kStco = FourCc("stco");
constexpr std::uint32_t kCo64 = FourCc("co64");
constexpr std::uint32_t kStsc = FourCc("stsc");
constexpr std::uint32_t kStsz = FourCc("stsz");
constexpr std::uint32_t kStsd = FourCc("stsd");
constexpr std::uint32_t kMeta = FourCc("meta");
constexpr std::uint32_t kUdta = FourCc("udta");
constexpr std::uint32_t kSoun = FourCc("soun");
constexpr std::uint32_t kVide = FourCc("vide");
constexpr std::uint32_t kData = FourCc("data");
constexpr std::uint32_t kTitleBox = 0xA96E616Du;   // (c)nam
constexpr std::uint32_t kArtistBox = 0xA9415254u;  // (c)ART

// Boxes whose children are scanned into the same TrackTables. trak is not listed because it needs
// tables of its own.
constexpr std::uint32_t kContainers[] = {FourCc("mdia"), FourCc("minf"), FourCc("stbl"),
                                         FourCc("udta"), FourCc("ilst"), FourCc("meta")};

// Types expected at the top level. Only a listed type can vouch for the box before it; an unlisted
// one may be walked over while the movie or the media is missing, but ends the file once both are
// known.
constexpr std::uint32_t kKnownBoxTypes[] = {
    FourCc("ftyp"), FourCc("styp"), FourCc("pdin"), FourCc("moov"), FourCc("moof"), FourCc("mfra"), FourCc("mdat"),
    FourCc("free"), FourCc("skip"), FourCc("wide"), FourCc("meta"), FourCc("uuid"), FourCc("sidx"), FourCc("ssix"),
    FourCc("prft"), FourCc("emsg"), FourCc("pnot"), FourCc("PICT"), FourCc("udta"), FourCc("junk")};

struct BrandRow {
    std::uint32_t brand;
    BrandClass kind;
    const char* extension;
};

constexpr BrandClass kStill = BrandClass::still_image;
constexpr BrandClass kAudio = BrandClass::audio;
constexpr BrandClass kVideo = BrandClass::video;

// Exact brands, searched before the patterns in LookupBrand. Listing the still-image brands keeps
// a picture from falling through to the mp4 default of ClassifyBrands.
constexpr BrandRow kBrandTable[] = {
    {FourCc("heic"), kStill, nullptr}, {FourCc("heix"), kStill, nullptr}, {FourCc("heim"), kStill, nullptr},
    {FourCc("heis"), kStill, nullptr}, {FourCc("hevc"), kStill, nullptr}, {FourCc("hevx"), kStill, nullptr},
    {FourCc("hevm"), kStill, nullptr}, {FourCc("hevs"), kStill, nullptr}, {FourCc("mif1"), kStill, nullptr},
    {FourCc("msf1"), kStill, nullptr}, {FourCc("mif2"), kStill, nullptr}, {FourCc("miaf"), kStill, nullptr},
    {FourCc("MiHE"), kStill, nullptr}, {FourCc("MiHA"), kStill, nullptr}, {FourCc("MiHB"), kStill, nullptr},
    {FourCc("avif"), kStill, nullptr}, {FourCc("avis"), kStill, nullptr}, {FourCc("avio"), kStill, nullptr},
    {FourCc("crx "), kStill, nullptr}, {FourCc("jp2 "), kStill, nullptr}, {FourCc("jpx "), kStill, nullptr},
    {FourCc("jpm "), kStill, nullptr}, {FourCc("mjp2"), kStill, nullptr},
    {FourCc("M4A "), kAudio, "m4a"},   {FourCc("M4B "), kAudio, "m4b"},   {FourCc("M4P "), kAudio, "m4p"},
    {FourCc("F4A "), kAudio, "f4a"},   {FourCc("F4B "), kAudio, "f4b"},
    {FourCc("qt  "), kVideo, "mov"},
    {FourCc("M4V "), kVideo, "m4v"},   {FourCc("M4VH"), kVideo, "m4v"},   {FourCc("M4VP"), kVideo, "m4v"},
    {FourCc("3g2a"), kVideo, "3g2"},   {FourCc("3g2b"), kVideo, "3g2"},   {FourCc("3g2c"), kVideo, "3g2"},
    {FourCc("KDDI"), kVideo, "3g2"},
    {FourCc("f4v "), kVideo, "f4v"},
    {FourCc("isom"), kVideo, "mp4"},   {FourCc("mp41"), kVideo, "mp4"},   {FourCc("mp42"), kVideo, "mp4"},
    {FourCc("mp71"), kVideo, "mp4"},   {FourCc("avc1"), kVideo, "mp4"},   {FourCc("dash"), kVideo, "mp4"},
    {FourCc("mmp4"), kVideo, "mp4"},   {FourCc("XAVC"), kVideo, "mp4"},   {FourCc("MSNV"), kVideo, "mp4"},
    {FourCc("NDAS"), kVideo, "mp4"},   {FourCc("CAEP"), kVideo, "mp4"},   {FourCc("MPPI"), kVideo, "mp4"},
};
// A row added or removed has to be counted here as well, or the build stops.
static_assert(std::size(kBrandTable) == 49);

// Seconds from 1904-01-01 (the movie header's epoch) to 1970-01-01.
constexpr std::uint64_t kMacEpochOffset = 2082844800;
// A larger movie box is skipped instead of held in memory: it still counts as the movie, but gives
// no title, date or sample tables.
constexpr std::uint64_t kMaxMovieGather = 0x2000000;  // 32 MiB
constexpr std::uint64_t kMaxTopLevelBoxes = 10000000;
// Boxes past this count, and containers nested too deep, are ignored without an error; what was
// read before them is kept.
constexpr unsigned kMaxBoxesPerLevel = 4096;
constexpr unsigned kMaxMovieDepth = 8;
constexpr std::uint64_t kMaxFreeBoxInHeader = 1024 * 1024;

bool IsKnownBoxType(std::uint32_t type) {
    return std::find(std::begin(kKnownBoxTypes), std::end(kKnownBoxTypes), type) != std::end(kKnownBoxTypes);
}

bool IsPrintable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// Type bytes of a box that may be met at the top level: printable, or the 0xA9 of QuickTime's
// user-data texts.
bool IsBoxTypeByte(std::uint8_t c) { return IsPrintable(c) || c == 0xA9; }

bool HasBoxTypeBytes(std::uint32_t type) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!IsBoxTypeByte(static_cast<std::uint8_t>(type >> shift))) return false;
    }
    return true;
}

bool IsAlnumOrSpace(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

// An unlisted top-level type before the movie and the media are known must look like a name.
bool LooksLikeBoxName(std::uint32_t type) {
    // A space may pad the end of a name but not open it: "abc " passes, " abc" does not.
    if ((type >> 24) == ' ') return false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!IsAlnumOrSpace(static_cast<std::uint8_t>(type >> shift))) return false;
    }
    return true;
}

// A box that follows the first one in the header window: valid, listed and not a second ftyp.
bool IsKnownFollower(const std::uint8_t* bytes, std::uint64_t available) {
    BoxHeader next;
    return ParseBoxHeader(bytes, available, next) && IsKnownBoxType(next.type) && next.type != kFtyp;
}

// Compares before adding, because an unsigned sum wraps without notice. On failure out keeps its
// value, here and in CheckedProduct.
bool CheckedSum(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
    out = a + b;
    return true;
}

bool CheckedProduct(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
    out = a * b;
    return true;
}

// A table's payload without ownership: data points into the bytes of the movie box and is valid
// only as long as they are.
struct TableView {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
};

// Collects what one trak yields, in whatever order its boxes come, for TrackEnd to combine
// afterwards. A missing table keeps length 0; a repeated one replaces the earlier.
struct TrackTables {
    std::uint32_t handler = 0;
    TableView chunkOffsets;
    bool chunkOffsets64 = false;
    TableView samplesPerChunk;
    TableView sampleSizes;
    TableView sampleDescriptions;
};

// The end of a track's last chunk from its sample tables; 0 when a table is missing or
// inconsistent, or the sum does not fit.
std::uint64_t TrackEnd(const TrackTables& t) {
    const ByteView co(t.chunkOffsets.data, t.chunkOffsets.length);
    const std::uint64_t entrySize = t.chunkOffsets64 ? 8 : 4;
    const std::uint64_t chunks = co.LoadU32Be(4);
    // Dividing the room by the entry size keeps a huge count from wrapping a product: 28 bytes
    // with 4-byte entries allow (28 - 8) / 4 = 5 chunks, the last of them at 8 + 4 * 4 = 24.
    if (chunks == 0 || co.length < 8 || chunks > (co.length - 8) / entrySize) return 0;
    const std::uint64_t lastEntry = 8 + (chunks - 1) * entrySize;
    const std::uint64_t lastChunk = t.chunkOffsets64 ? co.LoadU64Be(lastEntry) : co.LoadU32Be(lastEntry);

    const ByteView sc(t.samplesPerChunk.data, t.samplesPerChunk.length);
    const std::uint64_t entries = sc.LoadU32Be(4);
    if (entries == 0 || sc.length < 8 || entries > (sc.length - 8) / 12) return 0;
    std::uint64_t lastSamples = 0;
    // Each run gives its first chunk and the samples per chunk from there on, so the last run that
    // starts within the track applies to the last chunk. With 10 chunks and runs (1, 5), (8, 3)
    // and (12, 4), the last chunk has 3 samples.
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (sc.LoadU32Be(8 + 12 * i) > chunks) break;
        lastSamples = sc.LoadU32Be(8 + 12 * i + 4);
    }

    const ByteView sz(t.sampleSizes.data, t.sampleSizes.length);
    const std::uint64_t constantSize = sz.LoadU32Be(4);
    const std::uint64_t samples = sz.LoadU32Be(8);
    if (lastSamples == 0 || lastSamples > samples || sz.length < 12) return 0;
    std::uint64_t bytes = 0;
    // A constant size stands for every sample. Otherwise the sizes of the last chunk's samples are
    // summed: of 100 samples with 3 in that chunk, entries 97 to 99.
    if (constantSize != 0) {
        if (!CheckedProduct(lastSamples, constantSize, bytes)) return 0;
    } else {
        if (samples > (sz.length - 12) / 4) return 0;
        for (std::uint64_t i = samples - lastSamples; i < samples; ++i) bytes += sz.LoadU32Be(12 + 4 * i);
    }
    std::uint64_t end = 0;
    return CheckedSum(lastChunk, bytes, end) != 0 ? end : 0;
}

// The text of an iTunes-style item ("data" box, UTF-8 type 1) or of a QuickTime user-data text
// (16-bit length, language, bytes).
std::wstring MovieText(ByteView payload, std::uint32_t parent) {
    // The size counts the 16 bytes in front of the text, so a data box of 21 bytes carries 5 bytes
    // of it; a size below 16 would wrap the subtraction.
    if (payload.length >= 16 && payload.LoadU32Be(4) == kData) {
        const std::uint64_t inner = payload.LoadU32Be(0);
        if (inner < 16 || inner > payload.length || payload.LoadU32Be(8) != 1) return {};
        return core::Utf8BytesToWide(payload.data + 16, static_cast<std::size_t>(inner - 16), true);
    }
    if (parent == kUdta && payload.length >= 4) {
        const std::uint64_t n = std::min<std::uint64_t>(payload.LoadU16Be(0), payload.length - 4);
        return core::Utf8BytesToWide(payload.data + 4, static_cast<std::size_t>(n), true);
    }
    return {};
}

// Walks the boxes of one level and calls itself for containers, handing track down so that tables
// deep inside a trak reach the same TrackTables. track is null outside a trak, and tables found
// there are not recorded. A header that does not parse, or a box larger than its parent, ends the
// level; what was read so far stays in movie.
void ScanMovieBoxes(const std::uint8_t* bytes, std::uint64_t length, unsigned depth, MovieSummary& movie,
                    TrackTables* track, std::uint32_t parent) {
    std::uint64_t offset = 0;
    for (unsigned count = 0; count < kMaxBoxesPerLevel && length - offset >= 8; ++count) {
        BoxHeader h;
        if (!ParseBoxHeader(bytes + offset, length - offset, h)) return;
        const std::uint64_t remaining = length - offset;
        // Size 0 means up to the end of the parent. The test below makes offset advance by at
        // least 8 and never pass length, so length - offset cannot wrap.
        const std::uint64_t size = h.size == 0 ? remaining : h.size;
        if (size < h.headerSize || size > remaining) return;
        const ByteView payload(bytes + offset + h.headerSize, size - h.headerSize);
        if (h.type == kMvhd && payload.length >= 24) {
            movie.creationTime = payload.LoadU8(0) == 1 ? payload.LoadU64Be(4) : payload.LoadU32Be(4);
        } else if (h.type == kTrak && depth == 0) {
            // The tables are complete only when the nested scan returns, so the track's end and
            // samples are worked out after it. A trak met below the first level is ignored.
            TrackTables tables;
            ScanMovieBoxes(payload.data, payload.length, 1, movie, &tables, kTrak);
            ++movie.tracks;
            if (tables.handler == kSoun) ++movie.soundTracks;
            if (tables.handler == kVide) ++movie.videoTracks;
            movie.mediaEnd = std::max(movie.mediaEnd, TrackEnd(tables));
            const ByteView descriptions(tables.sampleDescriptions.data, tables.sampleDescriptions.length);
            movie.samples.AddTrack(ByteView(tables.chunkOffsets.data, tables.chunkOffsets.length),
                                   tables.chunkOffsets64,
                                   ByteView(tables.samplesPerChunk.data, tables.samplesPerChunk.length),
                                   ByteView(tables.sampleSizes.data, tables.sampleSizes.length),
                                   media::SampleStartOf(descriptions),
                                   media::SampleCodingOf(descriptions, tables.handler));
        } else if (h.type == kHdlr && track != nullptr && parent == kMdia && payload.length >= 12) {
            // Only the handler directly in mdia tells the track's kind; QuickTime puts another
            // hdlr into minf, which must not replace it.
            track->handler = payload.LoadU32Be(8);
        } else if (track != nullptr && (h.type == kStco || h.type == kCo64)) {
            track->chunkOffsets = {payload.data, payload.length};
            track->chunkOffsets64 = h.type == kCo64;
        } else if (track != nullptr && h.type == kStsc) {
            track->samplesPerChunk = {payload.data, payload.length};
        } else if (track != nullptr && h.type == kStsz) {
            track->sampleSizes = {payload.data, payload.length};
        } else if (track != nullptr && h.type == kStsd) {
            track->sampleDescriptions = {payload.data, payload.length};
        } else if (std::find(std::begin(kContainers), std::end(kContainers), h.type) != std::end(kContainers)) {
            if (depth < kMaxMovieDepth) {
                // A meta box is a full box in MP4 (version and flags first) but a plain container
                // in QuickTime.
                const std::uint64_t from = h.type == kMeta && payload.length >= 4 && payload.LoadU32Be(0) == 0 ? 4 : 0;
                // The container's type goes down as parent, by which MovieText recognizes a
                // QuickTime text in udta.
                ScanMovieBoxes(payload.data + from, payload.length - from, depth + 1, movie, track, h.type);
            }
        } else if (h.type == kTitleBox || h.type == kArtistBox) {
            std::wstring& field = h.type == kTitleBox ? movie.title : movie.artist;
            if (field.empty()) field = NormalizeMediaTitle(MovieText(payload, parent));
        }
        offset += size;
    }
}

// A state machine over records of need bytes: box headers by default, whole boxes while
// payloadPending_ is set, sample starts while walking_ is set. Handlers set need and skip for what
// comes next, and grow when the bytes at hand must stay at the front of the next record. consumed
// includes the current record, so consumed - size is where that record starts.
class BmffParser final : public media::StreamParser {
public:
    explicit BmffParser(std::uint8_t mode) : StreamParser(8), mode_(mode) {}

    // A file that is exactly one of the movie's samples is its own (a Motion-JPEG frame, a chapter
    // picture). One that starts inside samples of sound or of a coding whose frames are no pictures
    // (H.264, say) is not. Anything else inside the media data: a picture may be a frame the tables
    // did not reach (a movie box too large to read); sound holds nothing.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override {
        if (movie_.samples.IsSample(offset, length)) return carve::Holding::yes;
        if (movie_.samples.HoldsNoFileAt(offset)) return carve::Holding::no;
        // Before a movie box is read there are no tracks, and outside audio mode the media data is
        // then treated as frames.
        const bool sound = mode_ == kBmffAudio || (movie_.tracks > 0 && movie_.videoTracks == 0);
        return sound ? media::SamplesHold(category) : media::FramesHold(category);
    }

    // end_ counts only if the input reached it. Otherwise the file falls back to the start of the
    // last box met after movie and media were known, which is 0 if there was none.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (openEnded_) return fed;
        if (MovieAndMedia() && fed >= end_) return end_;
        return lastBoxStart_ <= fed ? lastBoxStart_ : 0;
    }

    // With an open end, every later byte falls inside this file, so a header found there cannot be
    // told to be nested.
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return !openEnded_; }

    // Nonzero only at a box boundary, with no payload awaited and nothing held or left to skip.
    // More boxes may follow, so a later call can give a larger size.
    [[nodiscard]] std::uint64_t DeclaredSize() const override {
        if (!MovieAndMedia() || payloadPending_ || have != 0 || skip != 0 || consumed != end_) return 0;
        return end_;
    }

    void Describe(carve::HeaderMatch& match) override {
        // Every track has to be sound: such an mp4 becomes m4a, while mov or 3gp keeps its
        // extension. With no tracks read, the file is not taken as audio here.
        const bool allAudio = movie_.tracks > 0 && movie_.soundTracks == movie_.tracks;
        if (extension_ != nullptr) {
            match.extension = allAudio && std::strcmp(extension_, "mp4") == 0 ? "m4a" : extension_;
        }
        std::wstring name = mode_ == kBmffAudio || allAudio ? JoinWithDash(movie_.artist, movie_.title)
                                                            : NormalizeMediaTitle(movie_.title);
        // The time must lie after 1970, which rules out an unset 0 and keeps the subtraction from
        // wrapping: 2082931200 - 2082844800 = 86400, the second day of 1970.
        if (name.empty() && movie_.creationTime > kMacEpochOffset &&
            movie_.creationTime - kMacEpochOffset <= static_cast<std::uint64_t>(kLastDatedSecond)) {
            name = DatedName(allAudio ? L"REC_" : L"VID_",
                             static_cast<std::int64_t>(movie_.creationTime - kMacEpochOffset));
        }
        if (!name.empty()) match.name = name;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return openEnded_ ? carve::EndConfidence::kUnverified : carve::EndConfidence::kExact;
    }

    // A partial file keeps its boxes up to the last one begun, and the samples its walk vouched for.
    [[nodiscard]] std::uint64_t SalvageLength() const override { return std::max(boxStart_, VouchedUntil()); }

    // A frame that did not start as its coding does, where the tables place it, with frames
    // behind it that did: the file was not cut there, something else stands in its media data.
    [[nodiscard]] bool SuspectsForeignData() const override { return writtenOver_; }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        if (walking_) return OnSampleStart(record, size);
        return payloadPending_ ? OnPayload(record, size) : OnBoxHeader(record, size);
    }

private:
    [[nodiscard]] bool MovieAndMedia() const { return sawMovie_ && (sawMediaData_ || sawFragment_); }

    // A box that cannot continue the file: the file ends before it once the movie and the media
    // are known; before that the candidate is not a file.
    std::uint8_t EndOrReject() {
        if (!MovieAndMedia()) return kReject;
        // boxStart_ is the start of the refused box, so the file ends with the box before it.
        length = boxStart_;
        return kComplete;
    }

    std::uint8_t OnBoxHeader(const std::uint8_t* record, std::uint64_t size) {
        // A 32-bit size of 1 announces a 64-bit size behind the type, so the header is asked for
        // again with 16 bytes. The size < 16 test lets that longer record through.
        if (record[0] == 0 && record[1] == 0 && record[2] == 0 && record[3] == 1 && size < 16) {
            need = 16;
            grow = true;
            return kMore;
        }
        boxStart_ = consumed - size;
        // Set before this box's own type is noted, so the box that completes the pair does not
        // count: with moov at 32 and the only mdat at 1032, an mdat cut short leaves 0 for Finish
        // to fall back on.
        if (MovieAndMedia()) lastBoxStart_ = boxStart_;
        BoxHeader h;
        if (!ParseBoxHeader(record, size, h) || !HasBoxTypeBytes(h.type)) return EndOrReject();
        if (boxCount_ > 0) {
            // A second ftyp or moov is taken as the start of another file.
            if (h.type == kFtyp || (h.type == kMoov && sawMovie_)) return EndOrReject();
        } else if (h.type == kFtyp) {
            if (h.headerSize != 8 || h.size < 16 || h.size > 4096) return kReject;
        } else {
            // Without ftyp no brand tells sound from video, so audio mode refuses the file and
            // video mode calls it mov.
            if (mode_ == kBmffAudio || !IsKnownBoxType(h.type)) return kReject;
            extension_ = "mov";
        }
        if (!IsKnownBoxType(h.type)) {
            if (MovieAndMedia()) {
                length = boxStart_;
                return kComplete;
            }
            if (!LooksLikeBoxName(h.type)) return kReject;
        }
        if (++boxCount_ > kMaxTopLevelBoxes) return EndOrReject();
        if (h.type == kMdat) sawMediaData_ = true;
        if (h.type == kMoof) sawFragment_ = true;
        need = 8;
        return h.size == 0 ? OnOpenBox(h, size) : OnSizedBox(h, size);
    }

    std::uint8_t OnSizedBox(const BoxHeader& h, std::uint64_t recordSize) {
        // The end is checked as size <= limit - start: start + size wraps for a 64-bit size.
        if (h.size < h.headerSize || boxStart_ > kBmffMaxSize || h.size > kBmffMaxSize - boxStart_) {
            return EndOrReject();
        }
        if (h.type == kMoov) sawMovie_ = true;
        VouchForBox(h, recordSize);
        if (h.size == recordSize) {
            end_ = consumed;  // an empty box (an 8-byte moov included) needs no more bytes
            return kMore;
        }
        // Gathered whole, header included: need is the full box size, and OnPayload finds the
        // payload at headerSize_. The limit keeps a huge movie box out of memory.
        if ((h.type == kMoov && h.size <= kMaxMovieGather) || h.type == kFtyp) {
            payloadPending_ = true;
            boxType_ = h.type;
            headerSize_ = h.headerSize;
            need = h.size;
            grow = true;
            return kMore;
        }
        // A box at 1000 of size 500, its 8-byte header read, leaves 1500 - 1008 = 492 bytes to
        // skip.
        end_ = boxStart_ + h.size;
        skip = end_ - consumed;
        if (h.type == kMdat) {
            skipsSamples = true;
            StartSampleWalk();
        }
        return kMore;
    }

    // Media data behind the movie box: the samples of the tracks whose samples start alike (JPEG
    // pictures, H.264 and H.265 access units) are checked where the sample tables place them, each
    // that starts as it should vouching for all before it, the sound and the frames between
    // included. One that does not is passed over with the samples around it, and the walk goes
    // on: a later one that starts as it should tells that the file was not cut there, only written
    // over (a picture over its frames), as the movie box behind the media data would.
    void StartSampleWalk() {
        // Without tables, as when moov follows mdat, the skip the caller has set to the end of the
        // box stands. end_ must be set before the call, since NextSample measures against it.
        if (!sawMovie_ || movie_.samples.Empty()) return;
        walk_ = media::MovieSamples::Walk(movie_.samples);
        NextSample();
    }

    // Aims the next record at the next sample the walk offers or, when none is left or its first
    // bytes would not fit before end_, at the box header behind the media data. With end_ at 1000,
    // a sample at 995 that needs 12 bytes has only 5, so the walk stops.
    void NextSample() {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        media::SampleStart kind = media::SampleStart::unknown;
        walking_ = walk_.Next(movie_.samples, consumed, offset, size, kind) &&
                   media::SampleStartBytes(kind) <= end_ - std::min(end_, offset);
        need = 8;
        skip = end_ - consumed;
        skipsSamples = true;
        if (!walking_) return;
        sampleKind_ = kind;
        sampleSize_ = size;
        skip = offset - consumed;
        need = media::SampleStartBytes(kind);
    }

    std::uint8_t OnSampleStart(const std::uint8_t* record, std::uint64_t size) {
        const bool starts = media::StartsAsSample(sampleKind_, ByteView(record, size), sampleSize_);
        if (starts) VouchBeforeRecord(size);
        // Samples that read good, bad, good set writtenOver_ at the third; good, bad, bad leaves
        // it clear, since nothing behind the failure shows that the file goes on.
        writtenOver_ = writtenOver_ || (starts && sampleFailed_);
        sampleFailed_ = sampleFailed_ || !starts;
        NextSample();
        passesRecord = !starts;
        return kMore;
    }

    // Size 0 means that the box runs to the end of the file, which only mdat may do. If the sample
    // tables reach past its header, the farthest track end serves as its end; otherwise the end
    // stays unknown and Finish returns all that was fed.
    std::uint8_t OnOpenBox(const BoxHeader& h, std::uint64_t recordSize) {
        if (h.type != kMdat) return EndOrReject();
        VouchForBox(h, recordSize);
        if (sawMovie_ && movie_.mediaEnd > boxStart_ + h.headerSize && movie_.mediaEnd - boxStart_ <= kBmffMaxSize) {
            end_ = movie_.mediaEnd;
            skip = end_ - consumed;
            skipsSamples = true;
            StartSampleWalk();
            return kMore;
        }
        openEnded_ = true;
        // The largest 64-bit count, so that no further box header is read.
        skip = ~std::uint64_t{0};
        return kMore;
    }

    // A box of a listed type, its size within the file's limit, stands where the box before it
    // said it would end: that box was the file's own, the media data passed over included (the
    // movie box QuickTime writes after it vouches for every frame).
    void VouchForBox(const BoxHeader& h, std::uint64_t recordSize) {
        // boxCount_ already includes this box, so above 1 means that there is one before it to
        // vouch for.
        if (boxCount_ > 1 && IsKnownBoxType(h.type)) VouchBeforeRecord(recordSize);
    }

    std::uint8_t OnPayload(const std::uint8_t* record, std::uint64_t size) {
        payloadPending_ = false;
        // The gathered box is complete: consumed is its end, and the next record is a plain header
        // again.
        need = 8;
        end_ = consumed;
        if (boxType_ == kFtyp) {
            if (size < 16) return kReject;
            extension_ = ClassifyBrands(record + headerSize_, size - headerSize_, mode_);
            return extension_ == nullptr ? kReject : kMore;
        }
        ReadMovieBox(record + headerSize_, size - headerSize_, movie_);
        return kMore;
    }

    std::uint8_t mode_;
    bool payloadPending_ = false;
    bool walking_ = false;  // the next record is the start of a sample
    bool sampleFailed_ = false;  // a sample did not start as its coding does
    bool writtenOver_ = false;   // and one behind it did
    media::SampleStart sampleKind_ = media::SampleStart::unknown;
    std::uint64_t sampleSize_ = 0;
    media::MovieSamples::Walk walk_;
    // Null until ftyp is classified or a first box of another type sets mov. It points to a string
    // literal and is not owned.
    const char* extension_ = nullptr;
    std::uint32_t boxType_ = 0;
    std::uint32_t headerSize_ = 8;
    std::uint64_t boxCount_ = 0;
    // End of the last box passed or being skipped; a gathered box moves it only once complete.
    std::uint64_t end_ = 0;
    // Stays 0 until movie and media are both known, while boxStart_ follows every box.
    std::uint64_t lastBoxStart_ = 0;
    std::uint64_t boxStart_ = 0;
    bool sawMovie_ = false;
    bool sawMediaData_ = false;
    bool sawFragment_ = false;
    bool openEnded_ = false;
    MovieSummary movie_;
};

// The first box is ftyp: sizes, brand slots, brands, and the box after it when the window holds it.
bool CheckTypedFile(ByteView v, const BoxHeader& first, std::uint8_t mode, carve::HeaderMatch& match) {
    if (first.headerSize != 8 || first.size < 16 || first.size > 4096 || first.size % 4 != 0) return false;
    const std::uint64_t inWindow = std::min(first.size, v.length);
    // The major brand stands at 8 and the minor version at 12, so the compatible brands start at
    // 16. An all-zero slot is let through; brands beyond the window are not checked.
    for (std::uint64_t at = 16; at + 4 <= inWindow; at += 4) {
        const std::uint32_t slot = v.LoadU32Be(at);
        if (slot != 0 && !(IsPrintable(v.data[at]) && IsPrintable(v.data[at + 1]) && IsPrintable(v.data[at + 2]) &&
                           IsPrintable(v.data[at + 3]))) {
            return false;
        }
    }
    const char* extension = ClassifyBrands(v.data + 8, inWindow - 8, mode);
    if (extension == nullptr) return false;
    match.score = 75;
    match.extension = extension;
    // Sixteen bytes leave room for a header with a 64-bit size: an ftyp of 32 bytes needs a window
    // of 48. With less, the score stays at 75.
    if (v.length >= first.size + 16) {
        BoxHeader next;
        if (!ParseBoxHeader(v.data + first.size, v.length - first.size, next) || !HasBoxTypeBytes(next.type)) {
            return false;
        }
        if (next.size == 0 && next.type != kMdat) return false;
        if (IsKnownBoxType(next.type)) match.score = 85;
    }
    return true;
}

// QuickTime files may start without ftyp; each accepted first box has its own sanity test.
bool CheckUntypedFile(ByteView v, const BoxHeader& first, carve::HeaderMatch& match) {
    if (first.size == 0) return false;
    std::uint8_t score = 0;
    if (first.type == kMoov) {
        BoxHeader child;
        // The first child has to be mvhd, with its 8-byte header and at least 100 bytes of
        // payload, or cmov, a compressed movie.
        if (first.size >= 16 && ParseBoxHeader(v.data + 8, v.length - 8, child) &&
            ((child.type == kMvhd && child.size >= 108) || child.type == kCmov)) {
            score = 60;
        }
    } else if (first.type == kWide) {
        if (first.size == 8 && IsKnownFollower(v.data + 8, v.length - 8)) score = 60;
    } else if (first.type == kPnot) {
        if (first.size == 20 && v.length >= 28 && IsKnownFollower(v.data + 20, v.length - 20)) score = 60;
    } else if (first.type == kFree || first.type == kSkip || first.type == kMdat) {
        // These types say little by themselves, hence the low score and the demand for a listed
        // box behind them. Where the window ends before that box, only mdat passes.
        const bool sized = first.size >= 16 && first.size <= kBmffMaxSize &&
                           (first.type == kMdat || first.size <= kMaxFreeBoxInHeader);
        if (sized) {
            if (v.length >= first.size + 8) {
                if (IsKnownFollower(v.data + first.size, v.length - first.size)) score = 30;
            } else if (first.type == kMdat) {
                score = 30;
            }
        }
    }
    if (score == 0) return false;
    match.score = score;
    match.extension = "mov";
    return true;
}

}  // namespace

// Reads a header without measuring the size against its surroundings: size 0 is handed on for the
// caller to interpret. Sizes 2 to 7 could not hold the header and fail; 1 takes the 64-bit size at
// 8, which must be at least 16. After false, out may be partly filled.
bool ParseBoxHeader(const std::uint8_t* bytes, std::uint64_t available, BoxHeader& out) {
    const ByteView v(bytes, available);
    if (available < 8) return false;
    const std::uint32_t size32 = v.LoadU32Be(0);
    if (size32 >= 2 && size32 <= 7) return false;
    out.type = v.LoadU32Be(4);
    if (size32 == 1) {
        if (available < 16) return false;
        out.size = v.LoadU64Be(8);
        out.headerSize = 16;
        return out.size >= 16;
    }
    out.size = size32;
    out.headerSize = 8;
    return true;
}

BrandInfo LookupBrand(std::uint32_t brand) {
    for (const BrandRow& row : kBrandTable) {
        if (row.brand == brand) return {row.kind, row.extension};
    }
    const auto c = [brand](int i) { return static_cast<std::uint8_t>(brand >> (24 - 8 * i)); };
    if (c(0) == 'i' && c(1) == 's' && c(2) == 'o' && c(3) >= '2' && c(3) <= '9') return {kVideo, "mp4"};
    const std::uint8_t third = c(2);
    // A third character of 2 is left out because 3g2 marks the 3GPP2 family: "3gp5" gives 3gp,
    // while an unlisted "3g2x" stays unknown.
    const bool thirdFits = (third >= '0' && third <= '9' && third != '2') || (third >= 'A' && third <= 'Z') ||
                           (third >= 'a' && third <= 'z');
    if (c(0) == '3' && c(1) == 'g' && thirdFits) return {kVideo, "3gp"};
    return {};
}

// A known major brand decides alone: heic followed by isom remains a still image. Behind an
// unknown one, the first audio or video brand of the compatible list decides; a still-image brand
// counts only if there is none, and a list with nothing known means mp4 video. Null tells that the
// brands do not fit the mode or cannot be read.
const char* ClassifyBrands(const std::uint8_t* payload, std::uint64_t length, std::uint8_t mode) {
    const ByteView v(payload, length);
    if (length < 8) return nullptr;
    for (int i = 0; i < 4; ++i) {
        if (!IsPrintable(payload[i])) return nullptr;
    }
    BrandInfo decided = LookupBrand(v.LoadU32Be(0));
    if (decided.kind == BrandClass::unknown) {
        bool sawStill = false;
        for (std::uint64_t at = 8; v.Fits(at, 4); at += 4) {
            const BrandInfo info = LookupBrand(v.LoadU32Be(at));
            if (info.kind == BrandClass::audio || info.kind == BrandClass::video) {
                decided = info;
                break;
            }
            if (info.kind == BrandClass::still_image) sawStill = true;
        }
        if (decided.kind == BrandClass::unknown) {
            decided = sawStill ? BrandInfo{kStill, nullptr} : BrandInfo{kVideo, "mp4"};
        }
    }
    const BrandClass wanted = mode == kBmffAudio ? BrandClass::audio : BrandClass::video;
    return decided.kind == wanted ? decided.extension : nullptr;
}

// After false, match may already hold a score and an extension, so it must not be used.
bool CheckBmffHeader(const std::uint8_t* data, std::uint64_t length, std::uint8_t mode, carve::HeaderMatch& match) {
    const ByteView v(data, length);
    BoxHeader first;
    if (length < 16 || !ParseBoxHeader(data, length, first)) return false;
    if (first.type == kFtyp) return CheckTypedFile(v, first, mode, match);
    if (mode == kBmffAudio) return false;
    return CheckUntypedFile(v, first, match);
}

// Expects the payload behind the moov header. Track counts add up and texts already present stay,
// so each file needs a fresh summary.
void ReadMovieBox(const std::uint8_t* payload, std::uint64_t length, MovieSummary& movie) {
    if (payload == nullptr) return;
    ScanMovieBoxes(payload, length, 0, movie, nullptr, kMoov);
}

// Pass the mode used for CheckBmffHeader: the parser classifies the brands again and rejects a
// file of the other kind.
std::unique_ptr<carve::IFormatParser> CreateBmffParser(std::uint8_t mode) { return std::make_unique<BmffParser>(mode); }

}  // namespace velmora::engine::formats::video
