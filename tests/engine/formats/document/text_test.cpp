// Text modules: files written by Python's json, csv and xml writers, xmllint and iconv end where
// the Part's rules say, whichever module is asked; handmade texts cover the parser's edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/carve/format_registry.h"
#include "support/fixtures.h"
#include "support/byte_build.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace text_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;
using namespace std::string_literals;

const char* const kTextModules[] = {"txt", "csv", "json", "xml", "html"};

// Zeros up to the next 4 KiB boundary and one more block, as a file's slack in a carve image.
Bytes ZeroSlack(const Bytes& file) { return Cat(file, Bytes(4096 - file.size() % 4096 + 4096, 0)); }

// The module names whose header check accepts the bytes.
std::vector<std::string> Claimants(const Bytes& bytes) {
    std::vector<std::string> names;
    for (const auto* m : engine::carve::FormatModules()) {
        engine::carve::HeaderMatch match;
        const std::uint64_t window = std::min<std::uint64_t>(bytes.size(), m->Descriptor().headerWindow);
        if (m->CheckHeader(bytes.data(), window, match)) names.push_back(m->Descriptor().name);
    }
    return names;
}

TEST(TextFormatDescriptor, Rows) {
    struct Row {
        const char* name;
        std::vector<std::string> extensions;
        std::uint64_t maxSize;
    };
    const Row rows[] = {
        {"txt", {"txt", "sh", "py", "pl", "rb", "php"}, 64ull << 20},
        {"csv", {"csv", "tsv"}, 64ull << 20},
        {"json", {"json"}, 64ull << 20},
        {"xml", {"xml", "svg", "xhtml", "plist", "kml", "gpx", "rss"}, 16ull << 20},
        {"html", {"html", "htm"}, 16ull << 20},
    };
    for (const Row& r : rows) {
        const auto* m = ModuleNamed(r.name);
        ASSERT_NE(m, nullptr) << r.name;
        const auto& d = m->Descriptor();
        EXPECT_EQ(d.key, "formats."s + r.name);
        EXPECT_EQ(d.category, engine::carve::FormatCategory::document);
        EXPECT_EQ(d.extensions, r.extensions) << r.name;
        EXPECT_TRUE(d.signatures.empty()) << r.name;
        EXPECT_TRUE(d.scanWithoutSignature) << r.name;
        EXPECT_EQ(d.headerWindow, 2048u);
        EXPECT_EQ(d.minSize, 32u);
        EXPECT_EQ(d.maxSize, r.maxSize) << r.name;
    }
}

struct Sample {
    const char* file;
    const char* module;
    const char* extension;
    const wchar_t* name;
    int score;
    bool randomTail;  // structured: ends exactly before random bytes too
};
const Sample kSamples[] = {
    {"data.json", "json", "", L"", 30, true},
    {"lines.json", "json", "", L"", 30, true},
    {"table.csv", "csv", "", L"", 25, false},
    {"table.tsv", "csv", "tsv", L"", 25, false},
    {"doc.xml", "xml", "", L"", 35, true},
    {"drawing.svg", "xml", "svg", L"", 35, true},
    {"page.html", "html", "", L"Recovery Notes & Caf\u00E9 Menu", 35, true},
    {"notes.txt", "txt", "", L"", 20, false},
    {"script.py", "txt", "py", L"", 20, false},
    {"utf16le.txt", "txt", "", L"", 20, false},
    {"utf16be.txt", "txt", "", L"", 20, false},
};

Bytes TextFixture(const char* file) {
    return ReadFixture(std::wstring(L"doc/text/") + std::wstring(file, file + std::strlen(file)));
}

TEST(TextFormatSamples, ClaimedByOneModuleAndEndExactly) {
    for (const Sample& s : kSamples) {
        const Bytes file = TextFixture(s.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("text fixtures missing (tests/fixtures/gen/doc_text.py)");
        // A drawing is also the SVG module's, which the engine prefers for its signature.
        std::vector<std::string> claimants = {s.module};
        if (std::string_view(s.file).ends_with(".svg")) claimants.insert(claimants.begin(), "svg");
        EXPECT_EQ(Claimants(ZeroSlack(file)), claimants) << s.file;
        const auto& module = *ModuleNamed(s.module);
        std::vector<Bytes> inputs = {ZeroSlack(file)};
        if (s.randomTail) {
            for (const std::uint32_t seed : {1u, 2u, 3u}) inputs.push_back(Cat(file, Random(4096, seed)));
        }
        for (const Bytes& bytes : inputs) {
            const SplitAnswer out = FeedSplit(module, bytes, bytes.size());
            EXPECT_TRUE(out.header) << s.file;
            EXPECT_EQ(out.match.score, s.score) << s.file;
            EXPECT_EQ(out.result, kComplete) << s.file;
            EXPECT_EQ(out.length, file.size()) << s.file;
            EXPECT_EQ(out.match.extension, s.extension) << s.file;
            EXPECT_EQ(out.match.name, s.name) << s.file;
            EXPECT_EQ(out.endConfidence, engine::carve::EndConfidence::kExact) << s.file;
            EXPECT_EQ(SplitMismatch(module, bytes), "") << s.file;
        }
    }
}

TEST(TextFormatSamples, CutCopies) {
    // Structured texts cut before their outer structure closed end at the cut, unverified; plain
    // texts simply end there.
    for (const Sample& s : kSamples) {
        const Bytes file = TextFixture(s.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("text fixtures missing (tests/fixtures/gen/doc_text.py)");
        const std::size_t cut = file.size() / 2 & ~std::size_t{1};
        const Bytes bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        const SplitAnswer out = FeedSplit(*ModuleNamed(s.module), bytes, 7);
        EXPECT_EQ(out.result, 0) << s.file;
        EXPECT_EQ(out.length, cut) << s.file;
        const bool structured = std::strcmp(s.module, "json") == 0 || std::strcmp(s.module, "xml") == 0 ||
                                std::strcmp(s.module, "html") == 0;
        EXPECT_EQ(out.endConfidence, structured ? engine::carve::EndConfidence::kUnverified
                                                : engine::carve::EndConfidence::kExact)
            << s.file;
        // Cut and followed by zeros: the text stops at the first NUL.
        const SplitAnswer zeros = FeedSplit(*ModuleNamed(s.module), Cat(bytes, Bytes(600, 0)), 64);
        EXPECT_EQ(zeros.result, kComplete) << s.file;
        EXPECT_EQ(zeros.length, cut) << s.file;
    }
}

TEST(TextFormatSamples, NoClaimOnRandomData) {
    const Bytes noise = Random(1 << 20, 77);
    for (std::size_t at = 0; at + 2048 <= noise.size(); at += 509) {
        const Bytes window(noise.begin() + static_cast<std::ptrdiff_t>(at),
                           noise.begin() + static_cast<std::ptrdiff_t>(at + 2048));
        ASSERT_EQ(Claimants(window), std::vector<std::string>{}) << at;
    }
}

SplitAnswer Text(const char* module, const std::string& bytes, std::uint64_t step = 0) {
    const Bytes b = B(bytes);
    return FeedSplit(*ModuleNamed(module), b, step == 0 ? b.size() : step);
}

const std::string kProse =
    "The quick brown fox jumps over the lazy dog near the river bank.\nSecond line of ordinary prose text.\n";

TEST(TextFormatParser, EdgeCases) {
    const std::string json = "{\"a\": [1, 2, {\"b\": \"x}\\\"]\"}], \"c\": null}";
    const std::string svg = "<?xml version=\"1.0\"?>\n<!-- a > b -->\n<svg width=\"10\" a='/>'/>";
    const std::string doctype =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE note [ <!ENTITY x \"y\"> ]>\n<note><to>A</to><b/><![CDATA[ </note> ]]></note>";
    // Latin-1 words parted by tabs: malformed UTF-8 enough to fail the other tests, but spaced as
    // text (tabs count as spaces, also amid plain ASCII).
    std::string latin1;
    for (int i = 0; i < 30; ++i) latin1 += "\xE9t\t\xE0u\t";
    struct Case {
        const char* what;
        const char* module;
        std::string bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"a last line of a single-byte code page, words parted by tabs", "txt",
         "plain first line\n" + latin1 + "\x01", kComplete, 17 + latin1.size()},
        {"first line, then 0xFF on the next line, then 0x01", "txt",
         "12345678\nab\xFF" "cd\x01" + kProse, kComplete, 9},
        // A NUL is no proof that the bytes before it were text: noise may have run into it.
        {"the same with a NUL", "txt", "12345678\nab\xFF" "cd\0"s + kProse, kComplete, 9},
        {"Ctrl-Z ends the text and belongs to it", "txt", kProse + "\x1A" + kProse, kComplete, kProse.size() + 1},
        {"stop character at the first byte", "txt", "\x01" + kProse, kReject, 0},
        {"two JSON objects with CR LF", "json", json + "\r\n" + json + " x", kComplete, 2 * json.size() + 2},
        {"object, space, letter", "json", json + " x" + json, kComplete, json.size()},
        {"line break after JSON belongs to it", "json", json + "\r\nx", kComplete, json.size() + 2},
        // A further value that never closes was the next file, not more of this one.
        {"object, then a bracket and binary", "json", json + "\n{\x89PNG\x01", kComplete, json.size() + 1},
        {"object, then a bracket and a bad line", "json", json + "[\"a\xFF\", \n\"b\x01", kComplete, json.size()},
        {"object, then an unclosed one up to the end", "json", json + "\n[1, 2, \x1A", kComplete, json.size() + 1},
        {"self-closing XML root", "xml", svg + "\n<next/>", kComplete, svg.size() + 1},
        {"internal subset, CDATA, end tag", "xml", doctype + "\r\n\r\nx", kComplete, doctype.size() + 2},
        {"HTML end tag in any case", "html", "<HTML><body>" + kProse + "</hTmL>\r\nmore", kComplete,
         12 + kProse.size() + 7 + 2},
        {"HTML end tag, then text", "html", "<html>" + kProse + "</html>x\x01", kComplete, 6 + kProse.size() + 7},
        // A script's string that writes a page holds an end tag: the page ends at its own.
        {"HTML end tag in a script", "html",
         "<html><body><script>var t = '</body></html>';</script>" + kProse + "</body></html>\n\0"s, kComplete,
         54 + kProse.size() + 15},
    };
    for (const Case& c : cases) {
        for (const std::uint64_t step : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}}) {
            const SplitAnswer out = Text(c.module, c.bytes, step);
            EXPECT_EQ(out.result, c.result) << c.what << " step " << step;
            EXPECT_EQ(out.length, c.length) << c.what << " step " << step;
        }
    }
}

// Where a text's first byte that the classifier would not take as text lies in `tail`: a stop
// character, or the lead of a malformed UTF-8 sequence.
std::size_t FirstRejected(const Bytes& tail) {
    for (std::size_t i = 0; i < tail.size();) {
        const std::uint8_t b = tail[i];
        if (b < 0x80) {
            if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != 0x1A && b != 0x1B) || b == 0x7F) return i;
            ++i;
            continue;
        }
        const std::size_t need = b >= 0xC2 && b <= 0xDF   ? 1
                                 : b >= 0xE0 && b <= 0xEF ? 2
                                 : b >= 0xF0 && b <= 0xF4 ? 3
                                                          : 0;
        if (need == 0 || i + need >= tail.size()) return i;
        for (std::size_t k = 1; k <= need; ++k) {
            if (tail[i + k] < 0x80 || tail[i + k] > 0xBF) return i;
        }
        i += need + 1;
    }
    return tail.size();
}

// The same for a UTF-16 little-endian text of ASCII lines: a control unit, a broken surrogate, a
// non-character or a unit of a script beyond U+0800.
std::size_t FirstRejected16(const Bytes& tail) {
    for (std::size_t i = 0; i + 1 < tail.size(); i += 2) {
        const std::uint32_t u = tail[i] | tail[i + 1] << 8;
        if (u >= 0x800 || (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != 0x1A && u != 0x1B) || u == 0x7F) {
            return i;
        }
    }
    return tail.size() & ~std::size_t{1};
}

std::string Utf16Le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (const char ch : ascii) out += std::string{ch, '\0'};
    return out;
}

// Numbered lines of prose cut to exactly `size` bytes; the last byte a line feed when
// `finalLineFeed`.
std::string Lines(std::size_t size, bool finalLineFeed, const std::string& words = "words of a recovered note") {
    std::string text;
    for (int n = 1; text.size() < size; ++n) text += "Line " + std::to_string(n) + ": " + words + " and kept.\n";
    text.resize(size);
    text.back() = finalLineFeed ? '\n' : '.';
    return text;
}

// A text followed by other bytes (noise, or the next cluster of another file) ends where the text
// ends: never with a byte of the tail that the classifier would reject as text, and never marked
// exact unless it ends exactly there.
TEST(TextFormatParser, TextFollowedByOtherBytesEndsWhereTheTextEnds) {
    struct Text {
        const char* what;
        const char* module;
        std::string text;
        bool utf8;  // well-formed UTF-8 throughout
        bool utf16 = false;
    };
    std::string csv = "id,name,size\n";
    for (int n = 0; csv.size() < 3000; ++n) {
        csv += std::to_string(n) + ",file" + std::to_string(n) + ".dat," + std::to_string(n * 37) + "\n";
    }
    const Text texts[] = {
        {"6,047 bytes of lines", "txt", Lines(6047, true), true},
        {"lines without a final line feed", "txt", Lines(6046, false), true},
        {"UTF-8 lines", "txt", Lines(4000, true, "caf\xC3\xA9 \xE2\x80\x94 \xE4\xB8\xAD\xE6\x96\x87 notes"), true},
        {"a PDF's last piece", "txt",
         Lines(2000, true, "0000012345 00000 n") + "trailer\n<< /Size 9 /Root 1 0 R >>\nstartxref\n4711\n%%EOF\n",
         true},
        {"CSV rows", "csv", csv, true},
        {"Latin-1 lines", "txt", Lines(3000, true, "caf\xE9 cr\xE8" "me br\xFB" "l\xE9" "e"), false},
        {"UTF-16 lines", "txt", Utf16Le(Lines(3000, true)), false, true},
        {"UTF-16 lines without a final line feed", "txt", Utf16Le(Lines(3000, false)), false, true},
    };
    for (const Text& t : texts) {
        const auto& module = *ModuleNamed(t.module);
        ASSERT_EQ(Claimants(ZeroSlack(B(t.text))), std::vector<std::string>{t.module}) << t.what;
        const SplitAnswer zeros = FeedSplit(module, ZeroSlack(B(t.text)), 4096);
        EXPECT_EQ(zeros.length, t.text.size()) << t.what;
        EXPECT_EQ(zeros.endConfidence, engine::carve::EndConfidence::kExact) << t.what;
        for (std::uint32_t seed = 1; seed <= 100; ++seed) {
            for (const Bytes& tail : {Cat(Random(13, seed), Bytes(3, 0)), Random(4096, seed + 1000)}) {
                const Bytes bytes = Cat(B(t.text), tail);
                const SplitAnswer out = FeedSplit(module, bytes, 4096);
                const std::string what = std::string(t.what) + ", tail seed " + std::to_string(seed) + " of " +
                                         std::to_string(tail.size()) + " bytes";
                ASSERT_EQ(out.result, kComplete) << what;
                if (seed <= 3) {
                    EXPECT_EQ(SplitMismatch(module, bytes), "") << what;
                }
                // A Ctrl-Z right after a text is its end mark, and belongs to it.
                const bool ctrlZ = tail[0] == 0x1A && (!t.utf16 || tail[1] == 0);
                const std::size_t own = ctrlZ ? (t.utf16 ? 2 : 1) : 0;
                if (out.endConfidence == engine::carve::EndConfidence::kExact) {
                    EXPECT_EQ(out.length, t.text.size() + own) << what;
                }
                if (t.utf8) {
                    EXPECT_LE(out.length, t.text.size() + FirstRejected(tail)) << what;
                }
                if (t.utf16) {
                    EXPECT_LE(out.length, t.text.size() + FirstRejected16(tail)) << what;
                }
            }
        }
        // Text that ends with its line, and a byte that is no UTF-8 right after it: exact.
        if (t.utf8 && t.text.back() == '\n') {
            const SplitAnswer out = FeedSplit(module, Cat(B(t.text), B("\x93" "ab\x05")), 4096);
            EXPECT_EQ(out.length, t.text.size()) << t.what;
            EXPECT_EQ(out.endConfidence, engine::carve::EndConfidence::kExact) << t.what;
        }
    }
}

// A piece of a page (a template or include) that begins with comments: the markup after them
// makes it HTML, not XML, so it is not cut where its first element closes. No "</html>" closes it.
TEST(TextFormatParser, PagePieceAfterCommentsIsCarvedWholeAsHtml) {
    std::string page = "<!-- Theme adjustments -->\n\n<!-- Spacing, because the defaults are tight -->\n"
                       "<style type=\"text/css\">\n  /* Wider pages cut less code off. */\n"
                       "  div.document {width: 1008px;}\n  div.highlight pre {padding: 11px 14px;}\n</style>\n\n"
                       "<!-- Sponsor strip -->\n<script type=\"text/javascript\" src=\"//cdn.example.org/strip.js\"></script>\n"
                       "<div id=\"strip\">\n</div>\n<script>\nstrip.init('custom', {\n  target: '#strip',\n"
                       "  template: `\n<div class=\"sponsor\">Sponsored by ##company##</div>\n"
                       "  <a href=\"##link##\" class=\"flex\">\n    <style>\n    .sponsor { color: ##textColor##; }\n"
                       "    </style>\n    <img class=\"logo\" src=\"##logo##\">\n    <span>##title##</span>\n  </a>\n`\n"
                       "});\n</script>\n";
    while (page.size() < 2000) page += "<p class=\"aside\">" + kProse + "</p>\n";
    EXPECT_EQ(Claimants(ZeroSlack(B(page))), std::vector<std::string>{"html"});
    const SplitAnswer out = FeedSplit(*ModuleNamed("html"), ZeroSlack(B(page)), 512);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, page.size());
    EXPECT_EQ(out.endConfidence, engine::carve::EndConfidence::kUnverified);
}

// Blank lines after a document's outer structure, and the comments and processing instructions
// XML allows after its root, belong to the file (real files end so: "</schemalist>\n\n<!-- Generated
// data ends here -->\n\n"). Blanks beyond the line break after the end that other bytes than zeros
// follow may be the file's or not: its end is then approximate. Markup after the end is the
// file's only where it begins in the sector of the end: the next file begins on a sector boundary
// at the earliest.
TEST(TextFormatParser, MarkupKeepsWhatFollowsItsEndInItsSector) {
    const std::string xml = "<?xml version=\"1.0\"?>\n<schemalist>\n  <enum id=\"a\"><value nick=\"on\"/></enum>\n</schemalist>";
    const std::string json = "{\"name\": \"value\", \"list\": [1, 2, 3, 4]}";
    const std::string html = "<html><head><title>Notes</title></head><body>" + kProse + "</body></html>";
    // An XML document that ends on the last byte of its first sector, and the next file after it.
    std::string full = xml;
    while (full.size() < 510) full.insert(full.size() - 13, " ");
    full += "\r\n";
    const std::string zeros(600, '\0');
    struct Case {
        const char* what;
        const char* module;
        std::string file;
        std::string after;  // what the disk holds after the file
        std::uint8_t confidence = engine::carve::EndConfidence::kExact;
    };
    const Case cases[] = {
        {"xml, two line feeds", "xml", xml + "\n\n", zeros},
        {"xml, blank lines with spaces", "xml", xml + "\r\n\r\n  \n", zeros},
        {"xml, a blank line and a space", "xml", xml + "\r\n\r\n ", zeros},
        {"xml, blank lines, then noise", "xml", xml + "\r\n", "\r\n x" + zeros, engine::carve::EndConfidence::kApproximate},
        {"xml, a comment after its root", "xml", xml + "\n\n<!-- Generated data ends here -->\n\n", zeros},
        {"xml, a processing instruction after its root", "xml", xml + "\n<?post_root last stuff?>", zeros},
        {"xml, an element after its root is not the file's", "xml", xml + "\n", "<next/>" + zeros},
        {"xml, a comment that never closes is not the file's", "xml", xml + "\n", "<!-- cut" + std::string(1, '\x01')},
        {"xml ending on a sector boundary", "xml", full, "\n\n<?xml version=\"1.0\"?>\n<next/>\n" + zeros,
         engine::carve::EndConfidence::kApproximate},
        {"xml ending on a sector boundary, blank lines beyond it", "xml", full + "\r\n \r\n", zeros},
        {"json, blank lines", "json", json + "\n\n\n", zeros},
        {"html, blank lines", "html", html + "\r\n\r\n", zeros},
    };
    for (const Case& c : cases) {
        const Bytes bytes = B(c.file + c.after);
        const SplitAnswer out = FeedSplit(*ModuleNamed(c.module), bytes, bytes.size());
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.file.size()) << c.what;
        EXPECT_EQ(out.endConfidence, c.confidence) << c.what;
        EXPECT_EQ(SplitMismatch(*ModuleNamed(c.module), bytes), "") << c.what;
    }
}

TEST(TextFormatParser, Utf16LengthsAreEven) {
    std::string le = "\xFF\xFE"s;
    for (const char ch : kProse) le += std::string{ch, '\0'};
    // Ends at the first NUL unit.
    const SplitAnswer stop = Text("txt", le + "\0\0x\0"s, 1);
    EXPECT_EQ(stop.result, kComplete);
    EXPECT_EQ(stop.length, le.size());
    // Unterminated, with an odd byte left over: Finish keeps whole units.
    const SplitAnswer open = Text("txt", le + "y", 5);
    EXPECT_EQ(open.result, 0);
    EXPECT_EQ(open.length, le.size());
    // A lone low surrogate ends the text before it.
    const SplitAnswer lone = Text("txt", le + "\x00\xDC"s, 2);
    EXPECT_EQ(lone.length, le.size());
}

TEST(TextFormatParser, UnclosedStructureIsUnverified) {
    struct Case {
        const char* module;
        std::string bytes;
    };
    const Case cases[] = {
        {"json", "{\"key\": [1, 2, 3], \"more\": \"value\"" + std::string(1, '\x01')},
        {"xml", "<?xml version=\"1.0\"?>\n<root><a>text</a>" + std::string(1, '\0')},
        {"html", "<html><head><title>T</title></head><body>" + kProse + "\x1A"},
    };
    for (const Case& c : cases) {
        const SplitAnswer stopped = Text(c.module, c.bytes);
        EXPECT_EQ(stopped.result, kComplete) << c.module;
        EXPECT_EQ(stopped.endConfidence, engine::carve::EndConfidence::kUnverified) << c.module;
        const SplitAnswer finished = Text(c.module, c.bytes.substr(0, c.bytes.size() - 1));
        EXPECT_EQ(finished.result, 0) << c.module;
        EXPECT_EQ(finished.endConfidence, engine::carve::EndConfidence::kUnverified) << c.module;
    }
    // Closed structures stay exact.
    EXPECT_EQ(Text("json", "{\"key\": [1, 2, 3]}\n\x01").endConfidence, engine::carve::EndConfidence::kExact);
}

TEST(TextFormatHeader, Rules) {
    const std::string prose32 = "Plain words, and some more text.";  // 32 bytes
    ASSERT_EQ(prose32.size(), 32u);
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> claimants;
    };
    const Case cases[] = {
        {"31 bytes", prose32.substr(1), {}},
        {"32 bytes", prose32, {"txt"}},
        {"300 spaces, then text", std::string(300, ' ') + kProse, {}},
        {"255 spaces, then text", std::string(255, ' ') + kProse, {"txt"}},
        {"first line without delimiter (csv quick test)", std::string(1100, 'a') + "\n" + "a,b\nc,d\ne,f\n", {}},
        {"control character first", "\x02" + kProse, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Claimants(B(c.bytes)), c.claimants) << c.what;
}

TEST(TextFormatHeader, RaggedEnds) {
    // Text that stops inside a block of other data is kept for txt only when long enough and
    // broken into lines; structured texts when their structure closed there.
    const Bytes noise = Random(600, 4);
    const std::string shortText = "A short note without much else in it, really.";
    std::string noisy = shortText;
    noisy += '\x01';
    const Bytes ragged = Cat(B(noisy), noise);
    EXPECT_EQ(Claimants(ragged), std::vector<std::string>{});
    const Bytes padded = Cat(Cat(B(shortText), Bytes(512 - shortText.size(), 0)), noise);
    EXPECT_EQ(Claimants(padded), std::vector<std::string>{"txt"});
    std::string longer;
    while (longer.size() < 300) longer += kProse;
    EXPECT_EQ(Claimants(Cat(B(longer + "\x01"), noise)), std::vector<std::string>{"txt"});
    const std::string json = "{\"name\": \"value\", \"list\": [1, 2, 3, 4]}";
    EXPECT_EQ(Claimants(Cat(B(json + "\x01"), noise)), std::vector<std::string>{"json"});
}

}  // namespace
}  // namespace velmora::test
