// The mail text routines: header blocks, charsets, encoded words, dates and titles.
#include <gtest/gtest.h>

#include <string>

#include "engine/formats/mail/mail_text.h"

namespace velmora::engine::formats::mail {
namespace mail_text_test {

// Checks the mail text routines one by one, without the modules that carve messages.
// ParseMailHeaders reads a header block from a given offset and fills a MailHeaders with the
// unfolded fields, counts and body offset. The charset lookup and byte decoding serve the encoded
// words in header values, and the date parser works on plain date text. MailTitle brings these
// together: it needs only the subject and date text of a MailHeaders, so its test fills those two
// by hand.
bool Parse(const std::string& text, MailHeaders& h, std::uint64_t start = 0) {
    return ParseMailHeaders(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), start, h);
}

TEST(MailTextHeaders, BlocksAcceptedAndRejected) {
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // A block may hold a single header here; the minimum number of headers is a matter for the
    // modules, not the parser. The block must end in an empty line, and that line counts towards
    // the limit: From, 1998 more headers and the empty line make the 2000 lines still accepted. A
    // name may have 76 characters, not 77.
    const Case cases[] = {
        {"plain", "From: a\nTo: b\nSubject: s\n\nbody", true},
        {"CRLF", "From: a\r\nTo: b\r\n\r\nbody", true},
        {"folded", "Subject: one\n  two\nFrom: a\n\n", true},
        {"77-character name", "From: a\n" + std::string(77, 'X') + ": v\n\n", false},
        {"76-character name", "From: a\n" + std::string(76, 'X') + ": v\n\n", true},
        {"CR without LF", "From: a\rTo: b\n\n", false},
        {"NUL in the block", std::string("From: a\nTo: b\0c\n\n", 16), false},
        {"DEL in the block", "From: a\nTo: b\x7F\n\n", false},
        {"space before the colon", "From : a\n\n", false},
        {"continuation first", " From: a\n\n", false},
        {"no header", "\nbody", false},
        {"ends inside the block", "From: a\nTo: b", false},
        {"ends before the empty line", "From: a\nTo: b\n", false},
        {"Latin-1 bytes", "From: \xE9t\xE9\n\n", true},
        {"2001 lines", "From: a\n" + [] { std::string s; for (int i = 0; i < 1999; ++i) s += "X-A: b\n"; return s; }() + "\n", false},
        {"2000 lines", "From: a\n" + [] { std::string s; for (int i = 0; i < 1998; ++i) s += "X-A: b\n"; return s; }() + "\n", true},
    };
    for (const Case& c : cases) {
        MailHeaders h;
        EXPECT_EQ(Parse(c.text, h), c.accepted) << c.what;
    }
}

TEST(MailTextHeaders, FieldsAndCounts) {
    MailHeaders h;
    // Twelve lines but ten headers: the folded second lines of Subject and Content-Type belong to
    // the header before them, while the repeated Subject and To count again. Names match in any
    // case.
    const std::string text =
        "Received: x\nfrom: Ada\nDATE: Tue, 3 Jun 2008 11:05:30 +0200\nSubject:  first \n\tpart  \nSubject: second\n"
        "To: b\nTo: c\nMessage-Id: <m>\nX-Mozilla-Status: 0001\nContent-Type: multipart/mixed;\n boundary=\"b1\"\n\nbody";
    ASSERT_TRUE(Parse(text, h));
    // The body starts right after the empty line, here at the four bytes of "body".
    EXPECT_EQ(h.bodyOffset, text.size() - 4);
    EXPECT_EQ(h.headerCount, 10);
    EXPECT_EQ(h.coreCount, 5);
    EXPECT_TRUE(h.hasFrom && h.hasDate && h.hasMessageId && h.mozillaStatus);
    // The first Subject is kept when there are two. Unfolding leaves one space at the fold and
    // trims both ends.
    EXPECT_EQ(h.subject, "first part");
    EXPECT_EQ(h.dateText, "Tue, 3 Jun 2008 11:05:30 +0200");
    EXPECT_EQ(h.contentType, "multipart/mixed; boundary=\"b1\"");
    // From the second line on.
    MailHeaders late;
    // The separator line with its LF is 32 bytes long, so parsing starts at "From: a" and counts
    // two headers.
    ASSERT_TRUE(Parse("From x Tue Jan  1 00:00:00 2019\nFrom: a\nTo: b\n\n", late, 32));
    EXPECT_EQ(late.headerCount, 2);
}

TEST(MailTextCharsets, CodePages) {
    struct Case {
        const char* name;
        std::uint32_t codePage;
    };
    // Code page 0 means the charset is not known. Numbered names are held to their range:
    // iso-8859-16 gives 28590 + 16 = 28606, while iso-8859-17 and a name without its number give
    // 0. US-ASCII is read as Latin-1, so bytes above 0x7F still decode.
    for (const Case c : {Case{"UTF-8", 65001}, Case{"utf8", 65001}, Case{"US-ASCII", 28591}, Case{"latin1", 28591},
                         Case{"iso-8859-2", 28592}, Case{"ISO-8859-15", 28605}, Case{"iso-8859-16", 28606},
                         Case{"iso-8859-17", 0}, Case{"iso-8859-", 0}, Case{"windows-1250", 1250},
                         Case{"Windows-1258", 1258}, Case{"windows-1259", 0}, Case{"gbk", 936}, Case{"GB18030", 54936},
                         Case{"Big5-HKSCS", 950}, Case{"Shift_JIS", 932}, Case{"windows-31j", 932},
                         Case{"euc-jp", 20932}, Case{"ISO-2022-JP", 50220}, Case{"ks_c_5601-1987", 949},
                         Case{"koi8-r", 20866}, Case{"KOI8-U", 21866}, Case{"x-unknown", 0}}) {
        EXPECT_EQ(CharsetToCodePage(c.name), c.codePage) << c.name;
    }
    EXPECT_EQ(DecodeCharsetBytes("\xE9t\xE9", 28591), L"\u00E9t\u00E9");
    EXPECT_EQ(DecodeCharsetBytes("\xC3\xA9", 65001), L"\u00E9");
    EXPECT_EQ(DecodeCharsetBytes("\xC8", 1251), L"\u0418");
}

TEST(MailTextWords, EncodedWordsAndValues) {
    struct Case {
        const char* raw;
        std::wstring decoded;
    };
    // Blanks between two encoded words are dropped, but those next to plain text stay. A language
    // after `*` is ignored. With an unknown charset the bytes are tried as UTF-8 and otherwise
    // taken one by one, so both C3 A9 and a lone E9 give the same letter. An unknown encoding
    // letter, a missing end or a bad hex pair leaves the text as written.
    const Case cases[] = {
        {"=?utf-8?B?R3LDvMOfZQ==?=", L"Gr\u00FC\u00DFe"},
        {"=?ISO-8859-1?Q?Caf=E9_cr=E8me?=", L"Caf\u00E9 cr\u00E8me"},
        {"=?utf-8?b?QQ==?= =?utf-8?b?Qg==?=", L"AB"},
        {"=?utf-8?q?A?=\t =?utf-8?q?B?=", L"AB"},
        {"=?utf-8?q?A?= x =?utf-8?q?B?=", L"A x B"},
        {"Hello =?utf-8?q?W=C3=B6rld?=", L"Hello W\u00F6rld"},
        {"=?utf-8*en?q?lang?=", L"lang"},
        {"=?x-unknown?q?=C3=A9?=", L"\u00E9"},
        {"=?x-unknown?q?=E9?=", L"\u00E9"},
        {"=?utf-8?x?abc?=", L"=?utf-8?x?abc?="},
        {"=?utf-8?q?unclosed", L"=?utf-8?q?unclosed"},
        {"=?utf-8?q?=ZZ?=", L"=ZZ"},
        {"caf\xC3\xA9", L"caf\u00E9"},
        {"caf\xE9", L"caf\u00E9"},
        {"=?koi8-r?b?8NLJ18XU?=", L"\u041F\u0440\u0438\u0432\u0435\u0442"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeHeaderValue(c.raw), c.decoded) << c.raw;
    std::wstring out;
    // The result is the number of bytes the word took, 13 up to and including its "?=", so the
    // caller can go on at " rest"; 0 means there is no encoded word.
    EXPECT_EQ(DecodeEncodedWord("=?utf-8?q?a?= rest", out), 13u);
    EXPECT_EQ(DecodeEncodedWord("=?a?q?", out), 0u);
    // Decoded values are capped at 4096 characters.
    EXPECT_EQ(DecodeHeaderValue(std::string(10000, 'x')).size(), 4096u);
    // A plain run past 4096 bytes is still read as one UTF-8 text: cut at a byte count, a
    // three-byte sequence would be split and the whole run fall back to byte-for-byte text.
    std::string euros;
    // 1500 signs of three bytes make 4500 bytes but stay below the cap in characters. As 4096 = 3
    // * 1365 + 1, a cut at that byte would fall inside a sign.
    for (int i = 0; i < 1500; ++i) euros += "\xE2\x82\xAC";
    EXPECT_TRUE(DecodeHeaderValue(euros) == std::wstring(1500, L'\u20AC'));
}

TEST(MailTextDates, Rfc5322Dates) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t seconds;
    };
    // The zone is not applied: 11:05:30 gives 1212491130 with or without +0200. Two-digit years up
    // to 49 fall in the 2000s, and 50 becomes 1950, which is refused as earlier than 1970. Second
    // 60 is accepted and runs into the next minute, so the last case of 2200 equals midnight of 1
    // January 2201.
    const Case cases[] = {
        {"Tue, 3 Jun 2008 11:05:30 +0200", true, 1212491130},
        {"  3 jun 2008 11:05 ", true, 1212491100},
        {"Tue,03 JUN 2008 11:05:30", true, 1212491130},
        {"1 Jan 49 00:00:00", true, 2493072000},
        {"1 Jan 50 00:00:00", false, 0},  // 1950
        {"1 Jan 70 00:00:00", true, 0},
        {"31 Dec 2200 23:59:60", true, 7289654400},
        {"1 Jan 2201 00:00:00", false, 0},
        {"32 Jan 2020 00:00:00", false, 0},
        {"1 Foo 2020 00:00:00", false, 0},
        {"1 Jan 2020 24:00:00", false, 0},
        {"1 Jan 2020 10:00:", false, 0},
        {"1 Jan 2020", false, 0},
        {"123 Jan 2020 10:00", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a parse that succeeds without setting the value is noticed, even
        // where 0 is expected.
        std::int64_t seconds = -1;
        EXPECT_EQ(ParseMailDate(c.text, seconds), c.ok) << c.text;
        if (c.ok && c.seconds >= 0) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(MailTextTitles, SubjectWithoutPrefixesElseTheDate) {
    struct Case {
        const char* subject;
        const char* date;
        std::wstring title;
    };
    // At most four reply prefixes are removed, so the fifth "Re:" stays. Encoded words are decoded
    // first, as =3A hides the colon of a prefix. A subject that is empty once stripped gives way
    // to the date, written in the sender's own clock time. The date rule is stricter than
    // ParseMailDate's: 1979 gives no title, although the parser accepts 1970.
    const Case cases[] = {
        {"Re: Fwd: RE: Budget", "", L"Budget"},
        {"Re: Re: Re: Re: Re: deep", "", L"Re: deep"},
        {"  Fw:   Plans  ", "", L"Plans"},
        {"Reply all", "", L"Reply all"},
        {"=?utf-8?q?Re=3A_Gr=C3=BC=C3=9Fe?=", "", L"Gr\u00FC\u00DFe"},
        {"", "Tue, 3 Jun 2008 11:05:30 +0200", L"MAIL_20080603_110530"},
        {"Re:", "Tue, 3 Jun 2008 11:05:30 +0200", L"MAIL_20080603_110530"},
        {"", "Mon, 1 Jan 1979 00:00:00", L""},
        {"", "not a date", L""},
    };
    for (const Case& c : cases) {
        MailHeaders h;
        h.subject = c.subject;
        h.dateText = c.date;
        EXPECT_EQ(MailTitle(h), c.title) << c.subject;
    }
}

}  // namespace
}  // namespace velmora::engine::formats::mail
