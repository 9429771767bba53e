#pragma once
// Finds where a carved text ends: at the first byte that cannot be text, at a Ctrl-Z, or, for
// JSON, XML and HTML, where the document's outermost structure closes (with the blank lines after
// it); before the bytes in front of such a stop that the classifier would not take for this text.
// Keeps a few bytes of decoding state and counts, and never buffers.
#include <cstdint>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats {

class TextParser final : public carve::IFormatParser {
public:
    explicit TextParser(std::uint8_t kind) : kind_(kind) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override;
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }
    // A JSON, XML or HTML text cut off before its outer structure closed only stopped somewhere.
    [[nodiscard]] std::uint8_t EndConfidence() const override { return confidence_; }

private:
    // A stretch of the text as the classifier counts it.
    struct Counts {
        std::uint64_t invalid = 0;  // single-byte: bytes of malformed UTF-8
        std::uint64_t mbBytes = 0;  // single-byte: bytes of well-formed multi-byte characters
        std::uint64_t mbChars = 0;  // characters above ASCII
        std::uint64_t wide = 0;     // UTF-16: characters from U+0800 on
        std::uint64_t chars = 0;    // UTF-16: characters
        std::uint64_t spaces = 0;
        std::uint64_t breaks = 0;

        Counts& operator+=(const Counts& o);
        Counts& operator-=(const Counts& o);
    };
    // How the text stopped: at a NUL or SUB (where a text may end), at another control character
    // or a broken UTF-16 unit, or where the data given to the parser ended.
    enum class Stop : std::uint8_t { end, control, dataEnd };
    struct Cut {
        std::uint64_t length = 0;
        std::uint8_t confidence = carve::EndConfidence::kExact;
    };

    std::uint8_t Byte(std::uint8_t b, std::uint64_t* fileLength);
    // How many bytes from `data` on change nothing but the position and the line's spaces; they
    // are taken at once.
    std::uint64_t PlainRun(const std::uint8_t* data, std::uint64_t count);
    // `raw`: the byte of single-byte text, the code point of UTF-16; `c` what the structure sees.
    std::uint8_t Character(std::uint32_t raw, std::uint32_t c, std::uint64_t* fileLength);
    std::uint8_t AfterEnd(std::uint32_t c, std::uint64_t* fileLength);
    // Completes at the end of the outer structure.
    std::uint8_t Settled(std::uint64_t* fileLength);
    // Ends the text at `length`: complete, or reject for nothing.
    std::uint8_t EndAt(std::uint64_t length, Stop stop, std::uint64_t* fileLength);
    // Where a text that stops at `end` really ended, and how sure that is.
    [[nodiscard]] Cut Settle(std::uint64_t end, Stop stop) const;
    void TrackUtf8(std::uint8_t b);
    void TrackUtf16(std::uint32_t codePoint, std::uint64_t start);
    void LineEnd();
    // The first character of the text that stood out: a malformed UTF-8 byte, or the first UTF-16
    // character of a script that needs three bytes of UTF-8.
    void Odd(std::uint64_t at);
    void Structure(std::uint32_t c);
    void Json(std::uint32_t c);
    void Xml(std::uint32_t c);
    void Html(std::uint32_t c);
    void Close();
    [[nodiscard]] bool Utf16() const { return encoding_ != 0; }

    std::uint8_t kind_;
    std::uint8_t encoding_ = 0;
    bool started_ = false;
    std::uint8_t head_[2] = {};
    std::uint64_t headCount_ = 0;
    std::uint64_t position_ = 0;
    std::uint8_t unit_[2] = {};
    std::uint64_t unitCount_ = 0;
    bool highSurrogatePending_ = false;
    std::int32_t utf8Remaining_ = 0;
    std::uint8_t utf8Low_ = 0x80;
    std::uint8_t utf8High_ = 0xBF;
    std::uint64_t sequenceStart_ = 0;  // `position` before the lead byte of the sequence under way
    std::uint64_t lastLineEnd_ = 0;
    // The first odd character of the text (see Odd), and where its line began (all ones: none
    // yet); what that line held before it; the lines finished since then, and the current line.
    std::uint64_t firstOdd_ = ~std::uint64_t{0};
    std::uint64_t oddLineStart_ = ~std::uint64_t{0};
    Counts beforeOdd_;
    Counts sinceOddLine_;
    Counts line_;
    bool ended_ = false;
    std::int32_t afterEnd_ = 0;
    std::uint64_t endPosition_ = 0;
    std::uint64_t sectorEnd_ = 0;  // the end of the sector in which the structure closed
    std::uint64_t blankRun_ = 0;   // where the blanks right after the end end, in that sector
    // JSON: where the last closed top-level value ended (with its line break) once a further
    // value began; XML: where the root ended once a comment or processing instruction followed;
    // HTML: where "</html>" was met once text went on right after it. What began then and never
    // closed was not part of this file.
    std::uint64_t closedEnd_ = 0;
    std::uint64_t counter_ = 0;
    std::int64_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    std::uint8_t tagState_ = 0;
    std::uint8_t quote_ = 0;
    bool slashSeen_ = false;
    bool rootOpened_ = false;
    std::int32_t declBrackets_ = 0;
    std::uint8_t answer_ = carve::FeedResult::kMore;
    std::uint64_t answerLength_ = 0;
    std::uint8_t confidence_ = carve::EndConfidence::kExact;
};

}  // namespace velmora::engine::formats
