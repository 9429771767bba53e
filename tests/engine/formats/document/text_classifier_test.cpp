// The text classifier and its helpers on handmade texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/document/text_classifier.h"

namespace velmora::engine::formats {
namespace text_classifier_test {

using namespace std::string_literals;

// Two lines, 65 and 36 bytes, 101 in all, each with its line feed. The text is pure ASCII and has
// no comma, tab, bracket or markup, so adding it to a case lengthens the text without hinting at
// another kind.
const std::string kProse =
    "The quick brown fox jumps over the lazy dog near the river bank.\nSecond line of ordinary prose text.\n";

// The size is passed beside the pointer, so NUL bytes inside a text reach the classifier too. Each
// call starts from a fresh result, so nothing carries over between cases.
TextClassification Classify(const std::string& text) {
    TextClassification out;
    ClassifyText(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out);
    return out;
}

// 11 copies of kProse make 1111 bytes and 25 make 2525. The comment cases rely on these lengths:
// the shorter comment still lets the markup after it be seen, the longer one does not.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(TextClassifKinds, Table) {
    const std::string svg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"x\"><rect/><rect/></svg>\n";
    // The title holds a two-byte UTF-8 character and an entity. The expected wide title has one
    // character for each, so both must be decoded.
    const std::string xhtml =
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<html><head><title>Caf\xC3\xA9 &amp; Bar</title></head></html>\n";
    struct Case {
        const char* what;
        // A std::string, because a text may hold NUL bytes. Such a literal also needs the s
        // suffix: without it, the text would end at its first NUL.
        std::string text;
        std::uint8_t kind;
        // Empty where the classifier has nothing more specific than the kind to report:
        // comma-separated text leaves it empty, tab-separated text gives "tsv".
        const char* extension;
        const wchar_t* title;
    };
    // Many rows come in pairs that differ in one respect and so pin a limit from both sides. 31
    // clean characters are no text and 32 are; one comma a line is plain text over three lines and
    // CSV over five; a shebang gives "py" at the first byte and nothing after two spaces. When a
    // limit in the classifier moves, change both rows of its pair.
    const Case cases[] = {
        {"FF FE 00 00 is not UTF-16", "\xFF\xFE\0\0"s + kProse, TextKind::kNone, "", L""},
        {"31 clean characters", kProse.substr(0, 31), TextKind::kNone, "", L""},
        {"32 clean characters", "Plain words, and some more text.", TextKind::kTxt, "", L""},
        {"one letter and spaces", std::string(20, 'a') + std::string(20, ' '), TextKind::kNone, "", L""},
        {"svg root", svg, TextKind::kXml, "svg", L""},
        {"xhtml root with a title", xhtml, TextKind::kXml, "xhtml", L"Caf\u00E9 & Bar"},
        {"comment then html", "<!-- saved page -->\n<html><body>" + kProse + "</body></html>", TextKind::kHtml, "", L""},
        // A comment, however long, does not decide the kind: the markup after it does.
        {"long comment, then a self-closing tag and html", "<!-- " + Repeat(kProse, 11) + " -->\n<meta charset=\"utf-8\"/>\n<!DOCTYPE html>\n<html><head><title>Shop</title></head><body>" + kProse, TextKind::kHtml, "", L"Shop"},
        {"two comments, then xml", "<!-- a -->\n<!-- b -->\n<root><a>" + kProse + "</a></root>", TextKind::kXml, "", L""},
        // Pieces of pages (templates, includes) open with an element that only HTML has.
        {"comments, then a style sheet and a script", "<!-- Site theme tweaks -->\n\n<!-- Sizes -->\n<style>\n"
         "  div.page {width: 960px;}\n</style>\n\n<div id=\"banner\">\n</div>\n<script>\nshow('banner');\n</script>\n" +
         kProse, TextKind::kHtml, "", L""},
        {"a page piece that opens with a division", "<div class=\"note\">\n<p>" + kProse + "</p>\n</div>\n<div><br>" +
         kProse + "</div>\n", TextKind::kHtml, "", L""},
        {"comment, then a doctype", "<!-- saved page -->\n<!DOCTYPE html>\n<html lang=\"en\"><head><title>Notes</title>"
         "</head><body>" + kProse, TextKind::kHtml, "", L"Notes"},
        {"a comment that outruns the window is plain text", "<!-- " + Repeat(kProse, 25),
         TextKind::kTxt, "", L""},
        {"non-HTML doctype without declaration", "<!DOCTYPE note>\n<note>" + kProse + "</note>", TextKind::kTxt, "", L""},
        {"empty object", "{}" + std::string(40, ' ') + "\n", TextKind::kNone, "", L""},
        {"array of one number: plain text, not json", "[12345678901234567890]          \n", TextKind::kTxt, "", L""},
        {"object with one key", "{\"key\": 1234567890123456789}     \n", TextKind::kJson, "", L""},
        {"unterminated JSON", "{\"key\": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13", TextKind::kJson, "", L""},
        {"three lines, one comma each", "alpha,beta\ngamma,delta\nepsilon,zeta\n", TextKind::kTxt, "", L""},
        {"five lines, one comma each", "alpha,beta\ngamma,delta\nepsilon,zeta\neta,theta\niota,kappa\n",
         TextKind::kCsv, "", L""},
        {"quoted commas", "name,note\n\"a, b\",c\n\"d, e\",f\ngh,\"i, j, k\"\nl,m\n", TextKind::kCsv, "", L""},
        {"tab separated", "id\tname\tsize\n1\tone\t10\n2\ttwo\t20\n3\tthree\t30\n", TextKind::kCsv, "tsv", L""},
        {"python shebang", "#!/usr/bin/env python3\nimport sys\nprint(sys.argv)\n" + kProse, TextKind::kTxt, "py",
         L""},
        {"shebang after white space", "  #!/usr/bin/env python3\nimport sys\nprint(sys.argv)\n" + kProse,
         TextKind::kTxt, "", L""},
        {"html title", "<html><head><title> Two\n  Lines </title></head><body>" + kProse, TextKind::kHtml, "",
         L"Two Lines"},
    };
    for (const Case& c : cases) {
        // The checks below do not stop the loop, so one run reports each failing row by its
        // description.
        const TextClassification out = Classify(c.text);
        EXPECT_EQ(out.kind, c.kind) << c.what;
        EXPECT_EQ(out.extension, c.extension) << c.what;
        EXPECT_EQ(out.title, c.title) << c.what;
    }
}

TEST(TextClassifKinds, MalformedBytesWithFewSpaces) {
    std::string text;
    // Gives 200 bytes, 40 of them 0xFF or 0xFE, which never occur in UTF-8, and not a single space
    // that could make them look like words in a single-byte code page. The first byte is a letter,
    // so the pair is not read as a byte order mark.
    for (int i = 0; i < 20; ++i) text += "abcdefgh\xFF\xFE";
    EXPECT_EQ(Classify(text).kind, TextKind::kNone);
}

TEST(TextClassifEnds, RaggedOrPadded) {
    std::string text;
    while (text.size() < 480) text += kProse;
    // Five copies make 505 bytes; cutting them to 480 leaves exactly 32 bytes to the block
    // boundary at 512, which the padding in the cases below counts on.
    text.resize(480);
    struct Case {
        const char* what;
        std::string bytes;
        // True where the rest of the block after the text holds something other than zeros.
        bool ragged;
        // Offset just past the text. A SUB character counts as part of it, hence 481 for a SUB at
        // offset 480.
        std::uint64_t end;
    };
    // 480 + 32 bytes put the NUL at offset 512, the first byte of the next block. No part of the
    // text's own block is left to check, so the garbage behind the NUL does not make the end
    // ragged.
    std::string nulAt512 = text + std::string(32, 'x');
    nulAt512 += std::string(1, '\0') + "garbage after the block boundary";
    std::string random = text + "\x01\x9A\x33\x00\x55";
    // The stop character 0x01 lies at offset 480, and the filler makes sure that the bytes from
    // there to 512 are not zeros.
    random.resize(1000, '\x77');
    const Case cases[] = {
        {"NUL exactly at 512", nulAt512, false, 512},
        {"zeros to the block end", text + std::string(32, '\0') + "next block", false, 480},
        {"other bytes in the block", random, true, 480},
        {"SUB then zeros", text + "\x1A" + std::string(31, '\0') + "tail", false, 481},
    };
    for (const Case& c : cases) {
        const TextClassification out = Classify(c.bytes);
        EXPECT_EQ(out.raggedEnd, c.ragged) << c.what;
        EXPECT_EQ(out.end, c.end) << c.what;
    }
}

TEST(TextClassifEnds, Utf16) {
    std::string le = "\xFF\xFE"s;
    // The braces build a string of two bytes, the character and a zero high byte, which is its
    // UTF-16 little-endian unit as long as kProse stays ASCII.
    for (const char ch : kProse) le += std::string{ch, '\0'};
    const TextClassification out = Classify(le + "\0\0"s);
    EXPECT_EQ(out.kind, TextKind::kTxt);
    EXPECT_EQ(out.encoding, TextEncoding::kUtf16Le);
    EXPECT_EQ(out.end, le.size());
    // The end is an offset from the first byte and so counts the byte order mark, 2 + 2 * 101 =
    // 204, while the length leaves the mark out, 202.
    EXPECT_EQ(out.length, le.size() - 2);
}

TEST(TextClassifJson, Validator) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        // Offset just past the value, or 0 when the input stops before the value is known to be
        // over.
        std::uint64_t end;
        // 0 means that the count is not checked. Commas add nothing: "[true, false, null]" has
        // five tokens, its two brackets and three literals.
        std::uint64_t tokens;
    };
    const Case cases[] = {
        {"object with a key and number", "{\"a\": 12} rest", true, 9, 5},
        {"array of one number", "[1] x", true, 3, 3},
        {"string escapes", "[\"\\u00e9\\n\\\"\"]", true, 14, 3},
        {"bad escape", "[\"\\x\"]", false, 0, 0},
        {"literal", "[true, false, null]", true, 19, 5},
        {"bad literal", "[nope]", false, 0, 0},
        {"mismatched closer", "{\"a\": [1}", false, 0, 0},
        {"runs out", "{\"a\": [1, 2", true, 0, 0},
        {"top-level number ends before the next character", "123,", true, 3, 1},
        {"white space after a top-level value is skipped", "123 ", true, 0, 1},
    };
    for (const Case& c : cases) {
        JsonValidator v;
        // No row expects 99, so a scan that accepts the text but leaves the end unset fails the
        // comparison.
        std::uint64_t end = 99;
        EXPECT_EQ(v.Scan(c.text, end), c.ok) << c.what;
        // For refused text only the refusal is tested; the zeros in those rows are placeholders.
        if (!c.ok) continue;
        EXPECT_EQ(end, c.end) << c.what;
        if (c.tokens != 0) {
            EXPECT_EQ(v.Tokens(), c.tokens) << c.what;
        }
    }
}

// The closers live in a 64-entry array: 64 levels are fine, the 65th is refused without a write
// past its end.
TEST(TextClassifJson, SixtyFifthLevelFails) {
    const std::string deep64 = std::string(64, '[') + std::string(64, ']');
    const std::string deep65 = std::string(65, '[') + std::string(65, ']');
    JsonValidator ok;
    std::uint64_t end = 0;
    EXPECT_TRUE(ok.Scan(deep64, end));
    EXPECT_EQ(end, deep64.size());
    JsonValidator refused;
    EXPECT_FALSE(refused.Scan(deep65, end));
    // Prose after the refused brackets does not rescue the text: it is not taken as plain text
    // either.
    EXPECT_EQ(Classify(deep65 + "  " + kProse).kind, TextKind::kNone);
}

TEST(TextClassifHelpers, CsvRootAndTitle) {
    EXPECT_EQ(DetectCsvDelimiter("a;b;c\nd;e;f\ng;h;i\n"), ';');
    // With one delimiter a line it takes more lines than with two: three lines are enough above,
    // five are used here.
    EXPECT_EQ(DetectCsvDelimiter("a|b\nc|d\ne|f\ng|h\ni|j\n"), '|');
    EXPECT_EQ(DetectCsvDelimiter("a,b\n\nc,d\ne,f\n"), 0);  // an empty line ends the walk
    EXPECT_EQ(DetectCsvDelimiter(std::string(1100, 'a') + ",b\nc,d\ne,f\n"), 0);
    // The declaration, comment and doctype are passed over, and the name comes back in lower case.
    EXPECT_EQ(FindRootElementName("<?xml version='1.0'?><!-- x --><!DOCTYPE y><Root a='1'>", 0), "root");
    EXPECT_EQ(FindRootElementName("<?xml never closed", 0), "");
    std::string prolog;
    // The search for the root gives up after a bounded number of prolog items, so 64 instructions
    // hide the element behind them.
    for (int i = 0; i < 64; ++i) prolog += "<?p?>";
    EXPECT_EQ(FindRootElementName(prolog + "<svg>", 0), "");
    // The tag matches in any case, and with false the byte 0xE9 is read as a single-byte
    // character, not as malformed UTF-8.
    EXPECT_EQ(FindHtmlTitle("<TITLE>Caf\xE9</TITLE>", false), L"Caf\u00E9");
    EXPECT_EQ(FindHtmlTitle("<title>", true), L"");
}

}  // namespace
}  // namespace velmora::engine::formats
