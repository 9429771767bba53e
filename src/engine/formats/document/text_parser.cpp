#include "engine/formats/document/text_parser.h"

#include <algorithm>

#include "engine/formats/document/text_classifier.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr char kHtmlEnd[] = "</html>";

bool IsStop(std::uint32_t c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1A && c != 0x1B) || c == 0x7F;
}
std::uint32_t Lower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

std::uint8_t TextParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (answer_ != kMore) {
        *fileLength = answerLength_;
        return answer_;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t r = Byte(data[i], fileLength);
        if (r != kMore) {
            answer_ = r;
            answerLength_ = *fileLength;
            return r;
        }
    }
    return kMore;
}

std::uint64_t TextParser::Finish(std::uint64_t fed, carve::HeaderMatch&) {
    if (ended_) return endPosition_;
    if (closedEnd_ != 0) return closedEnd_;
    if (kind_ == TextKind::kJson || kind_ == TextKind::kXml || kind_ == TextKind::kHtml) {
        confidence_ = carve::EndConfidence::kUnverified;
    }
    const std::uint64_t length = std::min(position_, fed);
    return Utf16() ? length & ~std::uint64_t{1} : length;
}

std::uint8_t TextParser::Byte(std::uint8_t b, std::uint64_t* fileLength) {
    if (!started_) {
        head_[headCount_++] = b;
        if (headCount_ < 2) return kMore;
        started_ = true;
        if ((head_[0] == 0xFF && head_[1] == 0xFE) || (head_[0] == 0xFE && head_[1] == 0xFF)) {
            encoding_ = head_[0] == 0xFF ? TextEncoding::kUtf16Le : TextEncoding::kUtf16Be;
            position_ = 2;
            return kMore;
        }
        const std::uint8_t first = Byte(head_[0], fileLength);
        return first != kMore ? first : Byte(head_[1], fileLength);
    }
    ++position_;
    if (!Utf16()) return Character(b, b, fileLength);
    unit_[unitCount_++] = b;
    if (unitCount_ < 2) return kMore;
    unitCount_ = 0;
    const std::uint32_t u = encoding_ == TextEncoding::kUtf16Be ? (unit_[0] << 8 | unit_[1]) : (unit_[1] << 8 | unit_[0]);
    std::uint32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (highSurrogatePending_) return EndAt(position_ - 4, fileLength);
        highSurrogatePending_ = true;
        return kMore;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
        if (!highSurrogatePending_) return EndAt(position_ - 2, fileLength);
        highSurrogatePending_ = false;
        c = 0x80;
    } else if (highSurrogatePending_) {
        return EndAt(position_ - 4, fileLength);
    } else if (u == 0xFFFE || u == 0xFFFF) {
        return EndAt(position_ - 2, fileLength);
    } else if (u > 0x7F) {
        c = 0x80;
    }
    return Character(b, c, fileLength);
}

std::uint8_t TextParser::Character(std::uint8_t b, std::uint32_t c, std::uint64_t* fileLength) {
    if (ended_) return AfterEnd(c, fileLength);
    if (IsStop(c)) {
        // Malformed UTF-8 on the last line only: the text most likely ended at the line before.
        if (!Utf16() && c != 0 && !earlierLineInvalid_ && (lineInvalid_ || utf8Remaining_ > 0) && lastLineEnd_ != 0) {
            return EndAt(lastLineEnd_, fileLength);
        }
        return EndAt(position_ - (Utf16() ? 2 : 1), fileLength);
    }
    if (!Utf16()) TrackUtf8(b);
    if (c == 0x1A) return EndAt(position_, fileLength);
    Structure(c);
    return kMore;
}

std::uint8_t TextParser::AfterEnd(std::uint32_t c, std::uint64_t* fileLength) {
    if (afterEnd_ == 0 && (c == '\r' || c == '\n')) {
        endPosition_ = position_;
        afterEnd_ = c == '\r' ? 1 : 2;
        return kMore;
    }
    if (afterEnd_ == 1 && c == '\n') {
        endPosition_ = position_;
        afterEnd_ = 2;
        return kMore;
    }
    afterEnd_ = 2;
    if (kind_ == TextKind::kJson) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return kMore;
        if (c == '[' || c == '{') {
            // A further top-level value continues the same file (JSON lines, concatenated JSON),
            // once it closes too.
            closedEnd_ = endPosition_;
            ended_ = false;
            afterEnd_ = 0;
            Structure(c);
            return kMore;
        }
    }
    *fileLength = endPosition_;
    return kComplete;
}

std::uint8_t TextParser::EndAt(std::uint64_t length, std::uint64_t* fileLength) {
    if (ended_) {
        length = endPosition_;
    } else if (closedEnd_ != 0) {
        length = closedEnd_;
    } else if (kind_ == TextKind::kJson || kind_ == TextKind::kXml || kind_ == TextKind::kHtml) {
        confidence_ = carve::EndConfidence::kUnverified;
    }
    if (length == 0) return kReject;
    *fileLength = length;
    return kComplete;
}

void TextParser::TrackUtf8(std::uint8_t b) {
    if (utf8Remaining_ > 0) {
        if (b >= utf8Low_ && b <= utf8High_) {
            --utf8Remaining_;
            utf8Low_ = 0x80;
            utf8High_ = 0xBF;
            return;
        }
        lineInvalid_ = true;
        utf8Remaining_ = 0;
        utf8Low_ = 0x80;
        utf8High_ = 0xBF;
    }
    if (b == '\n') {
        if (lineInvalid_) earlierLineInvalid_ = true;
        lineInvalid_ = false;
        lastLineEnd_ = position_;
    } else if (b >= 0xC2 && b <= 0xDF) {
        utf8Remaining_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        utf8Remaining_ = 2;
        if (b == 0xE0) utf8Low_ = 0xA0;
        if (b == 0xED) utf8High_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        utf8Remaining_ = 3;
        if (b == 0xF0) utf8Low_ = 0x90;
        if (b == 0xF4) utf8High_ = 0x8F;
    } else if (b >= 0x80) {
        lineInvalid_ = true;
    }
}

void TextParser::Structure(std::uint32_t c) {
    if (kind_ == TextKind::kJson) Json(c);
    if (kind_ == TextKind::kXml) Xml(c);
    if (kind_ == TextKind::kHtml) Html(c);
}

void TextParser::Close() {
    ended_ = true;
    afterEnd_ = 0;
    endPosition_ = position_;
}

void TextParser::Json(std::uint32_t c) {
    if (inString_) {
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            inString_ = false;
        }
        return;
    }
    if (c == '"') {
        inString_ = true;
    } else if (c == '[' || c == '{') {
        ++depth_;
    } else if ((c == ']' || c == '}') && depth_ > 0) {
        if (--depth_ == 0) Close();
    }
}

void TextParser::Xml(std::uint32_t c) {
    switch (tagState_) {
        case 0:
            if (c == '<') tagState_ = 1;
            break;
        case 1:
            if (c == '/') {
                tagState_ = 4;
            } else if (c == '?' || c == '!') {
                tagState_ = c == '?' ? 5 : 6;
                counter_ = 0;
            } else {
                tagState_ = 2;
                slashSeen_ = false;
            }
            break;
        case 2:
            if (c == '"' || c == '\'') {
                quote_ = static_cast<std::uint8_t>(c);
                tagState_ = 3;
            } else if (c == '>') {
                tagState_ = 0;
                if (!slashSeen_) {
                    ++depth_;
                    rootOpened_ = true;
                } else if (depth_ == 0) {
                    Close();
                }
            } else {
                slashSeen_ = c == '/';
            }
            break;
        case 3:
            if (c == quote_) tagState_ = 2;
            break;
        case 4:
            if (c == '>') {
                tagState_ = 0;
                if (depth_ > 0 && --depth_ == 0 && rootOpened_) Close();
            }
            break;
        case 5:
            if (c == '>' && counter_ == 1) tagState_ = 0;
            counter_ = c == '?' ? 1 : 0;
            break;
        case 6:
            if (counter_ == 0 && c == '-') {
                counter_ = 1;
            } else if (counter_ == 0 && c == '[') {
                tagState_ = 8;
            } else if (counter_ == 1 && c == '-') {
                tagState_ = 7;
                counter_ = 0;
            } else if (c == '>') {
                tagState_ = 0;
            } else {
                tagState_ = 9;
                declBrackets_ = c == '[' ? 1 : 0;
            }
            break;
        case 7:
        case 8:
            if (c == (tagState_ == 7 ? '-' : ']')) {
                ++counter_;
            } else if (c == '>' && counter_ > 1) {
                tagState_ = 0;
            } else {
                counter_ = 0;
            }
            break;
        case 9:
            if (c == '[') {
                ++declBrackets_;
            } else if (c == ']') {
                if (declBrackets_ > 0) --declBrackets_;
            } else if (c == '>' && declBrackets_ == 0) {
                tagState_ = 0;
            }
            break;
        default:
            tagState_ = 0;
            break;
    }
}

void TextParser::Html(std::uint32_t c) {
    if (Lower(c) == static_cast<std::uint8_t>(kHtmlEnd[counter_])) {
        if (++counter_ == 7) {
            counter_ = 0;
            Close();
        }
        return;
    }
    counter_ = c == '<' ? 1 : 0;
}

}  // namespace velmora::engine::formats
