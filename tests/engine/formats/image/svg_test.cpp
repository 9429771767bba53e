// SVG module: the header check finds an svg root after the prolog; the tokenizer follows the
// markup to the end of the root element (empty elements open nothing) and names the file from the
// root's title.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "engine/carve/segment.h"
#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace svg_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Svg() { return *ModuleNamed("svg"); }

// The text has no leading space, so each use supplies its own after the tag name. In the header
// cases its presence lifts the score from 40 to 45.
const std::string kNs = "xmlns=\"http://www.w3.org/2000/svg\"";

// UTF-16 with a byte-order mark of an ASCII text.
Bytes Utf16(const std::string& text, bool bigEndian) {
    Bytes b = bigEndian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
    // Each char becomes one 16-bit unit with a zero high byte: '<' gives 3C 00 in little-endian
    // and 00 3C in big-endian. A multi-byte UTF-8 character would fall apart into several units,
    // so the text must be ASCII.
    for (const char c : text) {
        if (bigEndian) b.push_back(0);
        b.push_back(static_cast<std::uint8_t>(c));
        if (!bigEndian) b.push_back(0);
    }
    return b;
}

TEST(SvgHeader, RootAfterTheProlog) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
        std::uint8_t score;
    };
    // The doctype case hides a '>' in a quoted entity value, and the comment before it holds "--"
    // without a '>', so a search for the first '>' or the first "--" would leave the prolog too
    // early. The prefixed root scores 45 because its prefix is bound to the SVG namespace. In the
    // rejected rows the score of 0 is only a filler.
    const std::vector<Case> cases = {
        {"root with the namespace", B("<svg " + kNs + " width=\"4\"></svg>"), true, 45},
        {"root without it", B("<svg width=\"4\" height=\"4\"></svg>"), true, 40},
        {"declaration, comment, doctype", B("<?xml version=\"1.0\"?>\n<!-- a -- b -->\n<!DOCTYPE svg [ <!ENTITY x \">\"> ]>\n<svg " + kNs + "/>"), true, 45},
        {"prefixed root", B("<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"></svg:svg>"), true, 45},
        {"root named mysvg", B("<mysvg " + kNs + "></mysvg>"), false, 0},
        {"first element html", B("<?xml version=\"1.0\"?><html><svg " + kNs + "/></html>"), false, 0},
        {"comment without its end", B("<!-- never closed <svg>"), false, 0},
        {"text before the root", B("hello <svg></svg>"), false, 0},
        {"a control character ends the text", B(std::string("<svg") + '\x01' + " " + kNs + ">"), false, 0},
        {"UTF-8 mark", Cat(Bytes{0xEF, 0xBB, 0xBF}, B("<svg " + kNs + "/>")), true, 45},
        {"UTF-16 LE", Utf16("<?xml version=\"1.0\"?><svg " + kNs + "/>", false), true, 45},
        {"UTF-16 BE", Utf16("<svg width=\"1\"/>", true), true, 40},
    };
    for (const Case& c : cases) {
        // A fresh match for each case keeps a score set by an earlier one from passing the check
        // below.
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Svg().CheckHeader(c.bytes.data(), c.bytes.size(), match), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

TEST(SvgParser, EndOfTheRootElement) {
    struct Case {
        const char* what;
        std::string text;
        std::string after;  // bytes behind the file
        std::uint8_t result;
        std::uint64_t length;  // 0: the text's size
    };
    // The depth runs 1 at svg, 2 at g, 1 at </g> and 0 at </svg>. If the two paths opened levels
    // it would still be 2 at the end, and the root would never close. One path has a space before
    // its "/>" and the other has none.
    const std::string body = "<svg " + kNs + "><g><path d=\"M0 0\"/><path d='M1 1' /></g></svg>";
    // One line break after the root belongs to the file: CR LF adds two bytes, a lone LF or CR
    // one, and a second LF is left out. Bytes behind that are not judged, so even a stray </g>
    // there does no harm. In the CDATA case neither the '>' nor the "]] " ends the section, only
    // "]]>" does.
    const std::vector<Case> cases = {
        {"empty elements open nothing", body, "<next", kComplete, 0},
        {"CR LF after the root", body + "\r\n", "<x", kComplete, 0},
        {"LF alone", body + "\n", "\n", kComplete, 0},
        {"NUL after the root", body, std::string(8, '\0'), kComplete, 0},
        {"CR then NUL", body + "\r", std::string(8, '\0'), kComplete, 0},
        {"empty root", "<svg " + kNs + "/>", "garbage", kComplete, 0},
        {"slash inside an attribute value", "<svg " + kNs + "><a href=\"x/\">t</a></svg>", "<x", kComplete, 0},
        {"comment with two hyphens inside", "<svg " + kNs + "><!-- a -- b --></svg>", " ", kComplete, 0},
        {"CDATA", "<svg " + kNs + "><style><![CDATA[ a > b ]] ]]></style></svg>", " ", kComplete, 0},
        {"declaration after one hyphen", "<svg " + kNs + "><!-x></svg>", "", kReject, 0},
        {"an end tag after the root", "<svg " + kNs + "></svg>", "</g>", kComplete, 0},
        {"< inside a tag", "<svg " + kNs + "><g <></g></svg>", "", kReject, 0},
        {"control character inside", "<svg " + kNs + ">\x02</svg>", "", kReject, 0},
        {"a character that cannot start a tag", "<svg " + kNs + "><1/></svg>", "", kReject, 0},
        {"root not svg", "<html></html>", "", kReject, 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes = B(c.text + c.after);
        const SplitAnswer a = FeedSplit(Svg(), bytes, bytes.size());
        EXPECT_EQ(a.result, c.result) << c.what;
        if (c.result == kComplete) {
            EXPECT_EQ(a.length, c.length == 0 ? c.text.size() : c.length) << c.what;
        }
        // This stands outside the kComplete branch because rejected inputs too must give the same
        // answer however they are split.
        EXPECT_EQ(SplitMismatch(Svg(), bytes), "") << c.what;
    }
}

TEST(SvgParser, CutInsideTheRootKeepsNothing) {
    const Bytes bytes = B("<svg " + kNs + "><g><path d=\"M0 0\"/>");
    const SplitAnswer a = FeedSplit(Svg(), bytes, bytes.size());
    // Here svg and g are still open when the data runs out, so there is no verdict and no length
    // to keep.
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.length, 0u);
    // The root's end was seen but nothing after it: Finish keeps the root.
    const Bytes ended = B("<svg " + kNs + "></svg>\r");
    // The final CR could still be followed by an LF that belongs to the file, so the parser cannot
    // answer kComplete yet. The length then counts the CR as well.
    const SplitAnswer b = FeedSplit(Svg(), ended, ended.size());
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.length, ended.size());
}

TEST(SvgParser, DepthLimit) {
    std::string deep = "<svg>";
    // With the root this makes 4097 open elements. Without a limit the unclosed text would only
    // look like a file cut short and give result 0, as in the test above, not kReject.
    for (int i = 0; i < 4096; ++i) deep += "<g>";
    const Bytes bytes = B(deep);
    EXPECT_EQ(FeedSplit(Svg(), bytes, bytes.size()).result, kReject);
}

TEST(SvgNames, RootTitle) {
    struct Case {
        const char* what;
        Bytes bytes;
        const wchar_t* name;
    };
    // The first title shows both steps of the clean-up: "&amp;" becomes '&', and the line break
    // with its two spaces shrinks to one space. A title inside g describes only that group, so the
    // name stays empty.
    const std::vector<Case> cases = {
        {"root title with an entity", B("<svg " + kNs + "><title>Fish &amp; chips\n  map</title><g/></svg>"),
         L"Fish & chips map"},
        {"nested title", B("<svg " + kNs + "><g><title>Inner</title></g></svg>"), L""},
        {"UTF-16 title", Utf16("<svg " + kNs + "><title>Plan</title></svg>", false), L"Plan"},
        {"UTF-8 title", B("<svg><title>Caf\xC3\xA9</title></svg>"), L"Caf\u00E9"},
    };
    for (const Case& c : cases) {
        // The four zero bytes give the parser something behind the root, so it can complete at
        // once. They must not be counted: the expected length is that of the case's own bytes,
        // including the byte-order mark in the UTF-16 case.
        const Bytes bytes = Cat(c.bytes, Bytes(4, 0));
        const ParseOutcome out = ParseWhole(Svg(), bytes, 0);
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.bytes.size()) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
    }
}

TEST(SvgParser, NestedHeadersEndTheFile) {
    // The input stops with svg and g open, so the parser is asked in the middle of a file and must
    // still refuse a nested header.
    const Bytes bytes = B("<svg><g>");
    const ParseOutcome out = ParseWhole(Svg(), bytes, 0);
    EXPECT_FALSE(out.parser->AcceptsNestedHeader(engine::carve::detail::ScanHit{}));
}

class SvgSamples : public testing::TestWithParam<const char*> {};

TEST_P(SvgSamples, EndsAfterTheRoot) {
    const std::string name = GetParam();
    const Bytes file = PictureSample(name);
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    const ParseOutcome out = ExpectExactEnd(Svg(), file, name);
    EXPECT_EQ(out.match.score, 45);

    // The first half lacks the root's end tag, so nothing may be kept.
    const ParseOutcome cut = ParseWhole(Svg(), Bytes(file.begin(), file.begin() + file.size() / 2), 0);
    EXPECT_EQ(cut.length, 0u);
    Bytes damaged = file;
    const std::string text(file.begin(), file.end());
    const bool utf16 = name == "svg_utf16.svg";
    // The explicit length of 8 is needed because the literal holds NUL bytes; without it the
    // string would end after '<' and match almost anywhere.
    const std::size_t root = utf16 ? text.find(std::string("<\0s\0v\0g\0", 8)) : text.find("<svg");
    ASSERT_NE(root, std::string::npos);
    // This turns "<svg" into "<xvg". In UTF-16 LE the '<' takes two bytes, so the 's' lies at root
    // + 2 instead of root + 1.
    damaged[root + (utf16 ? 2 : 1)] = 'x';
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Svg().CheckHeader(damaged.data(), std::min<std::size_t>(damaged.size(), 8192), match));
}

INSTANTIATE_TEST_SUITE_P(Tools, SvgSamples,
                         testing::Values("svg_potrace.svg", "svg_dot.svg", "svg_cairo.svg", "svg_utf16.svg"));

TEST(SvgNames, TitleAddedToAToolFile) {
    const Bytes file = PictureSample("svg_potrace.svg");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    std::string text(file.begin(), file.end());
    // The first '>' behind "<svg" is taken as the end of the start tag, which holds as long as no
    // attribute value contains one. The title inserted there becomes a direct child of the root,
    // the only place a name is read from.
    const std::size_t rootEnd = text.find('>', text.find("<svg")) + 1;
    text.insert(rootEnd, "\n<title>Salt &amp; pepper</title>");
    const ParseOutcome out = ParseWhole(Svg(), Cat(B(text), Random(100, 3)), 0);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, text.size());
    EXPECT_EQ(out.match.name, L"Salt & pepper");
}

}  // namespace
}  // namespace velmora::test
