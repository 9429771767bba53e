// RTF module: documents written by LibreOffice end after their outermost group; handmade ones
// cover \bin, title groups, Unicode and code-page titles, and the rejections.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/byte_build.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace rtf_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;
using namespace std::string_literals;

// Checks the RTF module from outside, through its descriptor, its header check and complete feeds.
// Documents, either LibreOffice fixtures or strings assembled by Doc, are followed by unrelated
// bytes, and the tests compare the answer, the carved length and the title taken as name. The main
// rule is that a document ends with the brace closing its outermost group, plus one directly
// following line end. The fixture and edge-case tests also pass the same bytes to SplitMismatch,
// whose answer must be empty.
const engine::carve::IFormatModule& Rtf() { return *ModuleNamed("rtf"); }

// The result stops at the closing brace with no line end after it, so size() is the exact carved
// length when other data follows. `info` stands inside the outermost group, before the body, and
// must balance its own braces or the expected end moves.
std::string Doc(const std::string& info, const std::string& body = "Hello {\\b bold} world.\\par") {
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}" + info + "\n" + body + "\n}";
}

TEST(RtfDescriptor, Row) {
    const auto& d = Rtf().Descriptor();
    EXPECT_EQ(d.key, "formats.rtf");
    EXPECT_EQ(d.category, engine::carve::FormatCategory::document);
    EXPECT_EQ(d.extensions, std::vector<std::string>{"rtf"});
    ASSERT_EQ(d.signatures.size(), 1u);
    EXPECT_EQ(d.signatures[0].bytes, B("{\\rtf1"));
    EXPECT_EQ(d.headerWindow, 512u);
    EXPECT_EQ(d.minSize, 32u);
    // The "\\bin above 1 GiB" edge case relates to this limit: 2000000000 is more than 1ull << 30,
    // which is 1073741824.
    EXPECT_EQ(d.maxSize, 1ull << 30);
}

// LibreOffice writes a non-Latin title twice, inside \\upr: first as an ANSI fallback ("?????"),
// then as \\u escapes in {\\*\\ud ...}; the first title group names the file.
TEST(RtfSamples, EndAfterTheOutermostGroupWithTheirTitles) {
    struct Case {
        const char* file;
        const wchar_t* name;
    };
    for (const Case c : {Case{"title.rtf", L"Annual Review 2026"}, Case{"cyrillic.rtf", L"?????"}}) {
        const Bytes file = ReadFixture(std::wstring(L"doc/rtf/") + std::wstring(c.file, c.file + std::strlen(c.file)));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("RTF fixtures missing (tests/fixtures/gen/doc_rtf.py, soffice)");
        // Random bytes and zeros both have to leave the end where it is, since neither begins with
        // a line end that would be counted in.
        for (const Bytes& tail : {Random(2000, 3), Bytes(2000, 0)}) {
            const Bytes bytes = Cat(file, tail);
            const SplitAnswer out = FeedSplit(Rtf(), bytes, bytes.size());
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, 85) << c.file;
            EXPECT_EQ(out.result, kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.match.name, c.name) << c.file;
            EXPECT_EQ(SplitMismatch(Rtf(), bytes), "") << c.file;
        }
        // Half a fixture never closes its outermost group, so no length may be reported, however
        // much text came before.
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        EXPECT_EQ(FeedSplit(Rtf(), cut, 100).length, 0u) << c.file;
        Bytes damaged = file;
        // A raw control byte in the middle of the text must reject the document, although its
        // braces may still balance.
        damaged[file.size() / 2] = 0x01;
        EXPECT_EQ(FeedSplit(Rtf(), damaged, 100).result, kReject) << c.file;
    }
}

TEST(RtfParser, EdgeCases) {
    const std::string plain = Doc("");
    const std::string starred = Doc("{\\info{\\*\\title Starred Title}}");
    const std::string bare = Doc("{\\info{\\title Bare Title}{\\author Someone}}");
    // The parameter has to equal the raw bytes behind it: 100 opening and 100 closing braces make
    // 200. They are data, not groups; change the count and the filler together.
    std::string binary = Doc("", "Before \\bin200 " + std::string(100, '{') + std::string(100, '}') + " after.\\par");
    const std::string unicode = Doc("{\\info{\\title \\uc1\\u1055?\\u1088?ivet}}");
    const std::string negative = Doc("{\\info{\\title \\u-3913?x}}");  // U+F0B7
    // Written out in full because Doc's fixed header has no \\ansicpg; the six hex escapes become
    // Cyrillic letters only through code page 1251.
    const std::string codePage =
        "{\\rtf1\\ansi\\ansicpg1251\\deff0{\\info{\\title \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}}\nText\n}";
    // Both \\~ and \\tab become a plain space in the name, and the blank ending \\tab is
    // swallowed. The cut \\'4 adds nothing, and the brace after it must still close the title
    // group, or the length would be wrong.
    const std::string escapes = Doc("{\\info{\\title A\\{b\\}\\~c\\tab d\\'4}}");
    const std::string secondTitle = Doc("{\\info{\\title First}}{\\title Second}");
    struct Case {
        const char* what;
        std::string bytes;
        std::uint8_t result;
        std::uint64_t length;
        // Rows that leave this out expect an empty name, which covers untitled documents as well
        // as rejected ones.
        const wchar_t* name = L"";
    };
    // A line end counts once: CR LF adds 2 bytes, a lone LF or CR adds 1. The 32- and 33-letter
    // words stand on either side of the limit. 4294967297 is 2^32 + 1, so cut to 32 bits it would
    // be 1: \\bin would skip just the newline, and the next brace would complete the document
    // instead of rejecting it.
    const Case cases[] = {
        {"closed, CR LF, more data", plain + "\r\nmore", kComplete, plain.size() + 2},
        {"closed, LF", plain + "\nmore", kComplete, plain.size() + 1},
        {"closed, CR, then other", plain + "\rx", kComplete, plain.size() + 1},
        {"closed, then other", plain + "x", kComplete, plain.size()},
        {"starred title group", starred + "x", kComplete, starred.size(), L"Starred Title"},
        {"title group without star", bare + "x", kComplete, bare.size(), L"Bare Title"},
        {"\\bin with braces inside", binary + "x", kComplete, binary.size()},
        {"\\u with \\uc1 fallbacks", unicode + "x", kComplete, unicode.size(), L"\u041F\u0440ivet"},
        {"negative \\u", negative + "x", kComplete, negative.size(), L"\uF0B7x"},
        {"\\ansicpg1251 title", codePage + "x", kComplete, codePage.size(), L"\u041F\u0440\u0438\u0432\u0435\u0442"},
        {"escaped braces, \\~, \\tab, cut escape", escapes + "x", kComplete, escapes.size(), L"A{b} c d"},
        {"only the first title", secondTitle + "x", kComplete, secondTitle.size(), L"First"},
        {"33-letter control word", Doc("\\" + std::string(33, 'a') + " "), kReject, 0},
        {"32-letter control word", Doc("\\" + std::string(32, 'a') + " ") + "x", kComplete, Doc("\\" + std::string(32, 'a') + " ").size()},
        {"11-digit parameter", Doc("\\fs12345678901 "), kReject, 0},
        {"lone minus", Doc("\\fs- "), kReject, 0},
        {"negative \\bin", Doc("\\bin-5 "), kReject, 0},
        {"control byte", Doc("\x02"), kReject, 0},
        {"\\bin above 1 GiB", Doc("\\bin2000000000 ") + std::string(64, 'x'), kReject, 0},
        {"\\bin that wraps in 32 bits", Doc("\\bin4294967297 ") + std::string(64, 'x'), kReject, 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes = B(c.bytes);
        const SplitAnswer out = FeedSplit(Rtf(), bytes, bytes.size());
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
        EXPECT_EQ(SplitMismatch(Rtf(), bytes), "") << c.what;
    }
}

TEST(RtfParser, UnclosedGroupIsNotKept) {
    const std::string doc = Doc("{\\info{\\title Open}}");
    // Dropping the last byte removes the outermost closing brace. The title has been read by then,
    // but result 0 with length 0 means the parser is still waiting and has nothing to keep.
    const SplitAnswer out = FeedSplit(Rtf(), B(doc.substr(0, doc.size() - 1)), 3);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.length, 0u);
    const SplitAnswer whole = FeedSplit(Rtf(), B(doc), 3);  // the input ends right after the brace
    EXPECT_EQ(whole.length, doc.size());
    EXPECT_EQ(whole.match.name, L"Open");
}

TEST(RtfHeader, Rules) {
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    };
    // The two NUL rows differ in position: after "{\\rtf1\\ansi" it is at offset 11 and refused,
    // after " text" at offset 16 and accepted, along with the 0x01 behind it. Without a NUL before
    // it, a 0x01 at offset 16 is refused. The s suffix keeps the bytes after the NUL; without it
    // the string would end there. The short row has 14 bytes.
    const Case cases[] = {
        {"backslash after the signature", "{\\rtf1\\ansi\\deff0 text text text", true},
        {"brace after the signature", "{\\rtf1{\\fonttbl} text text text", true},
        {"letter after the signature", "{\\rtf1x\\ansi text text text text", false},
        {"too short", "{\\rtf1\\ansi x}", false},
        {"NUL before offset 16", "{\\rtf1\\ansi\0 text text text"s, false},
        {"NUL at offset 16", "{\\rtf1\\ansi text\0 binary \x01"s, true},
        {"control byte", "{\\rtf1\\ansi text\x01 more text", false},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const Bytes bytes = B(c.bytes);
        EXPECT_EQ(Rtf().CheckHeader(bytes.data(), bytes.size(), match), c.ok) << c.what;
    }
}

}  // namespace
}  // namespace velmora::test
