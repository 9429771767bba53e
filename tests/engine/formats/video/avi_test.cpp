// AVI module: ffmpeg-made files (INFO title and date, raw video, written to a pipe) and
// hand-built RIFF structures for the OpenDML continuation, unknown sizes and the list limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/formats/video/avi_names.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace avi_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

// Builds small AVI files in memory, or loads samples, and checks where the AVI module ends them,
// how it names them and how far it vouches for their contents. The builders nest: chunks go into
// lists, lists into a RIFF, so each size follows from the bytes really present, and tests then
// patch single fields at known offsets to break one rule at a time. Most tests append a tail, so
// that an end has to be found rather than taken from the end of the input. Later tests parse cut
// or overwritten copies and question the parser itself, and the last two call the header check and
// the date reader directly.
const engine::carve::IFormatModule& Avi() { return *ModuleNamed("avi"); }

// Appends the lowest byte first, as RIFF stores its numbers: 301 (0x12D) becomes 2D 01 00 00.
void U32Le(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The size field counts the payload alone, without the eight header bytes or the pad byte that
// keeps the next chunk at an even offset. A payload of 301 bytes is stored with size 301 but takes
// 8 + 301 + 1 = 310 bytes.
Bytes Chunk(const char* id, const Bytes& payload) {
    Bytes b;
    AppendText(b, id);
    U32Le(b, static_cast<std::uint32_t>(payload.size()));
    b = Concat(b, payload);
    if ((payload.size() & 1) != 0) b.push_back(0);
    return b;
}

// The four type bytes are part of the payload, so a list's size is its content plus 4.
Bytes List(const char* type, const Bytes& content) {
    Bytes p;
    AppendText(p, type);
    return Chunk("LIST", Concat(p, content));
}

Bytes Riff(const char* form, const Bytes& content) {
    Bytes p;
    AppendText(p, form);
    return Chunk("RIFF", Concat(p, content));
}

// Inside a file from SimpleAvi this payload starts at offset 32, which puts the stream count at 56
// and the width at 64, the offsets AviHeader.Checks patches. Only the low byte of the count is
// written, so keep it below 256.
Bytes MainHeader(std::uint32_t streams = 1) {
    Bytes avih(56, 0);
    avih[24] = static_cast<std::uint8_t>(streams);
    avih[32] = 176;
    avih[36] = 144;
    return Chunk("avih", avih);
}

// Each frame is one byte longer than the one before, from 301 up, so padded and unpadded chunks
// alternate. The later offset arithmetic depends on these sizes: the first two frames take 310
// bytes each, header included.
Bytes Movi(int frames) {
    Bytes content;
    for (int i = 0; i < frames; ++i) content = Concat(content, Chunk("00dc", Bytes(301 + i, 0x80)));
    return List("movi", content);
}

// The extra header goes behind the main header inside "hdrl"; the other lists go between "hdrl"
// and "movi". With neither, the file is 12 + 76 + 1256 = 1344 bytes long.
Bytes SimpleAvi(const Bytes& extraHeader = {}, const Bytes& lists = {}) {
    return Riff("AVI ", Concat(Concat(List("hdrl", Concat(MainHeader(), extraHeader)), lists), Movi(4)));
}

// Overwrites in place and checks no bounds, so four bytes must exist from the given offset on.
// Sizes around the field are not adjusted, which is how the tests make them disagree.
void SetU32Le(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Gives the first match only, or SIZE_MAX if there is none; callers that add to the result rely on
// the text being there.
std::size_t Find(const Bytes& b, const std::string& text) {
    const auto it = std::search(b.begin(), b.end(), text.begin(), text.end());
    return it == b.end() ? SIZE_MAX : static_cast<std::size_t>(it - b.begin());
}

const Bytes kZeros(4096, 0);

TEST(AviSamples, EndExactlyWithTheirNames) {
    struct Case {
        const char* file;
        const wchar_t* name;
    };
    for (const Case c : {Case{"avi_titled.avi", L"Birthday"}, Case{"avi_dated.avi", L"VID_20190506_070809"},
                         Case{"avi_raw.avi", L""}}) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        // The same length must come out at the end of the data, before zeros and before a second
        // complete AVI, whose own RIFF must not be taken as a continuation.
        for (const Bytes& tail : {Bytes{}, kZeros, VideoSample("avi_dated.avi")}) {
            const Carved out = CarveEveryWay(Avi(), Concat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, 90) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.confidence, 0) << c.file;
            EXPECT_EQ(out.match.name, c.name) << c.file;
            EXPECT_EQ(out.match.extension, "") << c.file;
        }
    }
}

// ffmpeg writing to a pipe leaves the RIFF and "movi" sizes at all ones; so does a capture that
// stopped. The chunks are walked until one cannot be a chunk or the next RIFF begins.
TEST(AviSamples, UnwrittenSizesEndWhereChunksStop) {
    const Bytes pipe = VideoSample("avi_pipe.avi");
    const Bytes titled = VideoSample("avi_titled.avi");
    if (pipe.empty() || titled.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    Bytes sizeZero = titled;
    // Offset 4 is the RIFF size. The size of "movi" stays as written, so here only the outer
    // length is unknown.
    SetU32Le(sizeZero, 4, 0);
    struct Case {
        const char* what;
        Bytes file;
        Bytes tail;
        std::uint64_t length;
    };
    // The expected length is the file without its tail, whether that tail is no chunk at all,
    // another AVI or a RIFF of a different form. Confidence is 2 in each row because no written
    // RIFF size confirms the end.
    const Case cases[] = {
        {"pipe, then zeros", pipe, kZeros, pipe.size()},
        {"pipe, then another AVI", pipe, titled, pipe.size()},
        {"pipe, then a WAV header", pipe, Riff("WAVE", Chunk("fmt ", Bytes(16, 1))), pipe.size()},
        {"RIFF size 0, then zeros", sizeZero, kZeros, sizeZero.size()},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Avi(), Concat(c.file, c.tail), c.what);
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, 2) << c.what;
    }
    EXPECT_EQ(Carve(Avi(), titled, Split::whole).match.name, L"Birthday");
    const Carved ended = CarveEveryWay(Avi(), pipe, "pipe, then the end of data");
    // With nothing behind the last chunk the parser still waits for data, so the length it reports
    // stops short of the whole pipe file. The lower bound holds as long as the sample's last
    // chunk, header included, is under 4096 bytes.
    EXPECT_EQ(ended.result, kMore);
    EXPECT_GT(ended.length, pipe.size() - 4096);  // the last chunk start
    EXPECT_LT(ended.length, pipe.size());
    EXPECT_EQ(ended.confidence, 2);
}

TEST(AviStructure, EndRules) {
    const Bytes base = SimpleAvi();
    const Bytes avix = Riff("AVIX", Movi(3));
    Bytes badAvix = avix;
    // Turns the form type at offsets 8 to 11 into "AVIY" and leaves the size valid, so the name
    // alone has to stop the continuation.
    badAvix[11] = 'Y';
    // RIFF size 0 and a "movi" of size 0: the list's chunks are read as if top-level.
    Bytes sizeZeroEmptyMovi = Concat(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, List("hdrl", MainHeader()));
    // A size of 0 does not even cover the list's own type, so the walk cannot use it to step over
    // the list and has to go on right behind "movi".
    sizeZeroEmptyMovi = Concat(sizeZeroEmptyMovi, Bytes{'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'});
    sizeZeroEmptyMovi = Concat(sizeZeroEmptyMovi, Concat(Chunk("00dc", Bytes(100, 1)), Chunk("01wb", Bytes(51, 2))));
    // Taken before zeros are added: 12 + 76 + 12 + 108 + 60 = 268 bytes, the last chunk's pad byte
    // included.
    const std::uint64_t emptyMoviLength = sizeZeroEmptyMovi.size();

    // The title stands first, well inside 64 KiB, and still no name is expected: the size of the
    // whole list decides, not the position of the title.
    Bytes bigInfo = SimpleAvi({}, List("INFO", Concat(Chunk("INAM", {'B', 'i', 'g'}), Chunk("ISFT", Bytes(70000, 'x')))));
    Bytes smallInfo = SimpleAvi({}, List("INFO", Chunk("INAM", {'S', 'm', 'a', 'l', 'l'})));
    // 1100000 bytes of JUNK lift the header list above 1 MiB (1048576 bytes), although each size
    // in the file is consistent.
    Bytes hugeHeader = Riff("AVI ", Concat(List("hdrl", Concat(MainHeader(), Chunk("JUNK", Bytes(1100000, 0)))), Movi(2)));
    Bytes noStreams = Riff("AVI ", Concat(List("hdrl", MainHeader(0)), Movi(2)));
    Bytes noMovi = Riff("AVI ", List("hdrl", MainHeader()));
    Bytes firstNotList = Riff("AVI ", Concat(Chunk("JUNK", Bytes(10, 0)), List("hdrl", MainHeader())));
    Bytes iditTitled = SimpleAvi(Chunk("IDIT", {'M', 'o', 'n', ' ', 'M', 'a', 'r', ' ', '1', '0', ' ', '1', '5', ':', '0',
                                                '4', ':', '4', '3', ' ', '2', '0', '0', '8', '\n', 0}));
    Bytes oddTail = base;  // the RIFF size leaves out the last chunk's pad byte
    {
        Bytes odd = Riff("AVI ", Concat(List("hdrl", MainHeader()), List("movi", Chunk("00dc", Bytes(5, 1)))));
        // A RIFF size is normally the file size minus 8; one less leaves the pad byte outside. The
        // file has 114 bytes, so 105 is stored and the expected end is 113.
        SetU32Le(odd, 4, static_cast<std::uint32_t>(odd.size() - 9));
        // The size field lies four bytes before the list type. 17 is the type (4), the chunk
        // header (8) and the data (5), again without the pad byte, so that the list does not reach
        // past the RIFF.
        SetU32Le(odd, Find(odd, "movi") - 4, 17);
        oddTail = odd;
    }

    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
        const wchar_t* name;
    };
    // Rejected files and the cut one carry length 0. A cut file of known size is still waiting for
    // its stated end, unlike one of unknown size, which reports the last chunk start.
    const std::vector<Case> cases = {
        {"followed by unrelated data", Concat(base, Bytes(64, 0xEE)), kComplete, base.size(), 0, L""},
        {"an AVIX RIFF continues the file", Concat(Concat(base, avix), kZeros), kComplete, base.size() + avix.size(), 0,
         L""},
        {"a damaged AVIX header ends it", Concat(Concat(base, badAvix), kZeros), kComplete, base.size(), 0, L""},
        {"RIFF size 0 with a movi of size 0", Concat(sizeZeroEmptyMovi, kZeros), kComplete, emptyMoviLength, 2, L""},
        {"an INFO list over 64 KiB is not read", Concat(bigInfo, kZeros), kComplete, bigInfo.size(), 0, L""},
        {"an INFO list is read", Concat(smallInfo, kZeros), kComplete, smallInfo.size(), 0, L"Small"},
        {"an IDIT date names the file", Concat(iditTitled, kZeros), kComplete, iditTitled.size(), 0,
         L"VID_20080310_150443"},
        {"a header list over 1 MiB", hugeHeader, kReject, 0, 0, L""},
        {"a main header without streams", noStreams, kReject, 0, 0, L""},
        {"no movi list before the RIFF end", Concat(noMovi, kZeros), kReject, 0, 0, L""},
        {"a first chunk that is not a list", firstNotList, kReject, 0, 0, L""},
        {"cut inside a RIFF of known size", Bytes(base.begin(), base.end() - 200), kMore, 0, 0, L""},
        {"a RIFF size without the last pad byte", Concat(oddTail, kZeros), kComplete, oddTail.size() - 1, 0, L""},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Avi(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
        // Names are compared only for completed files; in the other rows the name is just a
        // filler.
        if (c.result == kComplete) {
            EXPECT_EQ(out.match.name, c.name) << c.what;
        }
    }
    const Carved cut = Carve(Avi(), Bytes(base.begin(), base.end() - 200), Split::whole);
    // The cut file has no length, but it must still offer something to salvage.
    EXPECT_GT(cut.salvage, 0u);
}

// A stream's list: its header (type, coding) and its format, a BITMAPINFOHEADER naming the coding.
Bytes StreamList(const char* type, const char* coding) {
    Bytes strh;
    AppendText(strh, type);
    AppendText(strh, coding);
    // The type and coding fill the first eight bytes; the rest of the stream header stays zero.
    strh.resize(56, 0);
    Bytes strf(40, 0);
    // Offset 16 is the compression field of a BITMAPINFOHEADER. Exactly four characters are
    // copied, so the coding must have at least that many.
    std::copy(coding, coding + 4, strf.begin() + 16);
    return List("strl", Concat(Chunk("strh", strh), Chunk("strf", strf)));
}

// Its frames are samples, which the chunk header behind each vouches for only as being there; they
// hold no file of another kind unless a stream is coded as pictures. A chunk header in "movi" that
// does not fit breaks the walk: the index behind the list still ends the file, which is not sound.
TEST(AviStructure, ItsFramesAreSamplesAndAWalkThatBrokeIsNotSound) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    struct Case {
        const char* coding;
        Holding picture;
    };
    // MJPG appears in both cases because the spelling in a file must not change the answer. Add a
    // row here when another picture coding is to be recognised.
    for (const Case& c : {Case{"FMP4", Holding::no}, Case{"H264", Holding::no}, Case{"MJPG", Holding::maybe},
                          Case{"mjpg", Holding::maybe}, Case{"AVI1", Holding::maybe}, Case{"CJPG", Holding::maybe},
                          Case{"SLMJ", Holding::maybe}, Case{"MMJP", Holding::maybe}, Case{"ACDV", Holding::maybe}}) {
        const Bytes file = Riff("AVI ", Concat(Concat(List("hdrl", Concat(MainHeader(), StreamList("vids", c.coding))),
                                                      Movi(4)),
                                               Chunk("idx1", Bytes(64, 0))));
        const std::size_t frames = Find(file, "00dc");
        // Stops 92 bytes into the first frame's data, so the parser has read that chunk's header
        // but not yet the one behind it.
        const Bytes head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(frames + 100));
        const ParseOutcome part = ParseWhole(Avi(), head);
        ASSERT_NE(part.parser, nullptr) << c.coding;
        const engine::carve::UncheckedStretch frame = part.parser->Unchecked();
        EXPECT_EQ(frame.from, frames + 8) << c.coding;
        // The end comes from the declared size, 301 and the pad byte, and therefore lies beyond
        // the bytes given so far.
        EXPECT_EQ(frame.until, frames + 8 + 301 + 1) << c.coding;
        EXPECT_TRUE(frame.samples) << c.coding;

        const ParseOutcome whole = ParseWhole(Avi(), Concat(file, kZeros));
        ASSERT_EQ(whole.result, kComplete) << c.coding;
        EXPECT_FALSE(whole.parser->SuspectsForeignData()) << c.coding;
        // The 200 bytes asked about lie wholly inside the first frame's 301. Only the answer for
        // images depends on the coding; documents are ruled out for each.
        EXPECT_EQ(whole.parser->Holds(frames + 8, 200, FormatCategory::image), c.picture) << c.coding;
        EXPECT_EQ(whole.parser->Holds(frames + 8, 200, FormatCategory::document), Holding::no) << c.coding;

        Bytes broken = file;
        // Skips two headers, the first frame with its pad byte (302) and the second, which is even
        // (302): 620 bytes behind the first header. The assertion below catches a change to the
        // frame sizes in Movi.
        const std::size_t third = frames + 2 * 8 + 301 + 1 + 302;
        ASSERT_EQ(std::string(broken.begin() + static_cast<std::ptrdiff_t>(third),
                              broken.begin() + static_cast<std::ptrdiff_t>(third + 4)),
                  "00dc");
        // Destroys both the id and the size of the third frame, so the walk has no length with
        // which to step to the fourth.
        std::fill(broken.begin() + static_cast<std::ptrdiff_t>(third),
                  broken.begin() + static_cast<std::ptrdiff_t>(third + 8), std::uint8_t{0xD7});
        const ParseOutcome walked = ParseWhole(Avi(), Concat(broken, kZeros));
        ASSERT_EQ(walked.result, kComplete) << c.coding;
        EXPECT_EQ(walked.length, file.size()) << c.coding;
        EXPECT_TRUE(walked.parser->SuspectsForeignData()) << c.coding;
        // The header that did not fit is passed over with the rest of the list, as samples.
        const ParseOutcome past = ParseWhole(Avi(), Bytes(broken.begin(), broken.begin() + static_cast<std::ptrdiff_t>(third + 20)));
        ASSERT_NE(past.parser, nullptr) << c.coding;
        const engine::carve::UncheckedStretch rest = past.parser->Unchecked();
        // The stretch starts at the damaged header itself, not eight bytes later as for an intact
        // chunk, since those eight bytes are not accepted as a header.
        EXPECT_EQ(rest.from, third) << c.coding;
        EXPECT_TRUE(rest.samples) << c.coding;
    }
}

// Inside "movi" only the chunks the list holds by the format vouch for what lies before them: a
// header of another name whose size fits (the "JFIF" segment of a picture written over the frames
// reads as one) is walked past but vouches for nothing.
TEST(AviStructure, AChunkOfAnotherNameInTheMoviListVouchesForNothing) {
    const Bytes file = Riff("AVI ", Concat(Concat(List("hdrl", Concat(MainHeader(), StreamList("vids", "FMP4"))),
                                                  Movi(4)),
                                           Chunk("idx1", Bytes(64, 0))));
    // The second frame's header, 310 bytes behind the first: header, 301 bytes of data and a pad
    // byte.
    const std::size_t second = Find(file, "00dc") + 8 + 301 + 1;
    const ParseOutcome plain = ParseWhole(Avi(), Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(second + 20)));
    ASSERT_NE(plain.parser, nullptr);
    // A fitting "00dc" header vouches for the frame before it and for its own eight bytes, but not
    // yet for the data that follows.
    EXPECT_EQ(plain.parser->VouchedUntil(), second + 8);
    Bytes renamed = file;
    // Only the id changes; the size of 302 still leads to the third frame, so the walk itself is
    // not disturbed.
    std::copy_n("JFIF", 4, renamed.begin() + static_cast<std::ptrdiff_t>(second));
    const ParseOutcome part = ParseWhole(Avi(), Bytes(renamed.begin(), renamed.begin() + static_cast<std::ptrdiff_t>(second + 20)));
    ASSERT_NE(part.parser, nullptr);
    // The mark falls back to the end of the first frame's header, the last one with an accepted
    // name.
    EXPECT_EQ(part.parser->VouchedUntil(), Find(file, "00dc") + 8);
    const ParseOutcome whole = ParseWhole(Avi(), Concat(renamed, kZeros));
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.length, file.size());
}

TEST(AviHeader, Checks) {
    const Bytes base = SimpleAvi();
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        std::size_t window;
        bool match;
        std::uint8_t score;
    };
    // Each row changes one field of a valid file. The limits follow from the smallest layout: a
    // main header of 56 bytes gives a header list of 4 + 8 + 56 = 68 and a RIFF of 4 + 8 + 68 =
    // 80. The short window ends inside the main header, which runs to offset 88, so its zero
    // stream count goes unnoticed and the score drops to 70.
    const Case cases[] = {
        {"intact", 0, 0, 4096, true, 90},
        {"short window: main header not tested", 56, 0, 80, true, 70},
        {"RIFF size below 80", 4, 79, 4096, false, 0},
        {"RIFF size 0", 4, 0, 4096, true, 90},
        {"RIFF size all ones", 4, 0xFFFFFFFFu, 4096, true, 90},
        {"header list past the RIFF", 16, 0x10000, 4096, false, 0},
        {"header list below 68", 16, 67, 4096, false, 0},
        {"main header below 56", 28, 55, 4096, false, 0},
        {"65 streams", 56, 65, 4096, false, 0},
        {"width over 32768", 64, 32769, 4096, false, 0},
    };
    for (const Case& c : cases) {
        Bytes b = base;
        // Offset 0 means that nothing is patched; writing there would destroy the "RIFF" id.
        if (c.at != 0) SetU32Le(b, c.at, c.value);
        engine::carve::HeaderMatch match;
        // The window is capped at the buffer's size, as the file has 1344 bytes and most rows ask
        // for 4096.
        EXPECT_EQ(Avi().CheckHeader(b.data(), std::min(c.window, b.size()), match), c.match) << c.what;
        if (c.match) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

TEST(AviNames, IditTexts) {
    struct Case {
        const char* text;
        const wchar_t* name;
    };
    // Two layouts give a name, and a day padded with a space becomes two digits ("Mar  9" gives
    // 0309). A month in lower case, a text without seconds and year, and an empty text give no
    // name rather than a partial one.
    const Case cases[] = {
        {"Mon Mar 10 15:04:43 2008\n", L"VID_20080310_150443"},
        {"2008:03:10 15:04:43", L"VID_20080310_150443"},
        {"Mon mar 10 15:04:43 2008", L""},
        {"Sun Mar  9 01:02:03 2008", L"VID_20080309_010203"},
        {"Mon Mar 10 15:04", L""},
        {"", L""},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        // The length is passed explicitly and leaves out the terminating zero, whereas the IDIT
        // chunk in EndRules stores one behind its line break; both forms have to give the same
        // name.
        EXPECT_EQ(engine::formats::video::DatedNameFromIditText(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                text.size()),
                  c.name)
            << c.text;
    }
}

}  // namespace
}  // namespace velmora::test
