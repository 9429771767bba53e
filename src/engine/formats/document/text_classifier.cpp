/*
 * Decides whether a block of bytes is text and which kind, working on one window from its start.
 * The bytes are first decoded into a projection with one byte per character, and the statistics,
 * markup, JSON and CSV tests then run on that projection. Titles are the exception: they are cut
 * from the original bytes, since the projection drops what a non-ASCII character was. The tests
 * run from the most specific kind to plain text, and the first match wins, so their order is part
 * of the result. Offsets into the projection and into the source differ once a multi-byte
 * character occurs.
 */
#include "engine/formats/document/text_classifier.h"

#include <algorithm>
#include <vector>

#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats {
namespace {

// Stands in the projection for one whole non-ASCII character or one invalid byte. No ASCII
// character has this value, so the two cannot be confused.
constexpr std::uint8_t kNonAscii = 0x80;
constexpr std::size_t kLeadingBlanks = 256;
constexpr std::size_t kMarkupSearch = 1024;
constexpr std::size_t kCsvLineLimit = 1024;
constexpr std::size_t kCsvLines = 20;
constexpr std::size_t kPrologSkips = 64;
constexpr std::size_t kDistinctSample = 512;

bool IsBlank(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsTextLetter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsTextDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool IsHex(std::uint8_t c) { return IsTextDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII text characters; SUB ends the text after itself, anything else below 0x20 and DEL before.
enum class Ascii : std::uint8_t { kText, kSub, kStop };
// ESC counts as text beside tab and the line ends, so a text with terminal escape sequences is not
// cut at the first one.
Ascii ClassifyAscii(std::uint32_t c) {
    if (c == '\t' || c == '\n' || c == '\r' || c == 0x1B || (c >= 0x20 && c <= 0x7E)) return Ascii::kText;
    return c == 0x1A ? Ascii::kSub : Ascii::kStop;
}

// Only `s` is folded to lower case, so `prefix` must be passed in lower case or it cannot match.
// The test on `at` comes first because the unsigned subtraction after it would wrap.
bool StartsWithNoCase(std::string_view s, std::size_t at, std::string_view prefix) {
    if (at > s.size() || s.size() - at < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (Lower(s[at + k]) != prefix[k]) return false;
    }
    return true;
}

// `limit` bounds the end of a match, not its start: a needle that begins before the limit and runs
// past it is not found.
std::size_t FindNoCase(std::string_view s, std::string_view needle, std::size_t from, std::size_t limit) {
    for (std::size_t p = from; p + needle.size() <= limit && p + needle.size() <= s.size(); ++p) {
        if (StartsWithNoCase(s, p, needle)) return p;
    }
    return std::string_view::npos;
}

// What both decoders hand to the classifier. The projection is counted in characters, while
// `mbBytes` and `end` are counted in source bytes, and `end` includes the byte-order mark.
struct Decoded {
    std::string projection;
    std::uint64_t mbBytes = 0;
    std::uint64_t mbChars = 0;
    std::uint64_t wideChars = 0;
    std::uint64_t cjkPunct = 0;
    std::uint64_t invalid = 0;
    std::uint64_t end = 0;
    bool stopped = false;
    // The window cut a character in two, so the early end says nothing about the text itself.
    bool truncated = false;
    // The text ended at a NUL or just after a SUB, the two endings that zero padding may follow.
    bool onSubOrNul = false;
};

// Walks UTF-8 and tolerates bytes that do not fit it: each one counts as invalid and still yields
// one projected character, so text in an 8-bit code page survives decoding and is judged by its
// statistics later.
void DecodeSingleByte(const std::uint8_t* data, std::uint64_t mark, std::uint64_t window, Decoded& d) {
    std::uint64_t i = mark;
    while (i < window) {
        const std::uint8_t b = data[i];
        if (b < 0x80) {
            const Ascii a = ClassifyAscii(b);
            if (a == Ascii::kStop) {
                d.stopped = true;
                d.onSubOrNul = b == 0;
                d.end = i;
                return;
            }
            d.projection.push_back(static_cast<char>(b));
            ++i;
            if (a == Ascii::kSub) {
                d.stopped = true;
                d.onSubOrNul = true;
                d.end = i;
                return;
            }
            continue;
        }
        std::uint32_t need = 0;
        // Only the second byte has a narrower range. After E0 and F0 it excludes overlong forms,
        // after ED the surrogates, and after F4 values above U+10FFFF. Later bytes use 80 to BF.
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        // Bytes 80 to C1 and F5 to FF cannot lead a sequence; they leave `need` at 0 and count as
        // invalid.
        bool valid = need != 0;
        for (std::uint32_t k = 1; valid && k <= need; ++k) {
            // The sequence is valid so far but the window ends inside it. The text then ends
            // before its lead byte, so half a character is neither projected nor counted as
            // invalid.
            if (i + k >= window) {
                d.stopped = true;
                d.truncated = true;
                d.end = i;
                return;
            }
            const std::uint8_t c = data[i + k];
            valid = c >= (k == 1 ? low : 0x80) && c <= (k == 1 ? high : 0xBF);
        }
        d.projection.push_back(static_cast<char>(kNonAscii));
        if (!valid) {
            ++d.invalid;
            // Only the lead byte is skipped, so an ASCII character that broke the sequence is
            // still read as itself.
            ++i;
            continue;
        }
        d.mbBytes += need + 1;
        ++d.mbChars;
        if (need >= 2) ++d.wideChars;
        // The mask keeps the payload bits of the lead byte. E3 80 81 gives 3, then 0xC0, then
        // 0x3001, which is CJK punctuation. EF BC and EF BD lead the range U+FF00 to U+FF7F, the
        // fullwidth and halfwidth forms.
        std::uint32_t cp = b & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
        for (std::uint32_t k = 1; k <= need; ++k) cp = cp << 6 | (data[i + k] & 0x3F);
        if ((cp >= 0x3000 && cp <= 0x303F) || (b == 0xEF && (data[i + 1] == 0xBC || data[i + 1] == 0xBD))) ++d.cjkPunct;
        i += need + 1;
    }
    d.end = window;
}

// Unlike the single-byte decoder, this one has no tolerance: an unpaired surrogate, U+FFFE or
// U+FFFF ends the text before that unit. A surrogate pair becomes one projected character of four
// source bytes.
void DecodeUtf16(const std::uint8_t* data, std::uint64_t mark, std::uint64_t window, bool bigEndian, Decoded& d) {
    const auto unitAt = [&](std::uint64_t at) -> std::uint32_t {
        return bigEndian ? (data[at] << 8 | data[at + 1]) : (data[at + 1] << 8 | data[at]);
    };
    std::uint64_t i = mark;
    while (window - i >= 2) {
        const std::uint32_t u = unitAt(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate whose partner lies past the window is a cut, not an error.
            if (window - i < 4) {
                d.stopped = true;
                d.truncated = true;
                d.end = i;
                return;
            }
            const std::uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) break;
            d.projection.push_back(static_cast<char>(kNonAscii));
            d.mbBytes += 4;
            ++d.mbChars;
            ++d.wideChars;
            i += 4;
            continue;
        }
        if ((u >= 0xDC00 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF) break;
        if (u >= 0x80) {
            d.projection.push_back(static_cast<char>(kNonAscii));
            d.mbBytes += 2;
            ++d.mbChars;
            // The limits match UTF-8, where U+0800 is the first character of three bytes, so
            // `wideChars` means the same for both decoders.
            if (u >= 0x800) ++d.wideChars;
            if ((u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFF65)) ++d.cjkPunct;
            i += 2;
            continue;
        }
        const Ascii a = ClassifyAscii(u);
        if (a == Ascii::kStop) {
            d.stopped = true;
            d.onSubOrNul = u == 0;
            d.end = i;
            return;
        }
        d.projection.push_back(static_cast<char>(u));
        i += 2;
        if (a == Ascii::kSub) {
            d.stopped = true;
            d.onSubOrNul = true;
            d.end = i;
            return;
        }
    }
    d.stopped = d.stopped || window - i >= 2;
    d.end = i;
}

struct Statistics {
    std::uint64_t nonAscii = 0;
    std::uint64_t mixed = 0;
    std::uint64_t spaces = 0;
    std::uint64_t breaks = 0;
    std::uint64_t alnum = 0;
    std::uint64_t punct = 0;
};

// Non-ASCII characters count as alphanumeric, since the projection cannot tell letters from other
// signs. `mixed` counts the places where a non-ASCII character touches an ASCII letter or digit,
// which is common in random bytes and rare in real scripts.
Statistics Count(std::string_view p) {
    Statistics s;
    for (std::size_t k = 0; k < p.size(); ++k) {
        const auto c = static_cast<std::uint8_t>(p[k]);
        const bool alnum = IsTextLetter(c) || IsTextDigit(c);
        if (c == kNonAscii) ++s.nonAscii;
        if (c == ' ' || c == '\t') ++s.spaces;
        if (c == '\r' || c == '\n') ++s.breaks;
        if (alnum || c == kNonAscii) ++s.alnum;
        if (c >= 0x21 && c <= 0x7E && !alnum) ++s.punct;
        if (k + 1 < p.size()) {
            const auto n = static_cast<std::uint8_t>(p[k + 1]);
            const bool nAlnum = IsTextLetter(n) || IsTextDigit(n);
            if ((c == kNonAscii && nAlnum) || (alnum && n == kNonAscii)) ++s.mixed;
        }
    }
    return s;
}

// The names double as file extensions: the caller stores the matching root name as the extension.
bool IsSubtypeRoot(const std::string& name) {
    return name == "svg" || name == "plist" || name == "kml" || name == "gpx" || name == "rss";
}

// Elements that begin pieces of pages (templates, includes, saved fragments) and no XML
// vocabulary uses for its root. Markup that begins with one is such a piece: it has many
// top-level elements, and read as XML it would end where its first one closes.
bool IsHtmlElement(std::string_view name) {
    // The entries must be in lower case, the form FindRootElementName returns. Their order does
    // not matter, as the search is linear.
    static constexpr std::string_view kElements[] = {
        "a", "aside", "audio", "b", "base", "blockquote", "body", "br", "button", "canvas", "center", "dd", "div",
        "dl", "dt", "em", "fieldset", "figure", "font", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4",
        "h5", "h6", "head", "header", "hr", "i", "iframe", "img", "input", "label", "li", "link", "main", "meta",
        "nav", "noscript", "ol", "p", "pre", "script", "section", "select", "span", "strong", "style", "table",
        "tbody", "td", "template", "textarea", "th", "thead", "title", "tr", "ul", "video"};
    return std::find(std::begin(kElements), std::end(kElements), name) != std::end(kElements);
}

// Generic XML: a tag-like start, a closing form somewhere, and "<" mostly opening real markup.
bool LooksLikeXml(std::string_view s) {
    if (s.size() < 3) return false;
    const auto second = static_cast<std::uint8_t>(s[1]);
    if (!(IsTextLetter(second) || second == '_' || s.substr(0, 4) == "<!--")) return false;
    if (s.find("</") == std::string_view::npos && s.find("/>") == std::string_view::npos) return false;
    std::uint64_t opens = 0;
    std::uint64_t markup = 0;
    for (std::size_t k = 0; k + 1 < s.size(); ++k) {
        if (s[k] != '<') continue;
        ++opens;
        const auto n = static_cast<std::uint8_t>(s[k + 1]);
        if (IsTextLetter(n) || n == '!' || n == '/' || n == '?' || n == '_') ++markup;
    }
    // At least nine in ten "<" must open markup: with 10 of them, 9 pass (90 >= 90) and 8 do not.
    // This leaves room for a few stray comparison signs in scripts or text.
    return opens >= 2 && markup * 10 >= opens * 9;
}

// The index just past the comments (and the blanks between and after them) that begin the
// projection at `at`; `open` when one of them does not end inside the window.
std::size_t SkipLeadingComments(std::string_view p, std::size_t at, bool& open) {
    open = false;
    for (std::size_t skipped = 0; skipped < kPrologSkips && p.substr(at, 4) == "<!--"; ++skipped) {
        // The search starts after the four opening characters, so the dashes of "<!--" cannot
        // serve as the end of the same comment.
        const std::size_t close = p.find("-->", at + 4);
        if (close == std::string_view::npos) {
            open = true;
            return at;
        }
        at = close + 3;
        while (at < p.size() && IsBlank(static_cast<std::uint8_t>(p[at]))) ++at;
    }
    // Nothing but comments fills the window, which leaves the kind just as open as an unfinished
    // comment.
    if (at >= p.size()) open = true;
    return at;
}

std::string ShebangExtension(std::string_view p) {
    const std::size_t lf = p.find('\n');
    const std::string_view line = p.substr(0, std::min<std::size_t>(lf == std::string_view::npos ? p.size() : lf, 128));
    // The first word found wins, so "sh" has to stay last: it also occurs inside paths and other
    // words. "#!/bin/bash" reaches it and gives "sh".
    static constexpr std::pair<std::string_view, const char*> kScripts[] = {
        {"python", "py"}, {"perl", "pl"}, {"ruby", "rb"}, {"php", "php"}, {"sh", "sh"}};
    for (const auto& [word, extension] : kScripts) {
        if (line.find(word) != std::string_view::npos) return extension;
    }
    return {};
}

}  // namespace

// Runs in stages that depend on each other: byte-order mark, decoding, size and variety, character
// statistics, then the kinds. Some fields of `out` are filled before the later refusals, so they
// mean nothing when the result is kNone.
std::uint8_t ClassifyText(const std::uint8_t* data, std::uint64_t length, TextClassification& out) {
    if (data == nullptr) return TextKind::kNone;
    std::uint64_t mark = 0;
    std::uint8_t encoding = TextEncoding::kSingleByte;
    if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        mark = 3;
    } else if (length >= 4 && data[0] == 0xFF && data[1] == 0xFE && (data[2] != 0 || data[3] != 0)) {
        mark = 2;
        encoding = TextEncoding::kUtf16Le;
    } else if (length >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        mark = 2;
        encoding = TextEncoding::kUtf16Be;
    }
    const std::uint64_t window = std::min(length, kTextWindow);
    Decoded d;
    d.projection.reserve(window);
    if (encoding == TextEncoding::kSingleByte) {
        DecodeSingleByte(data, mark, window, d);
    } else {
        DecodeUtf16(data, mark, window, encoding == TextEncoding::kUtf16Be, d);
    }
    const std::uint64_t textLength = d.end - mark;
    const std::string& p = d.projection;
    // The two limits count different things. 32 bytes of UTF-16 without surrogate pairs are just
    // 16 characters, while text of three-byte UTF-8 characters needs 48 bytes.
    if (textLength < 32 || p.size() < 16) return TextKind::kNone;

    // An end on a 512-byte boundary, or one caused by the window cutting a character, is not
    // ragged. Otherwise the rest of the block must be zero: text ending at 700 needs zeros from
    // 700 to 1023, or up to the window if that is shorter.
    if (d.end < window && !d.truncated && d.end % 512 != 0) {
        bool padding = d.onSubOrNul;
        const std::uint64_t blockEnd = std::min<std::uint64_t>((d.end / 512 + 1) * 512, window);
        for (std::uint64_t k = d.end; padding && k < blockEnd; ++k) padding = data[k] == 0;
        out.raggedEnd = !padding;
    }
    out.end = d.end;
    out.length = textLength;

    // A set of 256 bits, one for each byte value: the top two bits choose the word and the low six
    // the bit. 'A' is 65, so it is bit 1 of word 1. Fewer than 8 different values in the first 512
    // bytes is taken as a fill pattern, not text.
    std::uint64_t seen[4] = {};
    int distinct = 0;
    for (std::uint64_t k = mark; k < d.end && k - mark < kDistinctSample && distinct < 8; ++k) {
        const std::uint64_t bit = std::uint64_t{1} << (data[k] & 63);
        std::uint64_t& word = seen[data[k] >> 6];
        distinct += (word & bit) == 0 ? 1 : 0;
        word |= bit;
    }
    if (distinct < 8) return TextKind::kNone;

    const Statistics s = Count(p);
    const std::uint64_t size = p.size();
    out.lineBreaks = s.breaks;
    const bool utf16 = encoding != TextEncoding::kSingleByte;
    // Marks text that is largely non-ASCII: half the characters in UTF-16, or a quarter of the
    // bytes in UTF-8. Such scripts may use no blanks, so the plain text test below waives its
    // minimum of blanks for them.
    const bool dense = utf16 ? d.mbChars * 2 >= size : d.invalid <= 2 && d.mbBytes * 4 >= textLength;
    // Above 30 percent non-ASCII the text must behave like a script: with 100 characters, 31
    // trigger this (300 < 310). Mostly two-byte alphabets need 4 percent blanks; otherwise one
    // blank, break or punctuation mark must come per 64 wide characters. Text without a valid
    // multi-byte character has zero wide characters and passes that second test.
    if (size * 3 < s.nonAscii * 10) {
        if (s.mixed * 5 > s.nonAscii) return TextKind::kNone;
        const bool script = d.wideChars * 2 < d.mbChars
                                ? (s.spaces + s.breaks) * 25 >= size
                                : d.wideChars <= (s.punct + s.breaks + s.spaces + d.cjkPunct) * 64;
        if (!script) return TextKind::kNone;
    }
    // Either the decoding went nearly without errors, or non-ASCII bytes are at most 15 percent,
    // or spaces make up 8 percent. A 1000-byte text in an 8-bit code page with 120 such bytes
    // passes by the second rule; with 200 it needs 80 spaces.
    const bool clean = utf16 || (d.invalid <= 2 && (d.invalid == 0 || d.mbChars > 0)) ||
                       (d.invalid + d.mbBytes) * 100 <= textLength * 15 || s.spaces * 100 >= textLength * 8;
    if (!clean) return TextKind::kNone;

    out.encoding = encoding;
    std::size_t i = 0;
    while (i < p.size() && i < kLeadingBlanks && IsBlank(static_cast<std::uint8_t>(p[i]))) ++i;
    if (i >= p.size()) return TextKind::kNone;
    const char c = p[i];
    // A view into the caller's bytes, without the mark and ending where the text ends. It stays
    // empty for UTF-16, which is why the title lookups below are skipped for that encoding.
    const std::string_view raw = utf16 ? std::string_view()
                                       : std::string_view(reinterpret_cast<const char*>(data + mark), textLength);
    const bool utf8 = d.invalid == 0;

    // Leading comments say nothing of the kind: the markup after them decides. A comment that runs
    // past the window leaves the kind open, and the text is taken as plain text, which keeps all
    // of it.
    bool commentOpen = false;
    if (c == '<') {
        const std::size_t after = SkipLeadingComments(p, i, commentOpen);
        if (!commentOpen) i = after;
    }
    if (c == '<' && !commentOpen) {
        const std::string_view markup = std::string_view(p).substr(i);
        // The blank after the name keeps "<?xml-stylesheet" and similar instructions from passing
        // as an XML declaration.
        if (StartsWithNoCase(markup, 0, "<?xml") && markup.size() > 5 && IsBlank(static_cast<std::uint8_t>(markup[5]))) {
            const std::string root = FindRootElementName(p, i);
            // XHTML stays XML and differs only in extension and title. This branch must come
            // before the HTML tests, which would claim it by its "<html" tag.
            if (root == "html") {
                out.extension = "xhtml";
                if (!utf16) out.title = FindHtmlTitle(raw, utf8);
            } else if (IsSubtypeRoot(root)) {
                out.extension = root;
            }
            return out.kind = TextKind::kXml;
        }
        const std::size_t head = std::min(markup.size(), kMarkupSearch);
        // A doctype or "<html" may come after other markup, so it is searched for; "<head" and
        // "<body" count only at the very start.
        if (FindNoCase(markup, "<!doctype html", 0, head) != std::string_view::npos ||
            FindNoCase(markup, "<html", 0, head) != std::string_view::npos || StartsWithNoCase(markup, 0, "<head") ||
            StartsWithNoCase(markup, 0, "<body")) {
            if (!utf16) out.title = FindHtmlTitle(raw, utf8);
            return out.kind = TextKind::kHtml;
        }
        if (LooksLikeXml(markup)) {
            const std::string root = FindRootElementName(p, i);
            if (IsHtmlElement(root)) {
                if (!utf16) out.title = FindHtmlTitle(raw, utf8);
                return out.kind = TextKind::kHtml;
            }
            if (IsSubtypeRoot(root)) out.extension = root;
            return out.kind = TextKind::kXml;
        }
    }
    if (c == '{' || c == '[') {
        JsonValidator json;
        std::uint64_t end = 0;
        // Scan also accepts text that runs out without an error, so a document longer than the
        // window passes. Commas are not counted as tokens: "[1]" has 3 and is refused, "[1,2]" has
        // 4 and passes. A refused text still goes on to the CSV and plain text tests.
        if (json.Scan(std::string_view(p).substr(i), end) && json.Tokens() >= 4) return out.kind = TextKind::kJson;
    }
    if (const std::uint8_t delimiter = DetectCsvDelimiter(std::string_view(p).substr(i)); delimiter != 0) {
        if (delimiter == '\t') out.extension = "tsv";
        return out.kind = TextKind::kCsv;
    }
    const std::uint64_t blanks = s.spaces + s.breaks;
    // Punctuation may be at most 30 percent, and alphanumerics at least 30 percent of the
    // non-blank characters. With blanks under 4 percent, punctuation is held to 10 percent: 1000
    // characters with 30 blanks may have 100 marks, with 40 blanks 300.
    const bool plain = (dense || (blanks > 0 && blanks * 100 >= size)) && s.punct * 10 <= size * 3 &&
                       (size - blanks) * 3 <= s.alnum * 10 && (blanks * 25 >= size || s.punct * 10 <= size);
    if (!plain) return TextKind::kNone;
    if (i == 0 && p.size() >= 2 && p[0] == '#' && p[1] == '!') out.extension = ShebangExtension(p);
    return out.kind = TextKind::kTxt;
}

bool JsonValidator::Push(char closer) {
    // Closers fill the array from its first slot: the 65th level is refused, never stored.
    if (depth_ >= kMaxDepth) return false;
    closers_[depth_++] = closer;
    return true;
}

bool JsonValidator::Pop(char closer) {
    if (depth_ == 0 || closers_[depth_ - 1] != closer) return false;
    --depth_;
    return true;
}

// The states are: 0 a value is due, 1 just after '[', 2 just after '{', 3 a key is due after a
// comma, 4 a colon is due, 5 a value has ended, 6 in a string, 7 in a number, 8 in a literal.
// States 6 to 8 come first because blanks matter inside them.
bool JsonValidator::Step(char ch, bool& closedBefore, bool& structural) {
    const auto c = static_cast<std::uint8_t>(ch);
    switch (state_) {
        case 6:
            if (escape_) {
                escape_ = false;
                if (c == 'u') {
                    hexLeft_ = 4;
                    return true;
                }
                return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
            }
            if (hexLeft_ > 0) {
                --hexLeft_;
                return IsHex(c);
            }
            if (c == '\\') {
                escape_ = true;
                return true;
            }
            if (c == '"') {
                ++tokens_;
                // A key must be followed by a colon, while a string value ends like other values.
                state_ = inKey_ ? 4 : 5;
                return true;
            }
            return c >= 0x20;
        case 8:
            if (IsTextLetter(c)) {
                literal_.push_back(ch);
                return literal_.size() <= 5;
            }
            // The word is compared only when the first non-letter arrives. That character belongs
            // to what follows, so it is stepped again in state 5: in "[true]" the bracket both
            // ends the word and closes the array.
            if (literal_ != "true" && literal_ != "false" && literal_ != "null") return false;
            ++tokens_;
            state_ = 5;
            return Step(ch, closedBefore, structural);
        case 7:
            // Numbers have no closing mark either: the first character outside this set ends the
            // number and is stepped again.
            if (IsTextDigit(c) || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e') return true;
            ++tokens_;
            state_ = 5;
            return Step(ch, closedBefore, structural);
        default:
            break;
    }
    if (IsBlank(c)) return true;
    switch (state_) {
        case 0:
        case 1:
            // The closing bracket is accepted here only directly after '['. A comma leads to state
            // 0 instead, so "[]" passes and "[1,]" fails.
            if (state_ == 1 && c == ']') {
                ++tokens_;
                if (!Pop(']')) return false;
                state_ = 5;
            } else if (c == '{' || c == '[') {
                ++tokens_;
                if (!Push(c == '{' ? '}' : ']')) return false;
                state_ = c == '{' ? 2 : 1;
            } else if (c == '"') {
                inKey_ = false;
                state_ = 6;
            } else if (c == '-' || IsTextDigit(c)) {
                state_ = 7;
            } else if (c == 'f' || c == 'n' || c == 't') {
                literal_.assign(1, ch);
                state_ = 8;
            } else {
                return false;
            }
            break;
        case 2:
        case 3:
            // The same rule for objects: "{}" passes, but after a comma state 3 demands another
            // key.
            if (state_ == 2 && c == '}') {
                ++tokens_;
                if (!Pop('}')) return false;
                state_ = 5;
            } else if (c == '"') {
                inKey_ = true;
                state_ = 6;
            } else {
                return false;
            }
            break;
        case 4:
            if (c != ':') return false;
            ++tokens_;
            state_ = 0;
            break;
        case 5:
            if (depth_ == 0) {
                closedBefore = true;  // the value ended before this character
                return true;
            }
            if (c == ',') {
                // The innermost open bracket tells whether a key or a value follows the comma.
                state_ = closers_[depth_ - 1] == '}' ? 3 : 0;
            } else if (c == ']' || c == '}') {
                ++tokens_;
                if (!Pop(ch)) return false;
            } else {
                return false;
            }
            break;
        default:
            return false;
    }
    structural = true;
    return true;
}

// Nothing resets the state between calls, so each text needs a fresh validator.
bool JsonValidator::Scan(std::string_view text, std::uint64_t& end) {
    end = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        bool closedBefore = false;
        bool structural = false;
        if (!Step(text[k], closedBefore, structural)) return false;
        if (closedBefore) {
            end = k;
            return true;
        }
        // Only a closing bracket can leave state 5 at depth 0 here, so the end is known without
        // another character: `{"a":1}` gives 7. A bare top-level number or word ends only when a
        // later character shows it.
        if (structural && state_ == 5 && depth_ == 0) {
            end = k + 1;
            return true;
        }
    }
    return true;
}

// Delimiters and line ends inside quotes do not count; a doubled quote toggles twice and so
// changes nothing. An unfinished last line is never stored, because the window may have cut it.
std::uint8_t DetectCsvDelimiter(std::string_view text) {
    static constexpr char kDelimiters[4] = {',', ';', '\t', '|'};
    std::vector<std::array<std::uint32_t, 4>> lines;
    std::array<std::uint32_t, 4> counts = {};
    std::size_t lineLength = 0;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '\n') {
            if (lineLength > kCsvLineLimit) return 0;
            // An empty line, or one holding just a CR, ends the table; the lines before it still
            // decide.
            if (lineLength < 2) break;
            lines.push_back(counts);
            counts = {};
            lineLength = 0;
            if (lines.size() >= kCsvLines) break;
            continue;
        } else if (!quoted) {
            for (std::size_t d = 0; d < 4; ++d) {
                if (c == kDelimiters[d]) ++counts[d];
            }
        }
        ++lineLength;
    }
    if (lines.size() < 3) return 0;
    for (std::size_t d = 0; d < 4; ++d) {
        const std::uint32_t n = lines[0][d];
        // One delimiter per line is weak evidence, as prose often has one comma, so it takes 5
        // lines. Three lines of "a;b;c" have two each and are enough. If several delimiters fit,
        // the first in the table wins.
        if (n == 0 || (n == 1 && lines.size() < 5)) continue;
        if (std::all_of(lines.begin(), lines.end(), [&](const auto& line) { return line[d] == n; })) {
            return static_cast<std::uint8_t>(kDelimiters[d]);
        }
    }
    return 0;
}

// Steps over declarations, comments and doctypes until a "<" opens something else, then reads the
// name. A closing tag yields an empty name because '/' is not a name character.
std::string FindRootElementName(std::string_view text, std::size_t start) {
    std::size_t i = start;
    for (std::size_t skips = 0;; ++skips) {
        while (i < text.size() && IsBlank(static_cast<std::uint8_t>(text[i]))) ++i;
        if (i >= text.size() || text[i] != '<') return {};
        std::string_view terminator;
        std::size_t from = i + 2;
        if (text.compare(i, 2, "<?") == 0) {
            terminator = "?>";
        } else if (text.compare(i, 4, "<!--") == 0) {
            terminator = "-->";
            from = i + 4;
        } else if (text.compare(i, 2, "<!") == 0) {
            terminator = ">";
        } else {
            std::string name;
            for (std::size_t k = i + 1; k < text.size(); ++k) {
                const auto c = static_cast<std::uint8_t>(text[k]);
                if (!(IsTextLetter(c) || IsTextDigit(c) || c == ':' || c == '_' || c == '-' || c == '.')) break;
                name.push_back(Lower(text[k]));
            }
            return name;
        }
        // Bounds the work on long prologs: 63 pieces are passed over, and a 64th gives an empty
        // name.
        if (skips + 1 >= kPrologSkips) return {};
        const std::size_t at = text.find(terminator, from);
        if (at == std::string_view::npos) return {};
        i = at + terminator.size();
    }
}

// The tag may carry attributes, so the text starts after the next '>', and it ends at the next '<'
// of whatever tag. In "<title>Foo</title>" these are at 6 and 10, giving 3 characters from 7. A
// title cut off before that '<' is dropped, not shortened.
std::wstring FindHtmlTitle(std::string_view text, bool utf8) {
    const std::size_t open = FindNoCase(text, "<title", 0, text.size());
    if (open == std::string_view::npos || open + 6 >= text.size()) return {};
    const std::size_t close = text.find('>', open);
    if (close == std::string_view::npos) return {};
    const std::size_t next = text.find('<', close + 1);
    if (next == std::string_view::npos) return {};
    return NormalizeTitle(DecodeXmlText(text.substr(close + 1, next - close - 1), utf8));
}

}  // namespace velmora::engine::formats
