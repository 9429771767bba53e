/*
 * Compares the helpers that turn raw title, XML and date text into names and times with fixed
 * expected values. Text cases build awkward input with Units and treat wide strings as UTF-16
 * units. The title cases pin the length cap, the decoding cases what becomes of malformed input,
 * and the date cases the accepted range and the rollover of days a month does not have. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/dated_names.h"
#include "engine/formats/metadata_text.h"
#include "engine/formats/ogg_crc.h"

namespace velmora::engine::formats {
namespace metadata_text_test {

// One value becomes one wchar_t, so a character above 0xFFFF must be given as its two surrogates.
// Appending also keeps a zero inside the string, where a plain literal would end at it.
std::wstring Units(std::initializer_list<unsigned> units) {
    std::wstring out;
    for (const unsigned u : units) out += static_cast<wchar_t>(u);
    return out;
}

std::wstring Repeat(wchar_t c, std::size_t n) { return std::wstring(n, c); }

TEST(CarveMetadataText, NormalizeTitle) {
    EXPECT_EQ(NormalizeTitle(L"  Hello   World  "), L"Hello World");
    // A NUL counts as a space here: the first is trimmed and the second separates A from B.
    // NormalizeMediaTitle ends at the NUL instead.
    EXPECT_EQ(NormalizeTitle(Units({0, 'A', 0, 'B'})), L"A B");
    EXPECT_EQ(NormalizeTitle(Units({'A', 0x3000, 'B'})), L"A B");
    EXPECT_EQ(NormalizeTitle(Units({'A', 0xFFFD, 0x85, 'B'})), L"A B");
    EXPECT_EQ(NormalizeTitle(Repeat(L'x', 120)).size(), 100u);
    // The cap is not a strict bound: 99 units still leave room, and the space and the z behind it
    // both stay, giving 101.
    EXPECT_EQ(NormalizeTitle(Repeat(L'x', 99) + L" z").size(), 101u);
    // The high surrogate would take place 100 and lose its partner, so the pair is dropped whole
    // and 99 units remain.
    EXPECT_EQ(NormalizeTitle(Repeat(L'x', 99) + Units({0xD83D, 0xDE00})), Repeat(L'x', 99));
}

TEST(CarveMetadataText, NormalizeMediaTitle) {
    EXPECT_EQ(NormalizeMediaTitle(Units({0, 'A', 0, 'B'})), L"");
    EXPECT_EQ(NormalizeMediaTitle(Units({'A', 0x3000, 'B'})), Units({'A', 0x3000, 'B'}));
    EXPECT_EQ(NormalizeMediaTitle(Units({'A', 0x85, 'B'})), Units({'A', 0x85, 'B'}));
    EXPECT_EQ(NormalizeMediaTitle(L"\t a \r\n b "), L"a b");
    EXPECT_EQ(NormalizeMediaTitle(Repeat(L'x', 120)).size(), 100u);
    EXPECT_EQ(NormalizeMediaTitle(Repeat(L'x', 99) + L" z").size(), 101u);
    EXPECT_EQ(NormalizeMediaTitle(Repeat(L'x', 99) + Units({0xD83D, 0xDE00})), Repeat(L'x', 99));
}

TEST(CarveMetadataText, JoinWithDash) {
    EXPECT_EQ(JoinWithDash(L"Artist", L"Title"), L"Artist - Title");
    EXPECT_EQ(JoinWithDash(L"", L"Title"), L"Title");
    // An empty title empties the whole name even when the artist is known, while an empty artist
    // leaves the title alone.
    EXPECT_EQ(JoinWithDash(L"Artist", L""), L"");
    EXPECT_EQ(JoinWithDash(Repeat(L'a', 60), Repeat(L't', 60)).size(), 100u);
}

TEST(CarveMetadataText, DecodeXmlText) {
    struct Case {
        std::string in;
        std::wstring out;
    };
    // Zero and surrogate references turn into 0xFFFD, but one above 0x10FFFF stays as written, as
    // do unknown names and empty numbers. Names are case-sensitive, the x of a hex reference is
    // not. Ten digits are read, eleven are left as text whatever their value.
    const std::vector<Case> cases = {
        {"a &amp; b", L"a & b"},
        {"&#65;&#x42;&#X43;", L"ABC"},
        {"&#x1F600;", Units({0xD83D, 0xDE00})},
        {"&#0;", Units({0xFFFD})},
        {"&#xD800;", Units({0xFFFD})},
        {"&#x110000;", L"&#x110000;"},
        {"&#;", L"&#;"},
        {"&#x;", L"&#x;"},
        {"&AMP;", L"&AMP;"},
        {"&unknown;", L"&unknown;"},
        {"&amp", L"&amp"},
        {"& amp;", L"& amp;"},
        {"&#0000000065;", L"A"},
        {"&#00000000065;", L"&#00000000065;"},
        {"x&&amp;", L"x&&"},
        {"tail&", L"tail&"},
        {"&hellip;&middot;", Units({0x2026, 0xB7})},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeXmlText(c.in, true), c.out) << c.in;
    // The flag picks the reading: true joins C3 A9 as UTF-8 into one unit, false widens the two
    // bytes separately.
    EXPECT_EQ(DecodeXmlText("\xC3\xA9", true), Units({0xE9}));
    EXPECT_EQ(DecodeXmlText("\xC3\xA9", false), Units({0xC3, 0xA9}));
}

TEST(CarveMetadataText, AppendCodePoint) {
    std::wstring s;
    // 0x110000 is replaced here, whereas DecodeXmlText keeps such a reference as text. 0x10000 is
    // the first value that needs two units, D800 DC00.
    for (const unsigned c : {0x41u, 0u, 0xD800u, 0xDFFFu, 0x110000u, 0xFFFFu, 0x10000u}) AppendCodePoint(s, c);
    EXPECT_EQ(s, Units({0x41, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFF, 0xD800, 0xDC00}));
}

TEST(CarveMetadataText, FindXmlElementText) {
    EXPECT_EQ(FindXmlElementText("<titles>x</titles><title>y</title>", "title"), L"y");
    EXPECT_EQ(FindXmlElementText("<title/><title>second</title>", "title"), L"");
    EXPECT_EQ(FindXmlElementText("<title attr='a/'>T</title>", "title"), L"T");
    EXPECT_EQ(FindXmlElementText("<title>a<b>c</b></title>", "title"), L"a");
    EXPECT_EQ(FindXmlElementText("<TITLE>T</TITLE>", "title"), L"");
    EXPECT_EQ(FindXmlElementText("<title>no end", "title"), L"");
    EXPECT_EQ(FindXmlElementText("<title", "title"), L"");
    // Entities are decoded after the text is cut at the next '<'; the other order would end the
    // text at the decoded one.
    EXPECT_EQ(FindXmlElementText("<title>&lt;x&gt;</title>", "title"), L"<x>");
}

TEST(CarveMetadataText, ByteConverters) {
    const std::uint8_t latin[] = {0x61, 0x62, 0xE9, 0x00, 0x63};
    EXPECT_EQ(Latin1ToWide(latin, sizeof latin), Units({'a', 'b', 0xE9}));
    const std::uint8_t lone[] = {0x3D, 0xD8, 0x41, 0x00};
    EXPECT_EQ(Utf16ToWide(lone, sizeof lone, false), Units({0xFFFD, 'A'}));
    const std::uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(Utf16ToWide(pair, sizeof pair, false), Units({0xD83D, 0xDE00}));
    const std::uint8_t nul[] = {0x41, 0x00, 0x00, 0x00, 0x42, 0x00};
    EXPECT_EQ(Utf16ToWide(nul, sizeof nul, false), L"A");
    const std::uint8_t big[] = {0x00, 0x41, 0xDC, 0x00, 0x00};
    EXPECT_EQ(Utf16ToWide(big, sizeof big, true), Units({'A', 0xFFFD}));
    const std::uint8_t utf8[] = {'h', 0xC3, 0xA9, 0, 'x'};
    EXPECT_EQ(Utf8ZToWide(utf8, sizeof utf8), Units({'h', 0xE9}));
    EXPECT_EQ(Utf8ZToWide(utf8, 0), L"");
    EXPECT_EQ(Latin1ToWide(nullptr, 5), L"");
}

TEST(CarveMetadataText, OggCrc32) {
    EXPECT_EQ(OggCrc32(0, reinterpret_cast<const std::uint8_t*>("abc"), 3), 0x2C17398Cu);
    EXPECT_EQ(OggCrc32(0, reinterpret_cast<const std::uint8_t*>("123456789"), 9), 0x89A1897Fu);
    // Passing the first result back in continues the sum, so data may be fed in pieces.
    const std::uint32_t half = OggCrc32(0, reinterpret_cast<const std::uint8_t*>("1234"), 4);
    EXPECT_EQ(OggCrc32(half, reinterpret_cast<const std::uint8_t*>("56789"), 5), 0x89A1897Fu);
}

TEST(CarveDatedNames, DatedName) {
    // Accepted times run from the start of 1980 to the last second of 2099, in UTC; one second
    // outside gives an empty name.
    EXPECT_EQ(DatedName(L"IMG_", 315532800), L"IMG_19800101_000000");
    EXPECT_EQ(DatedName(L"IMG_", 315532799), L"");
    EXPECT_EQ(DatedName(L"IMG_", 4102444800), L"");
    EXPECT_EQ(DatedName(L"VID_", 4102444799), L"VID_20991231_235959");
    EXPECT_EQ(DatedName(L"REC_", 1582977600), L"REC_20200229_120000");
}

TEST(CarveDatedNames, DatedNameFromText) {
    struct Case {
        const char* text;
        const wchar_t* name;
    };
    // A time of the wrong shape, such as a one-digit hour, is dropped and midnight used, but a
    // well-formed time out of range refuses the whole text. The day is not held against the
    // month's length, so February 31 is kept.
    for (const Case c : {Case{"2020-01-02", L"IMG_20200102_000000"},
                         Case{"2020-01-02 3:04:05", L"IMG_20200102_000000"},
                         Case{"2020-01-02  03:04:05", L"IMG_20200102_000000"},
                         Case{"20200102", L""},
                         Case{"2020/1/02", L""},
                         Case{"2020-01-02 03:04:60", L"IMG_20200102_030460"},
                         Case{"2020-01-02 03:04:61", L""},
                         Case{"2020-01-02 24:00:00", L""},
                         Case{"2020-02-31 10:10:10", L"IMG_20200231_101010"},
                         Case{"2020:01:02 03:04:05", L"IMG_20200102_030405"},
                         Case{"2020-01-02T03:04:05Z", L"IMG_20200102_030405"},
                         Case{"1979-12-31", L""},
                         Case{"2020-13-01", L""},
                         Case{"2020-01", L""}}) {
        EXPECT_EQ(DatedNameFromText(L"IMG_", c.text), c.name) << c.text;
    }
}

TEST(CarveDatedNames, CivilToUnixSeconds) {
    EXPECT_EQ(CivilToUnixSeconds(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(CivilToUnixSeconds(2020, 1, 1, 10, 0, 0), 1577872800);
    EXPECT_EQ(CivilToUnixSeconds(2020, 2, 31, 0, 0, 0), CivilToUnixSeconds(2020, 3, 2, 0, 0, 0));
    EXPECT_EQ(CivilToUnixSeconds(1969, 12, 31, 23, 59, 59), -1);
}

TEST(CarveDatedNames, ParseTextDate) {
    // 10:00 UTC on 1 January 2020. The zone name PST and the offset +0100 are read past without
    // shifting the time.
    const std::int64_t expected = 1577872800;
    for (const char* ok : {"Wed Jan  1 10:00:00 2020", "wed JAN 01 10:00 2020", "Wed Jan 1 10:00:00 PST 2020",
                           "Wed Jan 1 10:00:00 2020 +0100", "Wed Jan 1 10:00:00 2020 x"}) {
        std::int64_t out = 0;
        EXPECT_TRUE(ParseTextDate(ok, out)) << ok;
        EXPECT_EQ(out, expected) << ok;
    }
    for (const char* bad : {"Wed, Jan 1 10:00:00 2020", "Wed Jan 1 10:00:00 pst 2020", "Wed Jan 1 10:00:00 2020\r\n",
                            "Wed Jan 1 1:02:03 2020", "Wed Jan 001 10:00:00 2020", "Wed Jan 1 10:00:00 1969",
                            "Wed Jan 1 10:00:00 ABCDEFG 2020", "Wed Jan 1 10:00:00", "Wed Jan 1 10:00:00 2020 a b c d",
                            "Wed Jan 32 10:00:00 2020", "Wed Jan 1 24:00:00 2020"}) {
        // Starting from 7 shows that a refusal leaves the caller's value untouched.
        std::int64_t out = 7;
        EXPECT_FALSE(ParseTextDate(bad, out)) << bad;
        EXPECT_EQ(out, 7) << bad;
    }
    std::int64_t out = 0;
    ASSERT_TRUE(ParseTextDate("Wed Jan 1 23:59:60 2020", out));
    EXPECT_EQ(out, CivilToUnixSeconds(2020, 1, 2, 0, 0, 0));
    ASSERT_TRUE(ParseTextDate("Wed Feb 31 10:00:00 2020", out));
    EXPECT_EQ(out, CivilToUnixSeconds(2020, 3, 2, 10, 0, 0));
    ASSERT_TRUE(ParseTextDate("Wed Jan 1 10:00:00 2020 a b c  \r\n", out));
}

}  // namespace
}  // namespace velmora::engine::formats
