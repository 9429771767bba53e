// MP4 module: ffmpeg-made files of each ISO-BMFF flavour end exactly with their names; copies
// changed the way damaged and unusual files are (no ftyp, 64-bit and open-ended media boxes, cut
// and zeroed) end, keep or reject as the walker's rules say; hand-built boxes cover the brand
// table and the header check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/video/bmff_walker.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace mp4_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
namespace video = engine::formats::video;

const engine::carve::IFormatModule& Mp4() { return *ModuleNamed("mp4"); }

// Packs four characters with the first in the top byte, the order of a big-endian read, so "mdat"
// becomes 0x6D646174 and compares directly with BoxHeader::type. The cast to uint8_t before
// widening keeps a byte of 0x80 or more from being sign-extended into the other three. The string
// must have at least four characters.
std::uint32_t Cc(const char* s) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint8_t(s[3]);
}

// The offset of the first top-level box of that type; SIZE_MAX when there is none.
std::size_t FindTopBox(const Bytes& b, const char* type) {
    // Walks from box to box by their sizes and doesn't look inside them, so a type nested in
    // another box is not found. The loop needs at least the eight bytes of a plain box header to
    // be left.
    std::size_t at = 0;
    while (at + 8 <= b.size()) {
        video::BoxHeader h;
        if (!video::ParseBoxHeader(b.data() + at, b.size() - at, h)) break;
        if (h.type == Cc(type)) return at;
        // Adding a size of 0 would leave `at` where it is and the loop would not end, so the
        // search stops at such a box. Its own type has already been compared, so the box itself
        // can still be found.
        if (h.size == 0) break;
        at += h.size;
    }
    return SIZE_MAX;
}

// The size field counts the eight header bytes too: a payload of 24 bytes makes a box of size 32.
// The type must be exactly four characters, or the stated size no longer matches the bytes
// written.
Bytes Box(const char* type, const Bytes& payload) {
    Bytes b;
    AppendU32Be(b, static_cast<std::uint32_t>(8 + payload.size()));
    AppendText(b, type);
    return Concat(b, payload);
}

// The payload is the major brand, a minor version and then the compatible brands, four bytes
// apiece. With one compatible brand the box is 8 + 4 + 4 + 4 = 20 bytes long, an offset that
// several tests below count on.
Bytes Ftyp(const char* major, std::vector<const char*> compatible) {
    Bytes p;
    AppendText(p, major);
    AppendU32Be(p, 0x200);
    for (const char* c : compatible) AppendText(p, c);
    return Box("ftyp", p);
}

const Bytes kZeroTail(4096, 0);


TEST(Mp4Samples, EndExactlyWithTheirNames) {
    struct Case {
        const char* file;
        const char* extension;
        const wchar_t* name;
        // A lower bound, compared with EXPECT_GE; the exact scores are pinned by the tests on
        // copies and on first boxes further down.
        std::uint8_t minScore;
    };
    // The last row expects the extension m4a and a REC_ name from the video module. That differs
    // from a file of the audio brand, which the next test expects this module to refuse at its
    // header.
    const Case cases[] = {
        {"mp4_plain.mp4", "mp4", L"", 75},
        {"mp4_titled.mp4", "mp4", L"Beach day", 75},
        {"mp4_dated.mp4", "mp4", L"VID_20210304_050607", 75},
        {"mp4_faststart.mp4", "mp4", L"VID_20210304_050607", 85},
        {"mp4_fragmented.mp4", "mp4", L"", 85},
        {"mov_titled.mov", "mov", L"Garden", 85},
        {"mp4_h263.3gp", "3gp", L"", 75},
        {"mp4_h263.3g2", "3g2", L"", 75},
        {"mp4_ipod.m4v", "m4v", L"", 75},
        {"mp4_flash.f4v", "f4v", L"", 75},
        {"mp4_audio.mp4", "m4a", L"REC_20210304_050607", 75},
    };
    for (const Case& c : cases) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        struct Tail {
            const char* what;
            Bytes bytes;
        };
        // The same length is expected whatever follows. The third tail begins with an ftyp of its
        // own, so a walk that ran on into it would give a length beyond file.size().
        for (const Tail& tail : {Tail{"end of data", {}}, Tail{"zero fill", kZeroTail},
                                 Tail{"another file", VideoSample("mp4_plain.mp4")}}) {
            const std::string what = std::string(c.file) + ", then " + tail.what;
            const Carved out = CarveEveryWay(Mp4(), Concat(file, tail.bytes), what);
            EXPECT_TRUE(out.header) << what;
            EXPECT_GE(out.match.score, c.minScore) << what;
            EXPECT_EQ(out.length, file.size()) << what;
            EXPECT_EQ(out.confidence, 0) << what;
            EXPECT_EQ(out.match.extension, c.extension) << what;
            EXPECT_EQ(out.match.name, c.name) << what;
        }
    }
}

TEST(Mp4Samples, AudioBrandIsLeftToTheAudioModule) {
    const Bytes file = VideoSample("mp4_audio_brand.m4a");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
    const Carved out = Carve(Mp4(), file, Split::whole);
    EXPECT_FALSE(out.header);
    EXPECT_EQ(out.result, kReject);
    engine::carve::HeaderMatch audio;
    // The same bytes the video module refused must match in audio mode, so the brand goes to
    // exactly one of the two modes. The window is capped at the file's size, which keeps the check
    // inside the buffer for a file shorter than 4096 bytes.
    EXPECT_TRUE(video::CheckBmffHeader(file.data(), std::min<std::size_t>(file.size(), 4096), video::kBmffAudio, audio));
    EXPECT_EQ(audio.extension, "m4a");
    const Bytes plain = VideoSample("mp4_plain.mp4");
    engine::carve::HeaderMatch notAudio;
    EXPECT_FALSE(video::CheckBmffHeader(plain.data(), 4096, video::kBmffAudio, notAudio));
}

// Copies of tool-made files changed as damaged or unusual files are.
TEST(Mp4Copies, EndKeepOrRejectAsTheBoxesSay) {
    const Bytes plain = VideoSample("mp4_plain.mp4");        // ftyp free mdat moov
    const Bytes faststart = VideoSample("mp4_faststart.mp4");  // ftyp moov free mdat
    if (plain.empty() || faststart.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const std::size_t plainMdat = FindTopBox(plain, "mdat");
    const std::size_t fastMdat = FindTopBox(faststart, "mdat");
    ASSERT_NE(plainMdat, SIZE_MAX);
    ASSERT_NE(fastMdat, SIZE_MAX);
    // The free box must be a bare eight-byte header directly in front of mdat, because the 64-bit
    // copy below overwrites it. A missing free box fails here as well: SIZE_MAX + 8 wraps round to
    // 7.
    ASSERT_EQ(FindTopBox(plain, "free") + 8, plainMdat);

    // Drops all that stands before moov. The chunk offsets in the movie count from the start of
    // the file and are not rewritten, so they now point too far by the bytes removed. The expected
    // end is still noFtyp.size(), which follows from the box sizes.
    Bytes noFtyp(faststart.begin() + static_cast<std::ptrdiff_t>(FindTopBox(faststart, "moov")), faststart.end());

    // Replaces the free header and the mdat header, 8 + 8 bytes, by one 16-byte mdat header: size
    // 1, the type, then the 64-bit size. The media keeps its offset, so the movie's chunk offsets
    // stay right and the file keeps its length. An mdat of 5008 bytes, for example, gets the size
    // 5016: the same 5000 bytes of media behind a header eight bytes longer.
    Bytes wideMdat(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plainMdat - 8));
    const std::uint64_t mdatSize = U32BeAt(plain, plainMdat);
    AppendU32Be(wideMdat, 1);
    AppendText(wideMdat, "mdat");
    AppendU64Be(wideMdat, mdatSize + 8);
    wideMdat.insert(wideMdat.end(), plain.begin() + static_cast<std::ptrdiff_t>(plainMdat + 8), plain.end());

    // A size of 0 lets a box run to the end of the file. With the movie in front, its tables still
    // give an end, even with zeros behind. With the media in front, the movie lies inside the open
    // box and is not read as one, so all the bytes are kept with confidence 2.
    Bytes openAfterMovie = faststart;
    PutU32Be(openAfterMovie, fastMdat, 0);
    Bytes openBeforeMovie = plain;
    PutU32Be(openBeforeMovie, plainMdat, 0);

    // Both cuts leave 5000 bytes of the mdat, its header included, while its size field still
    // states the full length. The walk keeps asking for more and offers no length to keep.
    Bytes cutFast(faststart.begin(), faststart.begin() + static_cast<std::ptrdiff_t>(fastMdat + 5000));
    Bytes cutPlain(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plainMdat + 5000));
    // The range must lie within the media. The mdat is passed over by its size, so the zeros do
    // not change the expected end, and the movie behind it stays whole.
    Bytes zeroedBlock = plain;
    std::fill(zeroedBlock.begin() + 8192, zeroedBlock.begin() + 12288, 0);
    // The zeros start at offset 40, far enough in for the header check still to pass with its full
    // score. It is the walk that has to refuse the movie, so this row expects a header and then
    // kReject.
    Bytes zeroedMovie = faststart;
    std::fill(zeroedMovie.begin() + 40, zeroedMovie.begin() + 4096 + 40, 0);

    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
        const char* extension;
        std::uint8_t score;
    };
    const std::vector<Case> cases = {
        {"ftyp stripped (QuickTime starting with moov)", Concat(noFtyp, kZeroTail), kComplete, noFtyp.size(), 0, "mov", 60},
        {"free and mdat as one 64-bit mdat", Concat(wideMdat, kZeroTail), kComplete, plain.size(), 0, "mp4", 85},
        {"mdat of size 0 after moov: end from the sample tables", Concat(openAfterMovie, kZeroTail), kComplete,
         faststart.size(), 0, "mp4", 85},
        {"mdat of size 0 before moov: open-ended", openBeforeMovie, kMore, plain.size(), 2, "mp4", 85},
        {"cut inside the media after the movie", cutFast, kMore, 0, 0, "mp4", 85},
        {"cut inside the media before the movie", cutPlain, kMore, 0, 0, "mp4", 85},
        {"a zeroed block inside the media", Concat(zeroedBlock, kZeroTail), kComplete, plain.size(), 0, "mp4", 85},
        {"a zeroed block over the movie", zeroedMovie, kReject, 0, 0, "mp4", 85},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Mp4(), c.bytes, c.what);
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.match.score, c.score) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
        // Rows with an expected length of 0 yield no file, so the extension in those rows is not
        // compared.
        if (c.length != 0) {
            EXPECT_EQ(out.match.extension, c.extension) << c.what;
        }
    }
    const Carved open = Carve(Mp4(), openBeforeMovie, Split::whole);
    EXPECT_FALSE(open.acceptsNested);  // a following file's header ends it
}

TEST(Mp4Brands, TableAndRules) {
    struct Case {
        const char* what;
        Bytes ftypPayload;
        const char* video;  // extension in video mode; null: no match
        const char* audio;
    };
    // ClassifyBrands takes the payload of an ftyp without its box header, so the first eight bytes
    // are cut off: the major brand then stands at offset 0 and the compatible brands start at
    // offset 8.
    const auto payload = [](const char* major, std::vector<const char*> compatible) {
        const Bytes box = Ftyp(major, std::move(compatible));
        return Bytes(box.begin() + 8, box.end());
    };
    // A major brand that is known settles the answer; otherwise the compatible brands are tried,
    // and where nothing is listed the video mode falls back to mp4. That is why the iso1 row names
    // f4v as compatible: with no listed brand it would give mp4 as well, and could not be told
    // from iso5. The short payload has six bytes, too few for a major brand and a minor version.
    const Case cases[] = {
        {"isom with M4A compatible: the major brand decides", payload("isom", {"M4A "}), "mp4", nullptr},
        {"M4A major", payload("M4A ", {"isom"}), nullptr, "m4a"},
        {"unlisted major, still-image compatibles", payload("abcd", {"heic", "mif1"}), nullptr, nullptr},
        {"unlisted major and compatibles", payload("abcd", {"wxyz"}), "mp4", nullptr},
        {"unlisted major, video after still image", payload("abcd", {"mif1", "qt  "}), "mov", nullptr},
        {"3gp5 by the rule", payload("3gp5", {}), "3gp", nullptr},
        {"3g2a from the table", payload("3g2a", {}), "3g2", nullptr},
        {"3g2z: neither, compatibles decide", payload("3g2z", {"M4V "}), "m4v", nullptr},
        {"iso5 by the rule", payload("iso5", {}), "mp4", nullptr},
        {"iso1 is not the rule", payload("iso1", {"f4v "}), "f4v", nullptr},
        {"unprintable major", payload("\x01som", {}), nullptr, nullptr},
        {"short payload", Bytes{'i', 's', 'o', 'm', 0, 0}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char* v = video::ClassifyBrands(c.ftypPayload.data(), c.ftypPayload.size(), video::kBmffVideo);
        const char* a = video::ClassifyBrands(c.ftypPayload.data(), c.ftypPayload.size(), video::kBmffAudio);
        // ClassifyBrands returns null for no match, and a std::string must not be built from null.
        // Mapping null to "-" on both sides lets one comparison cover a match and a refusal.
        EXPECT_EQ(v == nullptr ? std::string("-") : std::string(v), c.video == nullptr ? "-" : c.video) << c.what;
        EXPECT_EQ(a == nullptr ? std::string("-") : std::string(a), c.audio == nullptr ? "-" : c.audio) << c.what;
    }
}

TEST(Mp4Header, FirstBoxRules) {
    // The box claims 100000 bytes in a window of 4096, so the header check cannot see what follows
    // it. For mdat that is still a weak match of 30; the same layout as a free box, whose 8000
    // bytes also pass the window's end, is no match.
    Bytes mdatBeyond;
    AppendU32Be(mdatBeyond, 100000);
    AppendText(mdatBeyond, "mdat");
    mdatBeyond.resize(4096, 0x55);
    Bytes freeBeyond = mdatBeyond;
    PutU32Be(freeBeyond, 0, 8000);
    std::copy_n("free", 4, freeBeyond.begin() + 4);
    Bytes freeThenMoov = Box("free", Bytes(24, 0));
    freeThenMoov = Concat(freeThenMoov, Box("moov", Bytes(8, 0)));
    // A free box is accepted as a start when moov follows but not when ftyp follows. The file
    // proper then begins 32 bytes later, at its ftyp.
    Bytes freeThenFtyp = Concat(Box("free", Bytes(24, 0)), Ftyp("isom", {}));
    Bytes wide = Concat(Box("wide", {}), Box("mdat", Bytes(16, 1)));
    Bytes pnot = Concat(Box("pnot", Bytes(12, 0)), Box("PICT", Bytes(16, 0)));
    // 100 bytes is the payload length of a version 0 mvhd. The 60-byte one below has a valid box
    // size but cannot hold the fields, and that alone must make the match fail.
    Bytes mvhd = Box("mvhd", Bytes(100, 0));
    Bytes moov = Box("moov", mvhd);
    Bytes moovShortMvhd = Box("moov", Box("mvhd", Bytes(60, 0)));
    // The literal is split because a hex escape takes in all the hex digits after it: "\x01c"
    // would be the single byte 0x1C, and the type would be one character short.
    Bytes ftypThenJunk = Concat(Ftyp("isom", {"mp41"}), Box("ab\x01" "c", Bytes(16, 0)));
    Bytes ftypThenOpenFree = Concat(Ftyp("isom", {"mp41"}), Bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes ftypThenOpenMdat = ftypThenOpenFree;
    // The ftyp is 20 bytes long and the next box's size field takes four more, so its type stands
    // at offset 24. Only the type differs from the copy above: size 0 is allowed for mdat and
    // refused for free.
    std::copy_n("mdat", 4, ftypThenOpenMdat.begin() + 24);
    Bytes ftypThenUnlisted = Concat(Ftyp("isom", {"mp41"}), Box("abcd", Bytes(16, 0)));
    // Both this box and the odd one below are padded with zeros to 64 bytes, so that they are
    // refused for their own contents and not because the window is short. The odd one grows from
    // 16 to 17 bytes, and its size field is set to match.
    Bytes ftypBadSlot = Ftyp("isom", {"mp41", "\x01\x02\x03\x04"});
    ftypBadSlot.resize(64, 0);
    Bytes ftypOdd = Ftyp("isom", {});
    ftypOdd.push_back(0);
    PutU32Be(ftypOdd, 0, 17);
    ftypOdd.resize(64, 0);

    struct Case {
        const char* what;
        Bytes window;
        bool match;
        std::uint8_t score;
    };
    const Case cases[] = {
        {"mdat whose next box lies beyond the window", mdatBeyond, true, 30},
        {"free whose next box lies beyond the window", freeBeyond, false, 0},
        {"free then moov", freeThenMoov, true, 30},
        {"free then ftyp", freeThenFtyp, false, 0},
        {"wide then mdat", wide, true, 60},
        {"pnot then PICT", pnot, true, 60},
        {"moov with a full mvhd", moov, true, 60},
        {"moov with a short mvhd", moovShortMvhd, false, 0},
        {"ftyp then an unprintable type", ftypThenJunk, false, 0},
        {"ftyp then free of size 0", ftypThenOpenFree, false, 0},
        {"ftyp then mdat of size 0", ftypThenOpenMdat, true, 85},
        {"ftyp then an unlisted type", ftypThenUnlisted, true, 75},
        {"ftyp with an unprintable brand slot", ftypBadSlot, false, 0},
        {"ftyp size not a multiple of 4", ftypOdd, false, 0},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Mp4().CheckHeader(c.window.data(), c.window.size(), match), c.match) << c.what;
        if (c.match) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

// A minimal movie: one track whose last chunk ends `mediaEnd` bytes into the file.
Bytes Movie(std::uint32_t handler, std::uint32_t lastChunk, std::uint32_t sampleSize, std::uint32_t creation) {
    // The box has version 0, so the creation time is the 32-bit field right after version and
    // flags. All fields in this movie have fixed widths, so its length is the same for any
    // arguments; the tests below rely on that to learn the media's offset before they build the
    // real movie.
    Bytes mvhd(100, 0);
    mvhd[4] = static_cast<std::uint8_t>(creation >> 24);
    mvhd[5] = static_cast<std::uint8_t>(creation >> 16);
    mvhd[6] = static_cast<std::uint8_t>(creation >> 8);
    mvhd[7] = static_cast<std::uint8_t>(creation);
    Bytes hdlr(20, 0);
    PutU32Be(hdlr, 8, handler);
    Bytes stco;
    AppendU32Be(stco, 0);
    AppendU32Be(stco, 1);
    AppendU32Be(stco, lastChunk);
    // One entry: from chunk 1 on, two samples per chunk with sample description 1. Together with
    // the stsz below, the media ends at lastChunk + 2 * sampleSize.
    Bytes stsc;
    AppendU32Be(stsc, 0);
    AppendU32Be(stsc, 1);
    for (std::uint32_t v : {1u, 2u, 1u}) AppendU32Be(stsc, v);
    Bytes stsz;
    AppendU32Be(stsz, 0);
    AppendU32Be(stsz, sampleSize);
    AppendU32Be(stsz, 2);
    const Bytes stbl = Box("stbl", Concat(Concat(Box("stco", stco), Box("stsc", stsc)), Box("stsz", stsz)));
    const Bytes mdia = Box("mdia", Concat(Box("hdlr", hdlr), Box("minf", stbl)));
    return Box("moov", Concat(Box("mvhd", mvhd), Box("trak", mdia)));
}

TEST(Mp4Walk, EdgeCases) {
    const Bytes ftyp = Ftyp("isom", {"mp41"});
    // Serves for its length alone. The real movie has to state where the media starts, and that
    // depends on the movie's own length, which is the same here.
    const Bytes soundMovie = Movie(Cc("soun"), 0, 0, 0);
    const std::uint64_t mdatStart = ftyp.size() + soundMovie.size();
    // Sample tables: last chunk at mdatStart + 8 with two samples of 500 bytes.
    const Bytes movie = Movie(Cc("vide"), static_cast<std::uint32_t>(mdatStart + 8), 500, 3600u * 24 * 366 * 120);
    // Size 0 leaves the end to the sample tables: two samples of 500 bytes from mdatStart + 8 end
    // at mdatStart + 1008, exactly where these bytes stop and the zeros begin.
    Bytes openMdat = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    openMdat.resize(8 + 1000, 0x33);
    const Bytes sampleEnded = Concat(Concat(ftyp, movie), openMdat);

    // The box starts at 20 and its size is 2^64 - 9, so a plain sum would wrap to 11, a position
    // before the box itself. The walk must reject that and not step backwards.
    Bytes wrap = ftyp;
    AppendU32Be(wrap, 1);
    AppendText(wrap, "free");
    AppendU64Be(wrap, ~std::uint64_t{0} - 8);  // start + size wraps past 2^64
    wrap.resize(2048, 0);

    Bytes emptyMoov = Concat(Concat(ftyp, Box("mdat", Bytes(1000, 1))), Box("moov", {}));

    // The same kind of type is judged by where it stands. Before the movie it rejects the file;
    // after movie and media it marks the end, and its 16 bytes (8 of header, 8 of payload) are
    // left out of the length.
    Bytes unlistedBefore = Concat(ftyp, Box("ab-d", Bytes(1000, 0)));
    Bytes unlistedAfter = Concat(Concat(Concat(ftyp, Box("mdat", Bytes(1000, 1))), movie), Box("abcd", Bytes(8, 0)));

    // A file has one movie box, so the second is taken as the start of something else and the
    // length stops in front of it.
    Bytes twoMovies = Concat(Concat(Concat(ftyp, movie), Box("mdat", Bytes(1000, 1))), movie);

    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
    };
    const std::vector<Case> cases = {
        {"mdat of size 0 ends at the tables' last chunk", Concat(sampleEnded, Bytes(64, 0)), kComplete,
         mdatStart + 8 + 1000, 0},
        {"a 64-bit size that wraps the end", wrap, kReject, 0, 0},
        {"an empty moov needs no extension", Concat(emptyMoov, Bytes(64, 0)), kComplete, emptyMoov.size(), 0},
        {"an unlisted, unnamed type before the movie", unlistedBefore, kReject, 0, 0},
        {"an unlisted type after movie and media", unlistedAfter, kComplete, unlistedAfter.size() - 16, 0},
        {"a second moov ends the file", twoMovies, kComplete, twoMovies.size() - movie.size(), 0},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Mp4(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
    }
    const Carved named = Carve(Mp4(), Concat(sampleEnded, Bytes(64, 0)), Split::whole);
    // The creation time counts seconds from the start of 1904. 366 * 120 = 43920 days; the 120
    // years to the start of 2024 take 43830 of them, and the 90 left over lead to 31 March 2024.
    // The sum, 3794688000, fits in 32 unsigned bits but not in a signed int, hence the 3600u.
    EXPECT_EQ(named.match.name, L"VID_20240331_000000");
}

// The movie box QuickTime writes after the media data stands where the media box says it ends:
// the media data is the file's own, frames and all. With the movie first nothing follows the media
// data; its sample tables tell each sample's extent, and a file exactly one sample is the movie's
// own, a picture elsewhere in a video's media data may be (a frame the tables do not reach), and
// nothing else is.
TEST(Mp4Walk, VouchesForMediaTheMovieFollowsAndKnowsItsSamples) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes ftyp = Ftyp("qt  ", {"qt  "});
    const Bytes media = Box("mdat", Bytes(1000, 0x5A));
    const Bytes movieAfter = Movie(Cc("vide"), static_cast<std::uint32_t>(ftyp.size() + 8), 500, 0);
    const Bytes last = Concat(Concat(ftyp, media), movieAfter);
    ParseOutcome after = ParseWhole(Mp4(), Concat(last, kZeroTail));
    ASSERT_EQ(after.result, kComplete);
    EXPECT_EQ(after.length, last.size());
    // The movie found at 20 + 1008 = 1028 vouches for all before that offset, but nothing follows
    // it to vouch for the movie itself.
    EXPECT_EQ(after.parser->VouchedUntil(), ftyp.size() + media.size());
    // Cut where the movie box should begin: only the box headers before are vouched for.
    ParseOutcome cut = ParseWhole(Mp4(), Concat(Concat(ftyp, media), NoiseBytes(64, 5)));
    EXPECT_EQ(cut.parser->VouchedUntil(), ftyp.size());

    const std::uint64_t movieSize = Movie(Cc("vide"), 0, 0, 0).size();
    // The first sample lies behind the ftyp, the movie and the eight-byte mdat header. The two
    // samples then cover 0 to 500 and 500 to 1000 of the payload.
    const std::uint64_t firstSample = ftyp.size() + movieSize + 8;
    for (const std::uint32_t handler : {Cc("vide"), Cc("soun")}) {
        const Bytes first = Concat(Concat(ftyp, Movie(handler, static_cast<std::uint32_t>(firstSample), 500, 0)), media);
        ParseOutcome fast = ParseWhole(Mp4(), Concat(first, kZeroTail));
        ASSERT_EQ(fast.result, kComplete);
        EXPECT_EQ(fast.length, first.size());
        EXPECT_EQ(fast.parser->VouchedUntil(), firstSample - 8);
        // From here on `video` is this flag and hides the namespace alias of the same name.
        const bool video = handler == Cc("vide");
        const engine::carve::IFormatParser& p = *fast.parser;
        EXPECT_EQ(p.Holds(firstSample, 500, FormatCategory::image), Holding::yes);
        EXPECT_EQ(p.Holds(firstSample + 500, 500, FormatCategory::image), Holding::yes);
        // 400 bytes are less than a sample, and the next range, from 100 to 600, straddles two.
        // Neither is exactly one sample, so the answer depends on the handler: maybe for video, no
        // for sound.
        EXPECT_EQ(p.Holds(firstSample, 400, FormatCategory::image), video ? Holding::maybe : Holding::no);
        EXPECT_EQ(p.Holds(firstSample + 100, 500, FormatCategory::image), video ? Holding::maybe : Holding::no);
        EXPECT_EQ(p.Holds(firstSample, 600, FormatCategory::document), Holding::no);
    }
}

// A Motion-JPEG track's samples, each checked where the tables place it when the movie box comes
// first: each that starts as a JPEG vouches for all before it. One that does not is passed over
// with the samples behind it, from its start, and the walk goes on: a later frame that starts as
// one vouches for it too (something was written over the file there, which was not cut, and the
// file is not sound); where none does, nothing past the last good frame is vouched for.
TEST(Mp4Walk, VouchesForEachFrameThatStartsWhereTheTablesPlaceIt) {
    const Bytes ftyp = Ftyp("qt  ", {"qt  "});
    // 86 bytes is the length of a video sample entry without extensions: its eight-byte header and
    // 78 bytes of fields, left at zero here. The type "jpeg" is what marks the track as Motion
    // JPEG.
    Bytes entry;
    AppendU32Be(entry, 86);
    AppendText(entry, "jpeg");
    entry.resize(86, 0);
    Bytes stsd;
    AppendU32Be(stsd, 0);
    AppendU32Be(stsd, 1);
    stsd = Concat(stsd, entry);
    const auto movie = [&stsd](std::uint32_t firstSample) {
        Bytes hdlr(20, 0);
        PutU32Be(hdlr, 8, Cc("vide"));
        Bytes stco;
        for (std::uint32_t v : {0u, 1u, firstSample}) AppendU32Be(stco, v);
        Bytes stsc;
        // One entry again, now with three samples in the chunk, so the frames stand at
        // firstSample, + 500 and + 1000.
        for (std::uint32_t v : {0u, 1u, 1u, 3u, 1u}) AppendU32Be(stsc, v);
        Bytes stsz;
        for (std::uint32_t v : {0u, 500u, 3u}) AppendU32Be(stsz, v);
        const Bytes stbl =
            Box("stbl", Concat(Concat(Concat(Box("stsd", stsd), Box("stco", stco)), Box("stsc", stsc)), Box("stsz", stsz)));
        return Box("moov", Concat(Box("mvhd", Bytes(100, 0)), Box("trak", Box("mdia", Concat(Box("hdlr", hdlr), Box("minf", stbl))))));
    };
    // The movie is built once with offset 0 to learn its length, then again with the real offset;
    // the field has a fixed width, so both have the same size.
    const std::uint64_t first = ftyp.size() + movie(0).size() + 8;
    Bytes frames;
    for (int i = 0; i < 3; ++i) {
        Bytes frame(500, static_cast<std::uint8_t>(0x20 + i));
        // FF D8 FF is how a JPEG begins: the start-of-image marker and the first byte of the next
        // marker. The fill differs from frame to frame and contains no 0xFF.
        frame[0] = 0xFF;
        frame[1] = 0xD8;
        frame[2] = 0xFF;
        frames = Concat(frames, frame);
    }
    const Bytes file = Concat(Concat(ftyp, movie(static_cast<std::uint32_t>(first))), Box("mdat", frames));
    ParseOutcome whole = ParseWhole(Mp4(), Concat(file, kZeroTail));
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.length, file.size());
    // The third frame starts as a JPEG at first + 1000 and vouches for the two before it. Its own
    // 500 bytes have nothing behind them that could do the same.
    EXPECT_EQ(whole.parser->VouchedUntil(), first + 1000);
    EXPECT_FALSE(whole.parser->SuspectsForeignData());

    Bytes foreign = file;
    // Changing one byte is enough, as the frame no longer starts with FF D8 FF. The third frame is
    // still good, so the vouched offset stays the same and the damage shows in SuspectsForeignData
    // instead.
    foreign[first + 500] = 0x50;
    ParseOutcome broken = ParseWhole(Mp4(), Concat(foreign, kZeroTail));
    ASSERT_EQ(broken.result, kComplete);
    EXPECT_EQ(broken.length, file.size());
    EXPECT_EQ(broken.parser->VouchedUntil(), first + 1000);
    EXPECT_TRUE(broken.parser->SuspectsForeignData());
    // Fed up to 200 bytes into the bad frame, the parser is still passing over samples. The
    // stretch begins at that frame's start, not at the cut, and runs to first + 1000, where the
    // next frame is due to be checked.
    const engine::carve::UncheckedStretch rest =
        ParseWhole(Mp4(), Bytes(foreign.begin(), foreign.begin() + static_cast<std::ptrdiff_t>(first + 700)))
            .parser->Unchecked();
    EXPECT_EQ(rest.from, first + 500);
    EXPECT_EQ(rest.until, first + 1000);
    EXPECT_TRUE(rest.samples);

    // With the third frame broken too, the first is the last good one, so only what lies before it
    // is vouched for. The length is unchanged because it comes from the mdat's size, and with no
    // good frame further on the file is not suspected of holding foreign data.
    foreign[first + 1000] = 0x50;
    ParseOutcome cut = ParseWhole(Mp4(), Concat(foreign, kZeroTail));
    ASSERT_EQ(cut.result, kComplete);
    EXPECT_EQ(cut.length, file.size());
    EXPECT_EQ(cut.parser->VouchedUntil(), first);
    EXPECT_FALSE(cut.parser->SuspectsForeignData());
}

TEST(Mp4Walk, NoEntryOnNoiseOrZeros) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        Bytes noise = NoiseBytes(64 * 1024, seed);
        const char* types[] = {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"};
        // Puts a known type where the first box's type belongs and leaves its size field as noise.
        // Over 200 seeds the seven types get at least 28 turns apiece.
        std::copy_n(types[seed % 7], 4, noise.begin() + 4);
        const Carved out = Carve(Mp4(), noise, Split::whole);
        // A noise size may claim more than the 64 KiB given, so a walk still waiting for data is
        // accepted, provided it reports no length that would make a file of the noise.
        EXPECT_TRUE(out.result == kReject || (out.result == kMore && out.length == 0)) << seed;
    }
    const Bytes zeros(64 * 1024, 0);
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Mp4().CheckHeader(zeros.data(), 4096, match));
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace mp4_test {

// The walker in audio mode, as the M4A module drives it: an M4A-brand file completes and is named
// as a recording; a video-brand file is refused.
TEST(Mp4AudioMode, M4aBrandIsWalkedAndNamed) {
    const Bytes m4a = VideoSample("mp4_audio_brand.m4a");
    const Bytes video = VideoSample("mp4_plain.mp4");
    if (m4a.empty() || video.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    // Drives the parser directly with a single Feed, without a module's header check in front. The
    // 64 zeros give the walk something after the last box, so it can tell that the file has ended.
    // Describe is called only after kComplete, so a refused file leaves its match as it was.
    const auto walk = [](const Bytes& bytes, engine::carve::HeaderMatch& match) {
        auto parser = engine::formats::video::CreateBmffParser(engine::formats::video::kBmffAudio);
        const Bytes withTail = Concat(bytes, Bytes(64, 0));
        std::uint64_t length = 0;
        const std::uint8_t result = parser->Feed(withTail.data(), withTail.size(), &length);
        if (result == engine::carve::FeedResult::kComplete) parser->Describe(match);
        return std::make_pair(result, length);
    };
    engine::carve::HeaderMatch match;
    const auto [result, length] = walk(m4a, match);
    EXPECT_EQ(result, engine::carve::FeedResult::kComplete);
    // The length leaves out the 64 zeros that the lambda appended.
    EXPECT_EQ(length, m4a.size());
    EXPECT_EQ(match.extension, "m4a");
    EXPECT_EQ(match.name, L"REC_20210304_050607");
    engine::carve::HeaderMatch refused;
    EXPECT_EQ(walk(video, refused).first, engine::carve::FeedResult::kReject);
}

}  // namespace
}  // namespace velmora::test
