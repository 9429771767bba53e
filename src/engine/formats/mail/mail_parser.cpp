/*
 * Finds the end of a message while its bytes stream in, holding state between calls. Feed gathers
 * the header block up to its blank line, and AnalyzeHeaders takes the title and the multipart
 * boundary from it. With a boundary, the body is then collected line by line and OnLineEnd looks
 * for the closing one; without, it is skipped through to the next stop byte. An endPosition_ of
 * zero means that no closing boundary has been seen.
 */
#include "engine/formats/mail/mail_parser.h"

#include <string_view>

#include "engine/formats/mail/mail_text.h"

namespace velmora::engine::formats::mail {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::size_t kMaxHeaderBlock = 65535;
constexpr std::size_t kMaxBoundary = 70;
// Room for the four dashes of a closing line plus four trailing blanks or CR; a longer line is
// never compared.
constexpr std::size_t kBoundarySlack = 8;

bool IsWhite(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that never occur in mail text: DEL and the controls other than TAB, LF, CR and ESC (which
// ISO-2022 text uses).
bool IsStopByte(std::uint8_t c) {
    return c == 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1B);
}

std::string_view Trim(std::string_view s, std::string_view leading, std::string_view trailing) {
    while (!s.empty() && leading.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && trailing.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// The top-level boundary parameter of a multipart Content-Type; empty when there is none.
std::string BoundaryOf(std::string_view contentType) {
    contentType = Trim(contentType, " \t\r\n", " \t\r\n");
    if (!StartsWithNoCase(contentType, "multipart/")) return {};
    for (std::size_t at = 0; at < contentType.size(); ++at) {
        // The name must start the value or follow a blank or semicolon, so "xboundary=" does not
        // match.
        if (at != 0 && contentType[at - 1] != '\t' && contentType[at - 1] != ' ' && contentType[at - 1] != ';') continue;
        if (!StartsWithNoCase(contentType.substr(at), "boundary=")) continue;
        std::string_view value = contentType.substr(at + 9);
        if (!value.empty() && value.front() == '"') {
            const std::size_t close = value.find('"', 1);
            if (close == std::string_view::npos) return {};
            value = value.substr(1, close - 1);
        } else {
            value = value.substr(0, value.find_first_of("\t ;"));
        }
        if (value.empty() || value.size() > kMaxBoundary) return {};
        return std::string(value);
    }
    return {};
}

}  // namespace

std::uint8_t MailParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t c = data[i];
        // After the closing boundary, white space still extends the message; the first other byte
        // ends it and is not counted.
        if (endPosition_ != 0) {
            if (!IsWhite(c)) {
                *fileLength = endPosition_;
                return kComplete;
            }
            endPosition_ = ++position_;
            continue;
        }
        if (IsStopByte(c)) {
            if (position_ == 0) return kReject;
            // A header block cut short by a stop byte can still yield a title.
            if (!headersDone_) AnalyzeHeaders();
            *fileLength = position_;
            return kComplete;
        }
        if (!headersDone_) {
            headerBytes_.push_back(c);
            const std::size_t n = headerBytes_.size();
            // A blank line is LF LF or LF CR LF, so bare LF endings work too.
            const bool blockEnd = c == '\n' && n >= 2 &&
                                  (headerBytes_[n - 2] == '\n' || (n >= 3 && headerBytes_[n - 2] == '\r' && headerBytes_[n - 3] == '\n'));
            if (blockEnd || n > kMaxHeaderBlock) AnalyzeHeaders();
        } else if (!boundary_.empty()) {
            if (c == '\n') {
                // Counted before the call, so that endPosition_ falls after the LF.
                ++position_;
                OnLineEnd();
                continue;
            }
            if (line_.size() < boundary_.size() + kBoundarySlack) {
                line_.push_back(static_cast<char>(c));
            } else {
                lineTooLong_ = true;
            }
        } else if (headersDone_) {
            // Mailbox or single-part message: only a stop byte ends it, so skip to the next one.
            std::uint64_t j = i + 1;
            while (j < count && !IsStopByte(data[j])) ++j;
            position_ += j - i;
            // The loop's own increment then lands on j: from i = 10 with a stop byte at 50,
            // position_ grows by 40 and i becomes 49.
            i = j - 1;
            continue;
        }
        ++position_;
    }
    return kMore;
}

void MailParser::OnLineEnd() {
    if (!lineTooLong_) {
        // Only blanks go at the start: a CR there is a stray byte of the line, not its ending.
        const std::string_view trimmed = Trim(line_, " \t", " \t\r");
        // For boundary "abc" only "--abc--" passes, 3 + 4 characters; the part separator "--abc"
        // is too short.
        if (trimmed.size() == boundary_.size() + 4 && trimmed.substr(0, 2) == "--" &&
            trimmed.substr(trimmed.size() - 2) == "--" && trimmed.substr(2, boundary_.size()) == boundary_) {
            endPosition_ = position_;
        }
    }
    line_.clear();
    lineTooLong_ = false;
}

void MailParser::AnalyzeHeaders() {
    headersDone_ = true;
    MailHeaders headers;
    // If parsing fails, boundary_ stays empty and the body is treated as single-part.
    if (ParseMailHeaders(headerBytes_.data(), headerBytes_.size(), 0, headers)) {
        boundary_ = BoundaryOf(headers.contentType);
        title_ = MailTitle(headers);
    }
    std::vector<std::uint8_t>().swap(headerBytes_);
}

std::uint64_t MailParser::Finish(std::uint64_t fed, carve::HeaderMatch& match) {
    if (!headersDone_) AnalyzeHeaders();
    if (!title_.empty()) match.name = title_;
    // Input that stops within the white space after the closing boundary never completes in Feed,
    // so its end is reported here.
    return endPosition_ != 0 ? endPosition_ : fed;
}

void MailParser::Describe(carve::HeaderMatch& match) {
    if (!title_.empty()) match.name = title_;
}

std::uint8_t MailParser::EndConfidence() const {
    return endPosition_ != 0 ? carve::EndConfidence::kExact : carve::EndConfidence::kApproximate;
}

}  // namespace velmora::engine::formats::mail
