#pragma once
// Finds where a carved text ends: at the first byte that cannot be text, at a Ctrl-Z, or, for
// JSON, XML and HTML, where the document's outermost structure closes (with one line break after
// it). Keeps a few bytes of decoding state and never buffers.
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
    std::uint8_t Byte(std::uint8_t b, std::uint64_t* fileLength);
    std::uint8_t Character(std::uint8_t b, std::uint32_t c, std::uint64_t* fileLength);
    std::uint8_t AfterEnd(std::uint32_t c, std::uint64_t* fileLength);
    // Ends the text at `length`: complete, or reject for nothing.
    std::uint8_t EndAt(std::uint64_t length, std::uint64_t* fileLength);
    void TrackUtf8(std::uint8_t b);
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
    bool lineInvalid_ = false;
    bool earlierLineInvalid_ = false;
    std::uint64_t lastLineEnd_ = 0;
    bool ended_ = false;
    std::int32_t afterEnd_ = 0;
    std::uint64_t endPosition_ = 0;
    // JSON: where the last closed top-level value ended (with its line break) once a further
    // value began; a further value that never closes was not part of this file.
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
