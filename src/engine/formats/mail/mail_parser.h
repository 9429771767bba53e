#pragma once
// Where a carved mail message or mailbox ends, and the title of a message. A message runs to its
// top-level MIME closing boundary (and the white space after it), else to the first byte that
// cannot occur in mail text, else to whatever ends the candidate; a parser never rejects after
// its first byte. The mailbox module uses it with header analysis switched off.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats::mail {

class MailParser final : public carve::IFormatParser {
public:
    // `mailbox`: no header block is gathered, no boundary looked for, no title made.
    explicit MailParser(bool mailbox) : headersDone_(mailbox) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override;
    // Mail is plain text: another file's header inside it means the message has ended.
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }
    void Describe(carve::HeaderMatch& match) override;
    [[nodiscard]] std::uint8_t EndConfidence() const override;

private:
    void AnalyzeHeaders();
    void OnLineEnd();

    bool headersDone_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> headerBytes_;
    std::string boundary_;
    std::string line_;
    bool lineTooLong_ = false;
    std::uint64_t endPosition_ = 0;
    std::wstring title_;
};

}  // namespace velmora::engine::formats::mail
