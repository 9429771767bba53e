#pragma once
// Decides whether the first bytes of a carving candidate are text, and of which kind: plain text,
// delimiter-separated values, JSON, XML or HTML. Works on at most the first 2048 bytes and never
// reads past them; every doubt answers "not text".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine::formats {

namespace TextKind {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kTxt = 1;
inline constexpr std::uint8_t kCsv = 2;
inline constexpr std::uint8_t kJson = 3;
inline constexpr std::uint8_t kXml = 4;
inline constexpr std::uint8_t kHtml = 5;
}  // namespace TextKind

namespace TextEncoding {
inline constexpr std::uint8_t kSingleByte = 0;  // single-byte or UTF-8
inline constexpr std::uint8_t kUtf16Le = 1;
inline constexpr std::uint8_t kUtf16Be = 2;
}  // namespace TextEncoding

inline constexpr std::uint64_t kTextWindow = 2048;

struct TextClassification {
    std::uint8_t kind = TextKind::kNone;
    std::uint8_t encoding = TextEncoding::kSingleByte;
    std::string extension;  // subtype ("tsv", "svg", "py", ...), empty for none
    std::wstring title;     // HTML or XHTML title
    bool raggedEnd = false; // stops inside the window, off a 512-byte boundary, without zero padding
    std::uint64_t end = 0;  // where the text stops, from the first byte (byte-order mark included)
    std::uint64_t length = 0;  // end minus the byte-order mark
    std::uint64_t lineBreaks = 0;
};

// Fills `out` (which the caller passes fresh) and returns its kind.
std::uint8_t ClassifyText(const std::uint8_t* data, std::uint64_t length, TextClassification& out);

// A JSON syntax check over one projected text (one byte per character, non-ASCII as 0x80).
class JsonValidator {
public:
    // False when the text breaks JSON syntax; true when a whole top-level value was seen (`end`
    // just after it) or the text ran out without an error (`end` 0).
    bool Scan(std::string_view text, std::uint64_t& end);
    [[nodiscard]] std::uint64_t Tokens() const { return tokens_; }

private:
    static constexpr std::size_t kMaxDepth = 64;

    // One character; false on a syntax error. `closedBefore`: a top-level value had ended before
    // it; `structural`: a bracket, colon or comma handler consumed it.
    bool Step(char ch, bool& closedBefore, bool& structural);
    bool Push(char closer);
    bool Pop(char closer);

    std::uint8_t state_ = 0;
    std::array<char, kMaxDepth> closers_ = {};
    std::uint64_t depth_ = 0;
    bool inKey_ = false;
    bool escape_ = false;
    std::int32_t hexLeft_ = 0;
    std::string literal_;
    std::uint64_t tokens_ = 0;
};

// The column delimiter that every one of the first lines uses equally often, or 0.
[[nodiscard]] std::uint8_t DetectCsvDelimiter(std::string_view text);
// The root element's name in lower case after the prolog, or empty.
[[nodiscard]] std::string FindRootElementName(std::string_view text, std::size_t start);
// The text of the first <title> element, decoded and normalised; empty when none.
[[nodiscard]] std::wstring FindHtmlTitle(std::string_view text, bool utf8);

}  // namespace velmora::engine::formats
