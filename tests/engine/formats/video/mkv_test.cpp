// Matroska module: files of ffmpeg and mkvmerge end at their Segment end with their names; live
// copies (Segment and Clusters of unknown size, as a recording that was never finalised) end
// where the elements stop; hand-made EBML headers cover the header rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace mkv_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Mkv() { return *ModuleNamed("mkv"); }

struct Element {
    std::uint32_t id = 0;
    std::size_t sizeAt = 0;    // offset of the size field
    std::size_t sizeLength = 0;
    std::uint64_t size = 0;
    std::size_t payload = 0;   // offset of the payload
};

Element ReadElement(const Bytes& b, std::size_t at) {
    Element e;
    unsigned idLength = 1;
    while ((b[at] & (0x80u >> (idLength - 1))) == 0) ++idLength;
    for (unsigned i = 0; i < idLength; ++i) e.id = (e.id << 8) | b[at + i];
    e.sizeAt = at + idLength;
    unsigned sizeLength = 1;
    while ((b[e.sizeAt] & (0x80u >> (sizeLength - 1))) == 0) ++sizeLength;
    e.sizeLength = sizeLength;
    e.size = b[e.sizeAt] & (0xFFu >> sizeLength);
    for (unsigned i = 1; i < sizeLength; ++i) e.size = (e.size << 8) | b[e.sizeAt + i];
    e.payload = e.sizeAt + sizeLength;
    return e;
}

void SetUnknownSize(Bytes& b, const Element& e) {
    b[e.sizeAt] = static_cast<std::uint8_t>(0xFFu >> (e.sizeLength - 1));
    for (std::size_t i = 1; i < e.sizeLength; ++i) b[e.sizeAt + i] = 0xFF;
}

// The file as a recording that was never finalised writes it: Segment and Clusters of unknown
// size (the size fields keep their lengths).
Bytes Live(const Bytes& file) {
    Bytes b = file;
    const Element ebml = ReadElement(b, 0);
    const Element segment = ReadElement(b, ebml.payload + ebml.size);
    SetUnknownSize(b, segment);
    std::size_t at = segment.payload;
    while (at < b.size()) {
        const Element e = ReadElement(file, at);
        if (e.id == 0x1F43B675) SetUnknownSize(b, e);
        at = e.payload + e.size;
    }
    return b;
}

const Bytes kZeros(4096, 0);

TEST(MkvSamples, EndAtTheSegmentEndWithTheirNames) {
    struct Case {
        const char* file;
        const char* extension;
        const wchar_t* name;  // "REC_" or "VID_" alone: a dated name of the time the file was made
        std::uint8_t confidence;
    };
    const Case cases[] = {
        {"mkv_plain.mkv", "mkv", L"", 0},
        {"mkv_titled.mkv", "mkv", L"Harbour", 0},
        {"mkv_webm.webm", "webm", L"", 0},
        {"mkv_audio.mka", "mka", L"", 0},
        {"mkv_pipe.mkv", "mkv", L"", 2},
        {"mkvmerge_titled.mkv", "mkv", L"Quay", 0},
        {"mkvmerge_audio.mka", "mka", L"REC_", 0},
        {"mkvmerge_webm.webm", "webm", L"VID_", 0},
    };
    for (const Case& c : cases) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        for (const Bytes& tail : {Bytes{}, kZeros, VideoSample("mkv_titled.mkv")}) {
            const Carved out = CarveEveryWay(Mkv(), Concat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, 95) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.confidence, c.confidence) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
            const std::wstring name = c.name;
            if (name == L"REC_" || name == L"VID_") {
                EXPECT_EQ(out.match.name.substr(0, 4), name) << c.file;
                EXPECT_EQ(out.match.name.size(), 19u) << c.file;
            } else {
                EXPECT_EQ(out.match.name, name) << c.file;
            }
        }
    }
}

TEST(MkvSamples, UnfinalisedCopiesEndWhereElementsStop) {
    const Bytes plain = VideoSample("mkv_titled.mkv");
    if (plain.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const Bytes live = Live(plain);
    // The last SimpleBlock's start: cutting inside it leaves the block before it.
    std::size_t lastBlock = 0;
    std::size_t previousEnd = 0;
    {
        const Element ebml = ReadElement(plain, 0);
        const Element segment = ReadElement(plain, ebml.payload + ebml.size);
        std::size_t at = segment.payload;
        while (at < plain.size()) {
            const Element e = ReadElement(plain, at);
            if (e.id == 0x1F43B675) {
                std::size_t child = e.payload;
                while (child < e.payload + e.size) {
                    const Element c = ReadElement(plain, child);
                    if (c.id == 0xA3) {
                        previousEnd = lastBlock == 0 ? previousEnd : lastBlock;
                        lastBlock = child;
                    }
                    child = c.payload + c.size;
                }
                at = e.payload + e.size;
            } else {
                at = e.payload + e.size;
            }
        }
    }
    ASSERT_GT(lastBlock, 0u);
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {"then zeros", Concat(live, kZeros), kComplete, live.size()},
        {"then another file", Concat(live, plain), kComplete, live.size()},
        {"then the end of data", live, kMore, live.size()},
        {"cut inside the last block", Bytes(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(lastBlock + 20)), kMore,
         lastBlock},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Mkv(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, 2) << c.what;
        EXPECT_EQ(out.match.name, L"Harbour") << c.what;
    }
    const Carved open = Carve(Mkv(), Concat(live, kZeros), Split::whole);
    EXPECT_FALSE(open.header && open.match.size != 0);
}

TEST(MkvSamples, DamagedFinalisedCopies) {
    const Bytes plain = VideoSample("mkv_plain.mkv");
    if (plain.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    Bytes zeroed = plain;
    std::fill(zeroed.begin() + 8192, zeroed.begin() + 12288, 0);
    const Bytes cut(plain.begin(), plain.begin() + 10000);
    const Carved damaged = CarveEveryWay(Mkv(), zeroed, "zeroed block inside a sized Cluster");
    EXPECT_EQ(damaged.result, kComplete);  // the Cluster is passed over by its size
    EXPECT_EQ(damaged.length, plain.size());
    const Carved shortFile = CarveEveryWay(Mkv(), cut, "cut");
    EXPECT_EQ(shortFile.result, kMore);
    EXPECT_EQ(shortFile.length, 0u);
    const Carved header = Carve(Mkv(), plain, Split::whole);
    EXPECT_EQ(header.match.size, plain.size());
}

// An EBML header and a Segment holding the given children.
Bytes Ebml(const std::string& docType, std::uint8_t version = 1) {
    Bytes body = {0x42, 0x86, 0x81, version, 0x42, 0xF7, 0x81, 1, 0x42, 0xF2, 0x81, 4, 0x42, 0xF3, 0x81, 8, 0x42, 0x82};
    body.push_back(static_cast<std::uint8_t>(0x80 | docType.size()));
    AppendText(body, docType);
    body = Concat(body, {0x42, 0x87, 0x81, 2, 0x42, 0x85, 0x81, 2});
    Bytes b = {0x1A, 0x45, 0xDF, 0xA3, static_cast<std::uint8_t>(0x80 | body.size())};
    return Concat(b, body);
}

Bytes Element2(std::vector<std::uint8_t> id, const Bytes& payload) {
    Bytes b = id;
    b.push_back(0x01);  // an 8-byte size field
    for (int i = 6; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    return Concat(b, payload);
}

Bytes Segment(const Bytes& children) { return Element2({0x18, 0x53, 0x80, 0x67}, children); }

Bytes Info(const Bytes& children) { return Element2({0x15, 0x49, 0xA9, 0x66}, children); }

Bytes Tracks(int audio, int video) {
    Bytes entries;
    for (int i = 0; i < audio + video; ++i) {
        entries = Concat(entries, Element2({0xAE}, {0x83, 0x81, static_cast<std::uint8_t>(i < audio ? 2 : 1)}));
    }
    return Element2({0x16, 0x54, 0xAE, 0x6B}, entries);
}

Bytes Cluster() { return Element2({0x1F, 0x43, 0xB6, 0x75}, Element2({0xA3}, Bytes(700, 0x11))); }

Bytes Date(std::int64_t nanoseconds) {
    Bytes v;
    AppendU64Be(v, static_cast<std::uint64_t>(nanoseconds));
    return Element2({0x44, 0x61}, v);
}

TEST(MkvStructure, NamesHeadersAndLimits) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool header;
        std::uint8_t result;
        const char* extension;
        const wchar_t* name;
    };
    const Bytes body = Concat(Tracks(1, 1), Cluster());
    const std::vector<Case> cases = {
        {"DateUTC 0", Concat(Ebml("matroska"), Segment(Concat(Info(Date(0)), body))), true, kComplete, "mkv",
         L"VID_20010101_000000"},
        {"a negative DateUTC before 1980", Concat(Ebml("matroska"), Segment(Concat(Info(Date(-700000000000000000)), body))),
         true, kComplete, "mkv", L""},
        {"all audio, matroska", Concat(Ebml("matroska"), Segment(Concat(Info(Date(0)), Concat(Tracks(2, 0), Cluster())))),
         true, kComplete, "mka", L"REC_20010101_000000"},
        {"all audio, webm", Concat(Ebml("webm"), Segment(Concat(Tracks(2, 0), Cluster()))), true, kComplete, "webm", L""},
        {"webm then NULs", Concat(Ebml(std::string("webm\0\0", 6)), Segment(body)), true, kComplete, "webm", L""},
        {"an Info over 64 KiB is not read",
         Concat(Ebml("matroska"), Segment(Concat(Info(Concat(Date(0), Element2({0xEC}, Bytes(70000, 0)))), body))), true,
         kComplete, "mkv", L""},
        {"another DocType", Concat(Ebml("matroskb"), Segment(body)), false, kReject, "", L""},
        {"EBMLVersion 2", Concat(Ebml("matroska", 2), Segment(body)), false, kReject, "", L""},
        {"no Segment after the header", Concat(Ebml("matroska"), Cluster()), false, kReject, "", L""},
        {"an unknown element in a sized Segment", Concat(Ebml("matroska"), Segment(Concat(body, Element2({0x81}, {})))),
         true, kReject, "", L""},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Mkv(), Concat(c.bytes, kZeros), c.what);
        EXPECT_EQ(out.header, c.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        if (c.result != kComplete) continue;
        EXPECT_EQ(out.length, c.bytes.size()) << c.what;
        EXPECT_EQ(out.match.extension, c.extension) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
    }
}

// Tracks whose entries state their numbers 1 and 2, one video and one sound.
Bytes NumberedTracks() {
    const Bytes video = Element2({0xAE}, {0xD7, 0x81, 1, 0x83, 0x81, 1});
    const Bytes sound = Element2({0xAE}, {0xD7, 0x81, 2, 0x83, 0x81, 2});
    return Element2({0x16, 0x54, 0xAE, 0x6B}, Concat(video, sound));
}

// A SimpleBlock of `track` holding `frame` (track number, timecode, flags, then the frame).
Bytes Block(std::uint8_t track, const Bytes& frame) {
    return Element2({0xA3}, Concat({static_cast<std::uint8_t>(0x80 | track), 0, 0, 0x80}, frame));
}

Bytes Cues() { return Element2({0x1C, 0x53, 0xBB, 0x6B}, Bytes(40, 0x22)); }

// Each block of a track the file has, each top-level element and each field of an attached file
// that stands where the element before it ended vouches for what lies before it: a frame or an
// attached picture there is the file's own. What lies behind the last of them is judged by what it
// is: a frame may be a picture, an index holds nothing. A block of a track the file does not have
// breaks the cluster: its rest is passed over as a whole, a partial file keeps what was before, and
// the whole file is not called sound.
TEST(MkvStructure, VouchesForWhatCheckedElementsFollow) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes frame(900, 0x5A);
    const Bytes head = Concat(Ebml("matroska"), Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0, 0, 0, 0, 0, 0, 0});
    const Bytes attachment = Element2({0x19, 0x41, 0xA4, 0x69},
                                      Element2({0x61, 0xA7}, Concat(Concat(Element2({0x46, 0x6E}, {'c', '.', 'j'}),
                                                                           Element2({0x46, 0x5C}, frame)),
                                                                    Element2({0x46, 0xAE}, Bytes(8, 1)))));
    const Bytes blocks = Concat(Concat(Block(1, frame), Block(2, Bytes(300, 0x33))), Block(1, frame));
    const Bytes cluster = Element2({0x1F, 0x43, 0xB6, 0x75}, blocks);
    const Bytes children = Concat(Concat(Concat(NumberedTracks(), attachment), cluster), Cues());
    Bytes file = Concat(head, children);
    for (int i = 0; i < 7; ++i) file[head.size() - 7 + i] = static_cast<std::uint8_t>(children.size() >> (8 * (6 - i)));

    ParseOutcome whole = ParseWhole(Mkv(), Concat(file, kZeros));
    ASSERT_EQ(whole.result, kComplete);
    ASSERT_EQ(whole.length, file.size());
    const std::uint64_t cuesAt = file.size() - Cues().size();
    EXPECT_EQ(whole.parser->VouchedUntil(), cuesAt);
    EXPECT_EQ(whole.parser->Holds(cuesAt + 20, 10, FormatCategory::document), Holding::no);

    // Without the cues, the last frame is judged by what it is.
    const Bytes open = Concat(head, Concat(Concat(NumberedTracks(), attachment), cluster));
    Bytes noCues = open;
    const std::uint64_t payload = open.size() - head.size();
    for (int i = 0; i < 7; ++i) noCues[head.size() - 7 + i] = static_cast<std::uint8_t>(payload >> (8 * (6 - i)));
    ParseOutcome last = ParseWhole(Mkv(), Concat(noCues, kZeros));
    ASSERT_EQ(last.result, kComplete);
    const std::uint64_t lastFrame = noCues.size() - frame.size();
    EXPECT_EQ(last.parser->VouchedUntil(), lastFrame - 4 - 9);
    EXPECT_EQ(last.parser->Holds(lastFrame, frame.size(), FormatCategory::image), Holding::maybe);
    EXPECT_EQ(last.parser->Holds(lastFrame, frame.size(), FormatCategory::document), Holding::no);
    EXPECT_EQ(last.parser->SalvageLength(), 0u);

    // The second block names track 3: the rest of the cluster is passed over, from that block on,
    // and the first block's frame is vouched for by nothing.
    Bytes foreign = noCues;
    const std::uint64_t secondBlock = lastFrame - 13 - (300 + 13);
    ASSERT_EQ(foreign[secondBlock], 0xA3);
    foreign[secondBlock + 9] = 0x83;
    ParseOutcome broken = ParseWhole(Mkv(), Concat(foreign, kZeros));
    ASSERT_EQ(broken.result, kComplete);
    EXPECT_EQ(broken.length, foreign.size());
    EXPECT_EQ(broken.parser->VouchedUntil(), secondBlock - 13 - frame.size());
    EXPECT_EQ(broken.parser->SalvageLength(), secondBlock);
    // No writer leaves such a block: something else stands there.
    EXPECT_TRUE(broken.parser->SuspectsForeignData());
    EXPECT_FALSE(whole.parser->SuspectsForeignData());
}

// A track entry of number `number`, type `type` and CodecID `codec`, with `codecPrivate` when given.
Bytes TrackEntry(std::uint8_t number, std::uint8_t type, const std::string& codec, const Bytes& codecPrivate = {}) {
    Bytes fields = {0xD7, 0x81, number, 0x83, 0x81, type};
    fields = Concat(fields, Element2({0x86}, Bytes(codec.begin(), codec.end())));
    if (!codecPrivate.empty()) fields = Concat(fields, Element2({0x63, 0xA2}, codecPrivate));
    return Element2({0xAE}, fields);
}

// A BITMAPINFOHEADER of that compression, as a Video for Windows track's CodecPrivate holds it.
Bytes BitmapInfo(const char* compression) {
    Bytes b(40, 0);
    b[0] = 40;
    std::copy(compression, compression + 4, b.begin() + 16);
    return b;
}

// A block's frame is its track's coded content: the frames of sound and of a video coding whose
// frames are no pictures hold no file, even where the blocks behind them vouch for them; those of
// Motion JPEG, of a Video for Windows coding of pictures or of a coding not known may hold a
// picture. Frames that hold no file run on to the cluster's end (a header that does not fit there
// has the rest of the cluster passed over); a picture track's frame keeps its own bounds.
TEST(MkvStructure, EachTracksCodingTellsWhatItsFramesHold) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    struct Case {
        const char* codec;
        std::uint8_t type;
        Bytes codecPrivate;
        Holding picture;  // what a picture starting in its frame is
    };
    const std::vector<Case> cases = {
        {"V_MPEG4/ISO/AVC", 1, {}, Holding::no},
        {"V_VP9", 1, {}, Holding::no},
        {"V_AV1", 1, {}, Holding::no},
        {"V_MPEGH/ISO/HEVC", 1, {}, Holding::no},
        {"A_OPUS", 2, {}, Holding::no},
        {"A_PCM/INT/LIT", 2, {}, Holding::no},
        {"V_MS/VFW/FOURCC", 1, BitmapInfo("XVID"), Holding::no},
        {"V_MJPEG", 1, {}, Holding::maybe},
        {"V_MS/VFW/FOURCC", 1, BitmapInfo("mjpg"), Holding::maybe},
        {"V_MS/VFW/FOURCC", 1, BitmapInfo("ABCD"), Holding::maybe},
        {"S_TEXT/UTF8", 17, {}, Holding::maybe},
    };
    const Bytes head = Concat(Ebml("matroska"), Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0, 0, 0, 0, 0, 0, 0});
    const Bytes frame(900, 0x5A);
    const Bytes sound(300, 0x33);
    for (const Case& c : cases) {
        const Bytes tracks = Element2({0x16, 0x54, 0xAE, 0x6B},
                                      Concat(TrackEntry(1, c.type, c.codec, c.codecPrivate), TrackEntry(2, 2, "A_AAC")));
        const Bytes blocks = Concat(Concat(Block(1, frame), Block(2, sound)), Block(1, frame));
        const Bytes cluster = Element2({0x1F, 0x43, 0xB6, 0x75}, blocks);
        const Bytes children = Concat(Concat(tracks, cluster), Cues());
        Bytes file = Concat(head, children);
        for (int i = 0; i < 7; ++i) file[head.size() - 7 + i] = static_cast<std::uint8_t>(children.size() >> (8 * (6 - i)));
        const std::uint64_t clusterAt = head.size() + tracks.size();
        const std::uint64_t firstFrame = clusterAt + 12 + 13;
        const std::uint64_t soundFrame = firstFrame + frame.size() + 13;
        const std::uint64_t clusterEnd = clusterAt + cluster.size();

        const ParseOutcome whole = ParseWhole(Mkv(), Concat(file, kZeros));
        ASSERT_EQ(whole.result, kComplete) << c.codec;
        ASSERT_EQ(whole.parser->VouchedUntil(), file.size() - Cues().size()) << c.codec;
        EXPECT_EQ(whole.parser->Holds(firstFrame + 100, 500, FormatCategory::image), c.picture) << c.codec;
        EXPECT_EQ(whole.parser->Holds(firstFrame + 100, 500, FormatCategory::document), Holding::no) << c.codec;
        EXPECT_EQ(whole.parser->Holds(soundFrame + 10, 200, FormatCategory::image), Holding::no) << c.codec;

        const ParseOutcome inFrame = ParseWhole(Mkv(), Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(firstFrame + 100)));
        ASSERT_NE(inFrame.parser, nullptr) << c.codec;
        const engine::carve::UncheckedStretch stretch = inFrame.parser->Unchecked();
        // Nothing checks a block's timecode and flags: where the frame holds no file, they go with
        // its samples.
        EXPECT_EQ(stretch.from, c.picture == Holding::no ? firstFrame - 3 : firstFrame) << c.codec;
        EXPECT_TRUE(stretch.samples) << c.codec;
        EXPECT_EQ(stretch.until, c.picture == Holding::no ? clusterEnd : firstFrame + frame.size()) << c.codec;
        EXPECT_EQ(stretch.exact, c.picture != Holding::no) << c.codec;
    }
}

// A header inside a cluster that does not fit, which no writer leaves, begins the frames passed
// over with the rest of the cluster: all of it, wherever a picture's first bytes stand in it (an ID
// a cluster or a block group cannot hold, a size beyond the cluster, a block of a track the file
// does not have), so that a Feed begun at any of its bytes began in those frames (joined with the
// frame before, which nothing vouched for). A block's timecode and flags, which nothing checks, go
// with its frame where its track's frames hold no file.
TEST(MkvStructure, AHeaderThatDoesNotFitBeginsTheFramesPassedOver) {
    const Bytes head = Concat(Ebml("matroska"), Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0, 0, 0, 0, 0, 0, 0});
    const Bytes tracks =
        Element2({0x16, 0x54, 0xAE, 0x6B}, Concat(TrackEntry(1, 1, "V_MPEG4/ISO/AVC"), TrackEntry(2, 2, "A_OPUS")));
    const Bytes frame(900, 0x5A);
    const Bytes group =
        Element2({0xA0}, Concat(Element2({0xA1}, Concat({0x81, 0, 0, 0}, frame)), Element2({0x9B}, {0x14})));
    const Bytes cluster =
        Element2({0x1F, 0x43, 0xB6, 0x75}, Concat(Concat(Block(1, frame), Block(2, Bytes(300, 0x33))), group));
    const Bytes children = Concat(Concat(tracks, cluster), Cues());
    Bytes file = Concat(head, children);
    for (int i = 0; i < 7; ++i) file[head.size() - 7 + i] = static_cast<std::uint8_t>(children.size() >> (8 * (6 - i)));
    const std::uint64_t clusterAt = head.size() + tracks.size();
    const std::uint64_t second = clusterAt + 12 + 913;  // the sound's block
    const std::uint64_t duration = second + 313 + 9 + 913;  // the block group's BlockDuration
    const std::uint64_t clusterEnd = clusterAt + cluster.size();
    ASSERT_EQ(file[second], 0xA3);
    ASSERT_EQ(file[duration], 0x9B);
    struct Case {
        const char* what;
        std::uint64_t at;
        Bytes bytes;
        std::uint64_t from;  // where the frames passed over there begin
        bool broken;
    };
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    const std::vector<Case> cases = {
        {"an ID a cluster cannot hold", second, jpeg, second, true},
        {"a size of unknown length", second + 1, jpeg, second, true},
        {"a size beyond the cluster", second + 5, jpeg, second, true},
        {"a track the file does not have", second + 9, jpeg, second, true},
        {"the timecode", second + 10, jpeg, second + 10, false},
        {"the flags", second + 12, jpeg, second + 10, false},
        {"an ID a block group cannot hold", duration, {0x86, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}, duration, true},
    };
    for (const Case& c : cases) {
        Bytes over = file;
        std::copy(c.bytes.begin(), c.bytes.end(), over.begin() + static_cast<std::ptrdiff_t>(c.at));
        const ParseOutcome past = ParseWhole(Mkv(), Bytes(over.begin(), over.begin() + static_cast<std::ptrdiff_t>(c.at + 5)));
        const engine::carve::UncheckedStretch rest = past.parser->Unchecked();
        EXPECT_EQ(rest.from, c.from) << c.what;
        EXPECT_TRUE(rest.samples) << c.what;
        const ParseOutcome cut = ParseCutAt(Mkv(), Concat(over, kZeros), c.at);
        ASSERT_EQ(cut.result, kComplete) << c.what;
        EXPECT_EQ(cut.length, file.size()) << c.what;
        const engine::carve::UncheckedStretch began = cut.parser->SamplesAtFeedStart();
        EXPECT_LE(began.from, c.from) << c.what;
        EXPECT_GT(began.until, c.at) << c.what;
        EXPECT_TRUE(began.samples) << c.what;
        EXPECT_EQ(cut.parser->SuspectsForeignData(), c.broken) << c.what;
    }
}

}  // namespace
}  // namespace velmora::test
