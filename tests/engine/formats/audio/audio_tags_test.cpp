/*
 * Checks the tag readers that turn ID3v2, ID3v1 and Vorbis comment blocks into one display title,
 * "Artist - Title" or the title alone. Small builders lay out tag bytes in memory, tables pair
 * those bytes with the expected answer, and a loop feeds them to the reader under test. An artist
 * without a title gives an empty string in each of the three formats. Malformed input is expected
 * to give an empty string, or whatever was read before the damage. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/audio/audio_tags.h"
#include "tag_builder.h"

namespace velmora::engine::formats::audio {
namespace audio_tags_test {

using test::audio::Append;
using test::audio::AppendBe;
using test::audio::AppendSyncsafe;
using test::audio::Bytes;
using test::audio::Id3Frame;
using test::audio::Id3Tag;
using test::audio::TextData;

// Built from the iterator range, so zero bytes inside UTF-16 text survive; a C string would end at
// the first one.
std::string Str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Ten bytes: the mark, version, revision, flags and a four-byte syncsafe size. That size leaves
// out the header and any footer, so 1000 stands for 1010 bytes in all, or 1020 with a v2.4 footer.
Bytes HeaderBytes(int version, std::uint8_t revision, std::uint8_t flags, std::uint32_t size) {
    Bytes h;
    Append(h, "ID3");
    h.push_back(static_cast<std::uint8_t>(version));
    h.push_back(revision);
    h.push_back(flags);
    AppendSyncsafe(h, size);
    return h;
}

TEST(AudioTagId3v2Header, AcceptsAndSizesByVersionAndFlags) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        std::uint64_t total;
    };
    // A syncsafe byte carries seven bits, so its top bit must be clear. The size occupies bytes 6
    // to 9, and setting the bit in byte 7 makes the header invalid whatever the other bytes say.
    Bytes topBit = HeaderBytes(3, 0, 0, 100);
    Bytes nine = HeaderBytes(3, 0, 0, 0);
    nine.pop_back();
    topBit[7] |= 0x80;
    const std::vector<Case> cases = {
        {"v2.4 with footer", HeaderBytes(4, 0, 0x10, 1000), true, 1020},
        {"v2.4 without footer", HeaderBytes(4, 0, 0x00, 1000), true, 1010},
        {"v2.3 footer bit is not a footer", HeaderBytes(3, 0, 0x20, 1000), true, 1010},
        {"v2.3 flag 0x20 defined", HeaderBytes(3, 0, 0x20, 0), true, 10},
        {"v2.3 flag 0x10 undefined", HeaderBytes(3, 0, 0x10, 0), false, 0},
        {"v2.4 flag 0x08 undefined", HeaderBytes(4, 0, 0x08, 0), false, 0},
        {"v2.2 compression flag", HeaderBytes(2, 0, 0x40, 0), true, 10},
        {"v2.2 flag 0x20 undefined", HeaderBytes(2, 0, 0x20, 0), false, 0},
        {"version 5", HeaderBytes(5, 0, 0, 0), false, 0},
        {"version 1", HeaderBytes(1, 0, 0, 0), false, 0},
        {"revision 0xFF", HeaderBytes(3, 0xFF, 0, 0), false, 0},
        {"size byte not syncsafe", topBit, false, 0},
        {"nine bytes", nine, false, 0},
        {"largest size", HeaderBytes(4, 0, 0x10, 0x0FFFFFFF), true, 0x0FFFFFFFull + 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Id3v2Header header;
        // The total is compared for accepted headers alone; nothing is promised about the struct
        // after a refusal.
        EXPECT_EQ(ParseId3v2Header(c.bytes.data(), c.bytes.size(), header), c.ok);
        if (c.ok) {
            EXPECT_EQ(header.totalSize, c.total);
        }
    }
    Id3v2Header header;
    EXPECT_FALSE(ParseId3v2Header(nullptr, 0, header));
}

TEST(AudioTagUnsync, DropsTheZeroAfterEachFF) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    // One zero goes for each 0xFF directly before it: in FF FF 00 00 the first zero is dropped and
    // the second stays, because the byte before it in the input is a zero. An 0xFF at the very end
    // has nothing after it to look at.
    const std::vector<Case> cases = {
        {{0xFF, 0x00, 0xE0}, {0xFF, 0xE0}},
        {{0xFF, 0x00, 0x00}, {0xFF, 0x00}},
        {{0x00, 0xFF}, {0x00, 0xFF}},
        {{0xFF, 0xFF, 0x00, 0x00}, {0xFF, 0xFF, 0x00}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(RemoveUnsync(c.in.data(), c.in.size()), c.out);
}

// Joins frames into a tag body with no gaps, so the walk finds each frame right where the one
// before it ends.
Bytes Frames(std::initializer_list<Bytes> frames) {
    Bytes body;
    for (const Bytes& f : frames) Append(body, f);
    return body;
}

// Frames of an ID3v2.3 tag whose data follow the given format flag byte.
Bytes V3Frame(const std::string& id, const Bytes& data, std::uint8_t format = 0) { return Id3Frame(3, id, data, format); }
// Format bits differ between the versions: grouping is 0x40 here and 0x20 in v2.3, so a flag can't
// be carried over from one helper to the other.
Bytes V4Frame(const std::string& id, const Bytes& data, std::uint8_t format = 0) { return Id3Frame(4, id, data, format); }

// Well-formed album frames that add nothing to the title but count towards the walk's limit. After
// 511 of them the title is frame 512 and is read; after 512 it is frame 513 and is not.
Bytes Junk(int n) {
    Bytes body;
    for (int i = 0; i < n; ++i) Append(body, V3Frame("TALB", TextData(0, "x")));
    return body;
}

TEST(AudioTagId3v2Title, ReadsTitleAndArtistFrames) {
    struct Case {
        const char* what;
        Bytes tag;
        std::wstring title;
    };
    const Bytes band = TextData(0, "Band");
    const Bytes song = TextData(0, "Song");
    // Extended headers: v2.3 counts its size without the size field, v2.4 with it.
    Bytes v3Extended;
    // 6 plus the 4 bytes of the size field makes 10, so zeros fill the body to 10 and the first
    // frame starts there.
    AppendBe(v3Extended, 6, 4);
    v3Extended.resize(10, 0);
    Append(v3Extended, Frames({V3Frame("TPE1", band), V3Frame("TIT2", song)}));
    Bytes v4Extended;
    // Here 6 is the whole extended header: four size bytes, the count of flag bytes and one flag
    // byte. Adding 4 as for v2.3 would start the walk inside the title frame.
    AppendSyncsafe(v4Extended, 6);
    v4Extended.push_back(1);
    v4Extended.push_back(0);
    Append(v4Extended, Frames({V4Frame("TIT2", song)}));
    // A v2.3 extended-header size of 0xFFFFFFFC wraps to 0 in 32 bits: the walk would start at the
    // extended header and read what follows as frames.
    Bytes v3Wrapping;
    AppendBe(v3Wrapping, 0xFFFFFFFC, 4);
    // Laid out so that a walk from byte 0 could pass for a real one: the size field stands as the
    // id, this 2 as the frame size, two zeros as flags and two as data. The next frame would then
    // be TIT2 at byte 12, and "Wrong" would show up as the title.
    AppendBe(v3Wrapping, 2, 4);
    v3Wrapping.push_back(0);
    v3Wrapping.push_back(0);
    v3Wrapping.push_back(0);
    v3Wrapping.push_back(0);
    Append(v3Wrapping, V3Frame("TIT2", TextData(0, "Wrong")));
    Bytes v4TooLong;
    // Claims 1000 bytes in a body of about twenty. The intact title frame behind it must not be
    // read, since its position can't be known.
    AppendSyncsafe(v4TooLong, 1000);
    v4TooLong.resize(6, 0);
    Append(v4TooLong, V4Frame("TIT2", song));
    // Unsynchronised v2.3 tag: the frame size counts the data without the inserted 0x00.
    Bytes unsyncBody;
    // The frame states 4 bytes but five are stored: 00 41 FF 00 E0 shrinks to 00 41 FF E0. The
    // zero has to be removed before the size is applied, or the data would stop short of E0.
    Append(unsyncBody, "TIT2");
    AppendBe(unsyncBody, 4, 4);
    unsyncBody.push_back(0);
    unsyncBody.push_back(0);
    for (std::uint8_t b : {0x00, 0x41, 0xFF, 0x00, 0xE0}) unsyncBody.push_back(b);
    // Grouped frames carry a group byte before the encoding byte.
    Bytes grouped{0x07};
    Append(grouped, song);
    // The indicator's 5 counts the encoding byte and the four letters. Its own four bytes come
    // first and must be skipped, or its first byte would be taken for the encoding.
    Bytes v4Dli;
    AppendSyncsafe(v4Dli, 5);
    Append(v4Dli, song);
    // In v2.4 the frame's own flag 0x02 calls for the removal, so the tag flags stay 0 in this
    // case.
    Bytes v4Unsync{0x00, 0x41, 0xFF, 0x00, 0xE0};
    // The order is fixed: group byte, four-byte length, then the encoding byte. The flags 0x41
    // combine 0x40 and 0x01.
    Bytes v4GroupedDli{0x07};
    Append(v4GroupedDli, v4Dli);
    // Encoding 0 maps each byte to the code point of the same value, so FF and E0 become U+00FF
    // and U+00E0.
    const std::wstring aye = std::wstring(L"A") + wchar_t(0xFF) + wchar_t(0xE0);

    // Two kinds of odd frame must be kept apart. A compressed, encrypted or blank title is stepped
    // over and a later one is used, while padding or a zero-size frame stops the walk, so what
    // lies behind it is lost. A flagged frame of three bytes can't hold its four-byte length, and
    // the title after it isn't returned either.
    const std::vector<Case> cases = {
        {"v2.3 artist and title", Id3Tag(3, 0, Frames({V3Frame("TPE1", band), V3Frame("TIT2", song)})), L"Band - Song"},
        {"v2.3 title before artist", Id3Tag(3, 0, Frames({V3Frame("TIT2", song), V3Frame("TPE1", band)})), L"Band - Song"},
        {"v2.3 title only", Id3Tag(3, 0, Frames({V3Frame("TIT2", song)})), L"Song"},
        {"v2.3 artist only", Id3Tag(3, 0, Frames({V3Frame("TPE1", band)})), L""},
        {"v2.2 frames", Id3Tag(2, 0, Frames({Id3Frame(2, "TP1", band), Id3Frame(2, "TT2", song)})), L"Band - Song"},
        {"v2.4 UTF-8", Id3Tag(4, 0, Frames({V4Frame("TPE1", TextData(3, "B\xC3\xA4nd")), V4Frame("TIT2", song)})),
         L"B\u00E4nd - Song"},
        {"UTF-16 little-endian mark", Id3Tag(3, 0, V3Frame("TIT2", TextData(1, Str({0xFF, 0xFE, 0x41, 0, 0x42, 0})))), L"AB"},
        {"UTF-16 big-endian mark", Id3Tag(3, 0, V3Frame("TIT2", TextData(1, Str({0xFE, 0xFF, 0, 0x41, 0, 0x42})))), L"AB"},
        {"UTF-16 without mark", Id3Tag(3, 0, V3Frame("TIT2", TextData(1, Str({0x41, 0, 0x42, 0})))), L"AB"},
        {"UTF-16BE", Id3Tag(4, 0, V4Frame("TIT2", TextData(2, Str({0, 0x41, 0, 0x42, 0, 0, 0, 0x43})))), L"AB"},
        {"Latin-1 stops at NUL", Id3Tag(3, 0, V3Frame("TIT2", TextData(0, Str({'A', 0, 'B'})))), L"A"},
        {"unknown encoding", Id3Tag(3, 0, V3Frame("TIT2", TextData(5, "Song"))), L""},
        {"one byte of data", Id3Tag(3, 0, V3Frame("TIT2", Bytes{0})), L""},
        {"blank title then a title", Id3Tag(3, 0, Frames({V3Frame("TIT2", TextData(0, "  \t ")), V3Frame("TIT2", song)})), L"Song"},
        {"v2.3 unsynchronised tag", Id3Tag(3, 0x80, unsyncBody), aye},
        {"v2.4 unsynchronised frame", Id3Tag(4, 0, V4Frame("TIT2", v4Unsync, 0x02)), aye},
        {"v2.3 extended header", Id3Tag(3, 0x40, v3Extended), L"Band - Song"},
        {"v2.4 extended header", Id3Tag(4, 0x40, v4Extended), L"Song"},
        {"v2.3 extended size wrapping", Id3Tag(3, 0x40, v3Wrapping), L""},
        {"v2.4 extended header past the body", Id3Tag(4, 0x40, v4TooLong), L""},
        {"v2.3 grouped frame", Id3Tag(3, 0, V3Frame("TIT2", grouped, 0x20)), L"Song"},
        {"v2.4 grouped frame", Id3Tag(4, 0, V4Frame("TIT2", grouped, 0x40)), L"Song"},
        {"v2.4 data length indicator", Id3Tag(4, 0, V4Frame("TIT2", v4Dli, 0x01)), L"Song"},
        {"v2.4 grouped with indicator", Id3Tag(4, 0, V4Frame("TIT2", v4GroupedDli, 0x41)), L"Song"},
        {"v2.4 indicator on a short frame", Id3Tag(4, 0, Frames({V4Frame("TPE1", Bytes{0, 1, 2}, 0x01), V4Frame("TIT2", song)})), L""},
        {"v2.3 compressed frame passed over",
         Id3Tag(3, 0, Frames({V3Frame("TIT2", TextData(0, "Zip"), 0x80), V3Frame("TIT2", song)})), L"Song"},
        {"v2.4 encrypted frame passed over",
         Id3Tag(4, 0, Frames({V4Frame("TIT2", TextData(0, "Enc"), 0x04), V4Frame("TIT2", song)})), L"Song"},
        {"padding ends the walk", Id3Tag(3, 0, Frames({V3Frame("TIT2", song), Bytes(20, 0), V3Frame("TPE1", band)})), L"Song"},
        {"frame past the body", Id3Tag(3, 0, V3Frame("TIT2", song), 8), L""},
        {"zero-size frame ends the walk", Id3Tag(3, 0, Frames({V3Frame("TALB", Bytes{}), V3Frame("TIT2", song)})), L""},
        {"511 frames then the title", Id3Tag(3, 0, Frames({Junk(511), V3Frame("TIT2", song)})), L"Song"},
        {"512 frames then the title", Id3Tag(3, 0, Frames({Junk(512), V3Frame("TIT2", song)})), L""},
        {"not a tag", Bytes{'I', 'D', '4', 3, 0, 0, 0, 0, 0, 0}, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Id3v2Title(c.tag.data(), c.tag.size()), c.title);
    }
}

TEST(AudioTagId3v2Title, ReadsWhatATruncatedTagHolds) {
    const Bytes tag = Id3Tag(3, 0, Frames({V3Frame("TIT2", TextData(0, "Song")), V3Frame("TPE1", TextData(0, "Band"))}));
    // The tag cut inside its second frame: the title is there, the artist frame runs past the end.
    EXPECT_EQ(Id3v2Title(tag.data(), tag.size() - 2), L"Song");
    // Here `cut` is the number of bytes kept, from none to the whole tag, so the data stops once
    // at each position in the headers and frames. The results are dropped; the calls just have to
    // return.
    for (std::size_t cut = 0; cut <= tag.size(); ++cut) (void)Id3v2Title(tag.data(), cut);
    EXPECT_EQ(Id3v2Title(tag.data(), tag.size()), L"Band - Song");
}

TEST(AudioTagId3v1, JoinsArtistAndTitleFields) {
    struct Case {
        const char* what;
        Bytes tag;
        std::wstring title;
    };
    // The title field is bytes 3 to 32 and the artist field 33 to 62. A title of spaces counts as
    // missing, so the artist "X" alone yields nothing.
    Bytes blankTitle = test::audio::Id3v1Tag("X", "");
    std::fill(blankTitle.begin() + 3, blankTitle.begin() + 33, ' ');
    // Fills both 30-byte fields with no zero between them, so each has to end by its width and not
    // at a terminator.
    Bytes full = test::audio::Id3v1Tag("", "");
    std::fill(full.begin() + 3, full.begin() + 63, 'a');
    Bytes latin = test::audio::Id3v1Tag("", "Caf\xE9");
    Bytes notTag = test::audio::Id3v1Tag("Band", "Song");
    notTag[2] = 'X';
    const std::vector<Case> cases = {
        {"artist and title", test::audio::Id3v1Tag("Band", "Song"), L"Band - Song"},
        {"title only", test::audio::Id3v1Tag("", "Song"), L"Song"},
        {"blank title", blankTitle, L""},
        {"full fields", full, std::wstring(30, L'a') + L" - " + std::wstring(30, L'a')},
        {"Latin-1", latin, L"Caf\u00E9"},
        {"no TAG", notTag, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reader takes no length, so the caller must hold a whole 128-byte tag.
        EXPECT_EQ(Id3v1Title(c.tag.data()), c.title);
    }
}

TEST(AudioTagVorbisComment, ReadsTitleAndArtistComments) {
    using test::audio::VorbisComment;
    struct Case {
        const char* what;
        Bytes block;
        std::wstring title;
    };
    // Indexes count from 0: slot 1023 is the 1024th comment, the last one read, and slot 1024 is
    // one too far.
    std::vector<std::string> many(5000, "GENRE=x");
    std::vector<std::string> at1024 = many;
    at1024[1023] = "TITLE=Late";
    std::vector<std::string> at1025 = many;
    at1025[1024] = "TITLE=Late";
    Bytes vendorTooLong = VorbisComment({"TITLE=Song"});
    // Changes the low byte of the little-endian vendor length, making it at least 240, more than
    // this short block holds.
    vendorTooLong[0] = 0xF0;
    Bytes noCount = VorbisComment({});
    // With no comments the count is the last field, so one byte less leaves three of its four.
    noCount.resize(noCount.size() - 1);
    Bytes pastEnd = VorbisComment({"TITLE=Song", "ARTIST=Band"});
    // The last comment still states 11 bytes but 10 remain. It is dropped, and the title read
    // before it is kept.
    pastEnd.resize(pastEnd.size() - 1);
    // A key must match up to the equals sign, whatever its case. The length 11 keeps the text
    // behind the NUL in the test string, which a plain literal would lose. A count of 0xFFFFFFFF
    // shows that the walk ends with the block and not with the stated count.
    const std::vector<Case> cases = {
        {"lower-case key", VorbisComment({"title=Hello"}), L"Hello"},
        {"mixed case and artist", VorbisComment({"ArTiSt=Band", "TiTle=Song"}), L"Band - Song"},
        {"no equals sign", VorbisComment({"TITLE"}), L""},
        {"key with a longer name", VorbisComment({"TITLES=x", "TITLE=Song"}), L"Song"},
        {"first non-empty title wins", VorbisComment({"TITLE=", "TITLE=One", "TITLE=Two"}), L"One"},
        {"value stops at NUL", VorbisComment({std::string("TITLE=Ab\0cd", 11)}), L"Ab"},
        {"UTF-8 value", VorbisComment({"TITLE=Gr\xC3\xBC\xC3\x9F"}), L"Gr\u00FC\u00DF"},
        {"artist only", VorbisComment({"ARTIST=Band"}), L""},
        {"1024th comment read", VorbisComment(at1024), L"Late"},
        {"1025th comment not read", VorbisComment(at1025), L""},
        {"count larger than the comments", VorbisComment({"TITLE=Song"}, 0xFFFFFFFF), L"Song"},
        {"comment past the block", pastEnd, L"Song"},
        {"vendor length past the block", vendorTooLong, L""},
        {"no room for the count", noCount, L""},
        {"three bytes", Bytes{1, 0, 0}, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VorbisCommentTitle(c.block.data(), c.block.size()), c.title);
    }
    // A null pointer with a length that isn't zero: the pointer needs its own check, since the
    // length alone would let the read go ahead.
    EXPECT_EQ(VorbisCommentTitle(nullptr, 100), L"");
}

}  // namespace
}  // namespace velmora::engine::formats::audio
