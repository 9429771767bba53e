// SVG drawings: XML documents in UTF-8 or UTF-16 whose root element is `svg`. A small tolerant
// tokenizer (not a validating XML parser) follows tags, comments, processing instructions, CDATA
// sections, declarations and the element depth to the end of the root element, which gives the
// exact length; the text of the root's `title` child names the file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/metadata_text.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

// The parser takes a drawing of exactly this many bytes and rejects the candidate at the next
// byte.
constexpr std::uint64_t kMaxSvgSize = 0x4000000;  // 64 MiB
// The window check refuses a longer name outright, while the parser keeps its first 64 characters
// and reads past the rest.
constexpr std::size_t kMaxName = 64;
// Counted in bytes for single-byte text and in 16-bit units for UTF-16.
constexpr std::size_t kMaxTitle = 512;
constexpr std::uint32_t kMaxDepth = 4096;
// Counts the root tag too, so at most 63 instructions, comments and declarations may stand before
// it.
constexpr int kMaxPrologItems = 64;
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

// Text without a byte-order mark is treated as singleByte. UTF-8 is never decoded here: each byte
// of a multi-byte character passes as a character of its own, which works because all markup is
// ASCII.
enum class Encoding : std::uint8_t { singleByte, utf16Le, utf16Be };

bool IsBlank(std::uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsControl(std::uint32_t c) { return c < 32 && c != '\t' && c != '\n' && c != '\r'; }
bool IsAsciiLetter(std::uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Non-ASCII characters may start and continue names.
bool IsNameStart(std::uint32_t c) { return IsAsciiLetter(c) || c == '_' || c == ':' || c >= 0x80; }
bool IsNameChar(std::uint32_t c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
// Takes the plain name or one with a non-empty prefix: "a:svg" passes, ":svg" alone is too short.
bool IsSvgRootName(std::string_view name) {
    return name == "svg" || (name.size() >= 5 && name.ends_with(":svg"));
}

// The start of a window or file: its encoding and the bytes its byte-order mark takes.
Encoding DetectEncoding(const ByteView v, std::uint64_t& markSize) {
    if (v.Matches(0, "\xEF\xBB\xBF")) {
        markSize = 3;
        return Encoding::singleByte;
    }
    if (v.Matches(0, "\xFF\xFE")) {
        markSize = 2;
        return Encoding::utf16Le;
    }
    if (v.Matches(0, "\xFE\xFF")) {
        markSize = 2;
        return Encoding::utf16Be;
    }
    markSize = 0;
    return Encoding::singleByte;
}

// The header window as single-byte text, ended by its first control character; non-ASCII
// characters all become 0x80.
std::string WindowText(const ByteView v) {
    std::uint64_t at = 0;
    // Also moves `at` past the mark, so the text starts at the first real character.
    const Encoding encoding = DetectEncoding(v, at);
    std::string text;
    const std::uint64_t unit = encoding == Encoding::singleByte ? 1 : 2;
    for (; v.Fits(at, unit); at += unit) {
        const std::uint32_t c = encoding == Encoding::singleByte ? v.LoadU8(at)
                                : encoding == Encoding::utf16Le  ? v.LoadU16Le(at)
                                                                 : v.LoadU16Be(at);
        // UTF-16 without a mark stops here at its first zero byte, which leaves too little text to
        // score.
        if (IsControl(c)) break;
        // 0x80 still counts as a name character, so names keep their shape. Positions in the
        // result are characters, not file offsets.
        text.push_back(static_cast<char>(c >= 0x80 ? 0x80 : c));
    }
    return text;
}

// Past the end of `close` searched from `from`; npos when it is not there.
std::size_t After(std::string_view text, std::size_t from, std::string_view close) {
    const std::size_t at = text.find(close, from);
    return at == std::string_view::npos ? at : at + close.size();
}

// Past the ">" that ends a declaration opened at `from`, outside quotes and brackets.
std::size_t AfterDeclaration(std::string_view text, std::size_t from) {
    // In `<!DOCTYPE svg [<!ENTITY a "x>y">]>` the first ">" is inside quotes and the second inside
    // brackets, so only the last one ends the declaration.
    char quote = 0;
    int brackets = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            --brackets;
        } else if (c == '>' && brackets <= 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The score of a window whose first element is the SVG root; 0 when it is not.
std::uint8_t ScoreWindow(std::string_view text) {
    std::size_t p = 0;
    for (int item = 0; item < kMaxPrologItems; ++item) {
        while (p < text.size() && IsBlank(static_cast<std::uint8_t>(text[p]))) ++p;
        // Anything but markup before the root, or a window that runs out, scores nothing.
        if (p >= text.size() || text[p] != '<') return 0;
        const std::string_view rest = text.substr(p);
        if (rest.starts_with("<?")) {
            p = After(text, p + 2, "?>");
        } else if (rest.starts_with("<!--")) {
            // The search starts after the opener, so the dashes of `<!-->` cannot also close the
            // comment.
            p = After(text, p + 4, "-->");
        } else if (rest.starts_with("<!DOCTYPE")) {
            p = AfterDeclaration(text, p + 9);
        } else if (rest.size() >= 2 && IsNameStart(static_cast<std::uint8_t>(rest[1]))) {
            std::size_t end = 1;
            while (end < rest.size() && IsNameChar(static_cast<std::uint8_t>(rest[end]))) ++end;
            const std::string_view name = rest.substr(1, end - 1);
            // A name that touches the end of the window may be cut short, so it cannot be judged.
            if (name.size() > kMaxName || end >= rest.size()) return 0;
            const char next = rest[end];
            if (!IsBlank(static_cast<std::uint8_t>(next)) && next != '>' && next != '/') return 0;
            if (!IsSvgRootName(name)) return 0;
            // With no ">" in the window the count wraps to a huge value, which substr cuts to the
            // rest of the text. A root tag longer than the window is therefore still searched.
            const std::string_view tag = rest.substr(end, rest.find('>', end) - end);
            // The namespace only raises the score; a root without it in this tag is still
            // accepted.
            return tag.find(kSvgNamespace) != std::string_view::npos ? 45 : 40;
        } else {
            return 0;
        }
        if (p == std::string_view::npos) return 0;
    }
    return 0;
}

// Finds the length in one pass, keeping no input but the title and the current name. Each byte
// goes from Feed through Byte (mark and encoding) and Unit (pairing of UTF-16 bytes) to Char,
// which hands the character to the handler of the current state. Setting failed_ or finalLength_
// stops all further work. An object serves one candidate, as nothing resets its state.
class SvgParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        for (std::uint64_t i = 0; i < count && !failed_ && finalLength_ == 0; ++i) {
            // Counted before the byte is handled, so an offset passed down is the length of the
            // file up to and including that byte.
            ++fed_;
            if (fed_ > kMaxSvgSize) {
                failed_ = true;
                break;
            }
            Byte(data[i]);
        }
        if (failed_) return kReject;
        // Also the answer right after the root has closed: the next character decides whether a
        // line break belongs to the file. If the input ends there, Finish settles it.
        if (finalLength_ == 0) return kMore;
        *fileLength = finalLength_;
        return kComplete;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        const std::uint64_t length = DeclaredSize();
        if (length == 0 || fed < length) return 0;
        Describe(match);
        return length;
    }

    // The root's end is the file's end: a header inside the markup is not embedded content.
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }

    // Once the root is closed its end already serves as the size, though a line break after it may
    // still add to it.
    [[nodiscard]] std::uint64_t DeclaredSize() const override {
        if (failed_) return 0;
        if (finalLength_ != 0) return finalLength_;
        return state_ == State::afterRoot ? rootEnd_ : 0;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (!match.name.empty()) return;
        // Only the buffer of the detected encoding was filled. Both forms end up as UTF-8 before
        // entities and spacing are dealt with.
        const std::string utf8 =
            encoding_ == Encoding::singleByte ? titleBytes_ : platform::WideToUtf8(titleUnits_);
        match.name = NormalizeTitle(DecodeXmlText(utf8, true));
    }

private:
    enum class State : std::uint8_t {
        content,
        open,         // after "<"
        name,         // element name
        startTag,     // inside a start tag
        endTag,       // inside an end tag
        bang,         // after "<!"
        comment,
        cdata,
        instruction,  // processing instruction
        declaration,  // such as a DOCTYPE
        afterRoot,
    };

    void Byte(std::uint8_t b) {
        if (!started_) {
            // The byte-order mark decides the encoding; three bytes are enough to see it.
            mark_[markCount_++] = b;
            if (markCount_ < 3) return;
            started_ = true;
            std::uint64_t markSize = 0;
            encoding_ = DetectEncoding(ByteView(mark_, markCount_), markSize);
            // Replays the held bytes that are not part of the mark, with the offsets they had. At
            // fed_ 3 and no mark they get 1, 2 and 3; after a two-byte mark only the last is
            // replayed, with 3.
            for (std::uint64_t k = markSize; k < markCount_; ++k) Unit(mark_[k], fed_ - (markCount_ - 1 - k));
            return;
        }
        Unit(b, fed_);
    }

    // One byte at `offset` (bytes fed up to and including it) of the text's encoding.
    void Unit(std::uint8_t b, std::uint64_t offset) {
        if (encoding_ == Encoding::singleByte) {
            Char(b, offset);
            return;
        }
        // A character is passed on with the offset of its second byte, so a length found in UTF-16
        // text never splits a unit.
        pair_[pairCount_++] = b;
        if (pairCount_ < 2) return;
        pairCount_ = 0;
        const std::uint32_t c = encoding_ == Encoding::utf16Le ? pair_[0] | (pair_[1] << 8) : (pair_[0] << 8) | pair_[1];
        Char(c, offset);
    }

    void Complete(std::uint64_t length) { finalLength_ = length; }
    void Fail() { failed_ = true; }

    void Char(std::uint32_t c, std::uint64_t offset) {
        // Needed for the replay in Byte, which goes on with the remaining held bytes even when the
        // first of them failed.
        if (failed_ || finalLength_ != 0) return;
        // After the root such a character is foreign data and the drawing ends before it; anywhere
        // earlier it means the markup is damaged.
        if (IsControl(c) || c == 0xFFFE || c == 0xFFFF) {
            if (state_ == State::afterRoot) {
                Complete(rootEnd_);
            } else {
                Fail();
            }
            return;
        }
        switch (state_) {
            case State::content: OnContent(c); break;
            case State::open: OnOpen(c); break;
            case State::name: OnName(c, offset); break;
            case State::startTag: OnStartTag(c, offset); break;
            case State::endTag: OnEndTag(c, offset); break;
            case State::bang: OnBang(c); break;
            case State::comment: EndAfter(c, '-', '-'); break;
            case State::cdata: EndAfter(c, ']', ']'); break;
            case State::instruction: EndAfter(c, 0, '?'); break;
            case State::declaration: OnDeclaration(c); break;
            case State::afterRoot: OnAfterRoot(c, offset); break;
        }
    }

    void OnContent(std::uint32_t c) {
        if (c == '<') {
            state_ = State::open;
            return;
        }
        // Other text is skipped without a check, even before the root.
        if (!inTitle_ || !rootSeen_) return;
        if (encoding_ == Encoding::singleByte) {
            if (titleBytes_.size() < kMaxTitle) titleBytes_.push_back(static_cast<char>(c));
        } else if (titleUnits_.size() < kMaxTitle) {
            titleUnits_.push_back(static_cast<wchar_t>(c));
        }
    }

    void OnOpen(std::uint32_t c) {
        // Any tag, comment or CDATA section ends the title, so `<title>Cat<!-- x --> two</title>`
        // gives "Cat".
        inTitle_ = false;
        if (c == '/') {
            state_ = State::endTag;
        } else if (c == '!') {
            state_ = State::bang;
            dashes_ = 0;
        } else if (c == '?') {
            Enter(State::instruction);
        } else if (IsNameStart(c)) {
            name_.assign(1, c < 0x80 ? static_cast<char>(c) : '?');
            // Clears the slash left by an earlier empty element; otherwise the `<g>` in `<a/><g>`
            // would count as empty and the depth would be one short.
            lastSignificant_ = 0;
            quote_ = 0;
            state_ = State::name;
        } else {
            Fail();
        }
    }

    void OnName(std::uint32_t c, std::uint64_t offset) {
        if (IsNameChar(c)) {
            if (name_.size() < kMaxName) name_.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            return;
        }
        if (!IsBlank(c) && c != '/' && c != '>') {
            Fail();
            return;
        }
        // Only the first element has to be the root; later names matter just for the title.
        if (!rootSeen_) {
            if (!IsSvgRootName(name_)) {
                Fail();
                return;
            }
            rootSeen_ = true;
        }
        state_ = State::startTag;
        // The character that ends the name may also end the tag, as in `<g>`, or mark it as empty,
        // as in `<g/>`, so it is handled again here.
        OnStartTag(c, offset);
    }

    void OnStartTag(std::uint32_t c, std::uint64_t offset) {
        if (quote_ != 0) {
            if (c == quote_) {
                quote_ = 0;
                // The closing quote becomes the last character seen, so a slash makes the element
                // empty only when it stands after the last quoted value. Slashes and ">" inside
                // quotes are ignored.
                lastSignificant_ = c;
            }
            return;
        }
        if (c == '"' || c == '\'') {
            quote_ = c;
            return;
        }
        // Blanks leave the last character alone, so `<g / >` is still an empty element.
        if (IsBlank(c)) return;
        if (c == '<') {
            Fail();
            return;
        }
        if (c != '>') {
            lastSignificant_ = c;
            return;
        }
        // Set before the root check, because EndRoot replaces it with afterRoot.
        state_ = State::content;
        if (lastSignificant_ == '/') {
            // An empty element opens nothing; an empty root is the whole document.
            if (depth_ == 0) EndRoot(offset);
            return;
        }
        if (++depth_ > kMaxDepth) {
            Fail();
            return;
        }
        // Depth 2 is a direct child of the root, so the titles of inner groups are passed over.
        // Once a title has given text, later ones are ignored; an empty one leaves the place open.
        if (depth_ == 2 && name_ == "title" && titleBytes_.empty() && titleUnits_.empty()) inTitle_ = true;
    }

    // The name is not compared with the start tag's; only the depth is kept, so crossed tags are
    // tolerated.
    void OnEndTag(std::uint32_t c, std::uint64_t offset) {
        if (c != '>') return;
        if (depth_ == 0) {
            Fail();
            return;
        }
        state_ = State::content;
        if (--depth_ == 0) EndRoot(offset);
    }

    void EndRoot(std::uint64_t offset) {
        state_ = State::afterRoot;
        rootEnd_ = offset;
        crSeen_ = false;
    }

    void OnBang(std::uint32_t c) {
        if (dashes_ == 1) {
            if (c == '-') {
                Enter(State::comment);
            } else {
                Fail();
            }
        } else if (c == '-') {
            dashes_ = 1;
        } else if (c == '[') {
            // The letters "CDATA[" are not checked; they are read as part of the section, which
            // ends at "]]>".
            Enter(State::cdata);
        } else {
            Enter(State::declaration);
            brackets_ = 0;
            quote_ = 0;
            // This character is already part of the declaration and may be a quote, a bracket or
            // the closing ">".
            OnDeclaration(c);
        }
    }

    // Enters a state that ends at ">" after two given characters; the opener's own characters
    // do not count towards them.
    void Enter(State state) {
        state_ = state;
        previous_ = 0;
        last_ = 0;
    }

    // Ends the comment, CDATA section or instruction at ">" preceded by `first` and `second`
    // (`first` 0: only `second`).
    void EndAfter(std::uint32_t c, std::uint32_t first, std::uint32_t second) {
        // For `--->` the two characters before ">" are both dashes, so extra dashes do no harm.
        // Right after Enter both are 0, so `<!-->` stays open.
        if (c == '>' && last_ == second && (first == 0 || previous_ == first)) {
            state_ = State::content;
            return;
        }
        previous_ = last_;
        last_ = c;
    }

    void OnDeclaration(std::uint32_t c) {
        if (quote_ != 0) {
            if (c == quote_) quote_ = 0;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
        } else if (c == '[') {
            ++brackets_;
        } else if (c == ']') {
            --brackets_;
        } else if (c == '>' && brackets_ <= 0) {
            state_ = State::content;
        }
    }

    // Adds at most one line break to the file. With the root ending at 100 in single-byte text,
    // "\r\n" gives 102, "\n" gives 101, and "\r" followed by anything else gives 101.
    void OnAfterRoot(std::uint32_t c, std::uint64_t offset) {
        if (c == '\r' && !crSeen_) {
            crSeen_ = true;
            rootEnd_ = offset;
        } else if (c == '\n') {
            Complete(offset);
        } else {
            Complete(rootEnd_);
        }
    }

    Encoding encoding_ = Encoding::singleByte;
    bool started_ = false;
    std::uint64_t fed_ = 0;
    std::uint8_t pair_[2] = {};
    std::uint64_t pairCount_ = 0;
    std::uint8_t mark_[3] = {};
    std::uint64_t markCount_ = 0;
    State state_ = State::content;
    std::string name_;
    // The open quote character, or 0 outside quotes; shared by start tags and declarations, which
    // both clear it on entry.
    std::uint32_t quote_ = 0;
    std::uint32_t lastSignificant_ = 0;
    std::uint32_t last_ = 0;
    std::uint32_t previous_ = 0;
    int dashes_ = 0;
    std::int64_t brackets_ = 0;
    std::uint32_t depth_ = 0;
    bool rootSeen_ = false;
    bool inTitle_ = false;
    bool crSeen_ = false;
    std::uint64_t rootEnd_ = 0;
    // 0 means not known yet, which is unambiguous because a closed root ends past offset 0.
    std::uint64_t finalLength_ = 0;
    std::string titleBytes_;
    std::wstring titleUnits_;
    bool failed_ = false;
};

class SvgModule final : public carve::IFormatModule {
public:
    SvgModule() {
        d_.name = "svg";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.svg";
        d_.extensions = {"svg"};
        // Several of these open any XML or HTML-like text, so a match only nominates a candidate
        // and CheckHeader looks for the root. The UTF-16 forms need their byte-order mark.
        d_.signatures = {{0, {'<', 's', 'v', 'g'}},
                         {0, {'<', '?', 'x', 'm', 'l'}},
                         {0, {'<', '!', '-', '-'}},
                         {0, {'<', '!', 'D', 'O', 'C', 'T', 'Y', 'P', 'E', ' ', 's', 'v', 'g'}},
                         {0, {0xEF, 0xBB, 0xBF, '<'}},
                         {0, {0xFF, 0xFE, '<', 0}},
                         {0, {0xFE, 0xFF, 0, '<'}}};
        d_.headerWindow = 8192;
        d_.minSize = 40;
        d_.maxSize = kMaxSvgSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const std::uint8_t score = ScoreWindow(WindowText(ByteView(data, length)));
        // `match` is left untouched on refusal.
        if (score == 0) return false;
        match.score = score;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<SvgParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Must stay above the registration: objects in one source file are constructed in order, so the
// pointer handed over refers to a finished module.
const SvgModule svgModule;
const carve::FormatRegistration svgModuleRegistration(&svgModule);

}  // namespace
}  // namespace velmora::engine::formats::image
