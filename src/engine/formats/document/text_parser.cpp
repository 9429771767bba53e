#include "engine/formats/document/text_parser.h"

#include <algorithm>

#include "engine/formats/document/text_classifier.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr char kHtmlEnd[] = "</html>";

constexpr std::uint64_t kNone = ~std::uint64_t{0};
// The least text the classifier judges; a shorter stretch of malformed bytes says nothing of a
// code page, and is taken for what follows the text.
constexpr std::uint64_t kJudgedText = 32;
// Text bytes before the first malformed one on its line: fewer are what noise holds by chance
// before its first byte of 0x80 or above; more are the text's own unfinished last line.
constexpr std::uint64_t kOwnLine = 8;
// Files begin on sector boundaries at the earliest.
constexpr std::uint64_t kSector = 512;

bool IsStop(std::uint32_t c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1A && c != 0x1B) || c == 0x7F;
}
std::uint32_t Lower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
std::uint8_t Surest(std::uint8_t a, std::uint8_t b) { return std::max(a, b); }

// The classifier's tests over a stretch of `length` bytes. Single-byte text: a few stray bytes
// beside real multi-byte characters, malformed and multi-byte bytes at most 15 %, or spaces at
// least 8 % (a single-byte code page). UTF-16: at most 30 % beyond ASCII, or broken into lines.
// Random bytes fail them.
template <typename Counts>
bool LooksLikeText(const Counts& c, std::uint64_t length, bool utf16) {
    if (utf16) return c.mbChars * 10 <= c.chars * 3 || c.breaks > 0;
    return (c.invalid <= 2 && (c.invalid == 0 || c.mbChars > 0)) || (c.invalid + c.mbBytes) * 100 <= length * 15 ||
           c.spaces * 100 >= length * 8;
}

}  // namespace

TextParser::Counts& TextParser::Counts::operator+=(const Counts& o) {
    invalid += o.invalid;
    mbBytes += o.mbBytes;
    mbChars += o.mbChars;
    wide += o.wide;
    chars += o.chars;
    spaces += o.spaces;
    breaks += o.breaks;
    return *this;
}

TextParser::Counts& TextParser::Counts::operator-=(const Counts& o) {
    invalid -= o.invalid;
    mbBytes -= o.mbBytes;
    mbChars -= o.mbChars;
    wide -= o.wide;
    chars -= o.chars;
    spaces -= o.spaces;
    breaks -= o.breaks;
    return *this;
}

std::uint8_t TextParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (answer_ != kMore) {
        *fileLength = answerLength_;
        return answer_;
    }
    for (std::uint64_t i = 0; i < count;) {
        if (const std::uint64_t n = PlainRun(data + i, count - i); n != 0) {
            i += n;
            continue;
        }
        const std::uint8_t r = Byte(data[i++], fileLength);
        if (r != kMore) {
            answer_ = r;
            answerLength_ = *fileLength;
            return r;
        }
    }
    return kMore;
}

// Most of a text is printable ASCII between the characters its structure turns on: such bytes only
// move the position on and count the line's spaces (Byte, Character and TrackUtf8 do nothing else
// with them), so they are passed over in one loop instead of a call chain each.
std::uint64_t TextParser::PlainRun(const std::uint8_t* data, std::uint64_t count) {
    if (!started_ || Utf16() || ended_ || utf8Remaining_ != 0) return 0;
    // The characters that change the structure's state where it is now; "" for every one.
    const char* turning = "";
    switch (kind_) {
        case TextKind::kJson:
            if (escaped_) return 0;
            turning = inString_ ? "\\\"" : "\"[]{}";
            break;
        case TextKind::kXml:
            if (tagState_ == 0) {
                turning = "<";
            } else if (tagState_ == 3) {
                if (quote_ != '"' && quote_ != '\'') return 0;
                turning = quote_ == '"' ? "\"" : "'";
            } else if (tagState_ == 2 && !slashSeen_) {
                turning = "\"'>/";
            } else {
                return 0;
            }
            break;
        case TextKind::kHtml:
            if (counter_ != 0) return 0;
            turning = "<";
            break;
        default: break;
    }
    std::uint64_t stops[2] = {0, 0};  // by ASCII code, for a test per byte
    for (const char* t = turning; *t != 0; ++t) stops[*t >> 6] |= std::uint64_t{1} << (*t & 63);
    std::uint64_t n = 0;
    std::uint64_t spaces = 0;
    for (; n < count; ++n) {
        const std::uint8_t b = data[n];
        if (b == '\t' || b == ' ') {
            ++spaces;
            continue;
        }
        if (b < 0x20 || b > 0x7E || ((stops[b >> 6] >> (b & 63)) & 1) != 0) break;
    }
    position_ += n;
    line_.spaces += spaces;
    return n;
}

std::uint64_t TextParser::Finish(std::uint64_t fed, carve::HeaderMatch&) {
    if (ended_) {
        // Blanks that run up to where the data stops are the file's, as before a NUL.
        if (afterEnd_ == 2 && blankRun_ == std::min(position_, fed)) return blankRun_;
        if (blankRun_ > endPosition_) confidence_ = Surest(confidence_, carve::EndConfidence::kApproximate);
        return endPosition_;
    }
    if (closedEnd_ != 0) return closedEnd_;
    if (kind_ == TextKind::kJson || kind_ == TextKind::kXml || kind_ == TextKind::kHtml) {
        confidence_ = carve::EndConfidence::kUnverified;
    }
    std::uint64_t length = std::min(position_, fed);
    if (!started_) return length;
    if (Utf16()) length &= ~std::uint64_t{1};
    const Cut cut = Settle(length, Stop::dataEnd);
    confidence_ = Surest(confidence_, cut.confidence);
    return cut.length;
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
    std::uint32_t codePoint = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (highSurrogatePending_) return EndAt(position_ - 4, Stop::control, fileLength);
        highSurrogatePending_ = true;
        return kMore;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
        if (!highSurrogatePending_) return EndAt(position_ - 2, Stop::control, fileLength);
        highSurrogatePending_ = false;
        c = 0x80;
        codePoint = 0x10000;  // beyond the basic plane: which one does not matter here
    } else if (highSurrogatePending_) {
        return EndAt(position_ - 4, Stop::control, fileLength);
    } else if (u == 0xFFFE || u == 0xFFFF) {
        return EndAt(position_ - 2, Stop::control, fileLength);
    } else if (u > 0x7F) {
        c = 0x80;
    }
    return Character(codePoint, c, fileLength);
}

std::uint8_t TextParser::Character(std::uint32_t raw, std::uint32_t c, std::uint64_t* fileLength) {
    if (ended_) return AfterEnd(c, fileLength);
    if (IsStop(c)) return EndAt(position_ - (Utf16() ? 2 : 1), c == 0 ? Stop::end : Stop::control, fileLength);
    if (Utf16()) {
        TrackUtf16(raw, position_ - (raw >= 0x10000 ? 4 : 2));
    } else {
        TrackUtf8(static_cast<std::uint8_t>(raw));
    }
    if (c == 0x1A) return EndAt(position_, Stop::end, fileLength);
    Structure(c);
    return kMore;
}

// After the outer structure closed: one line break belongs to the file wherever it lies. More
// blanks are the file's where a NUL follows them (zeros after a file's last byte); before other
// bytes they may be the file's or the next data's, and the end is only approximate. In XML the
// comments and processing instructions allowed after the root go on with the file when they begin
// in the sector of the end: the next file begins on a sector boundary at the earliest. What
// follows a JSON value may be a further value of the same file.
std::uint8_t TextParser::AfterEnd(std::uint32_t c, std::uint64_t* fileLength) {
    const std::uint64_t at = position_ - (Utf16() ? 2 : 1);
    const bool blank = c == '\t' || c == '\n' || c == '\r' || c == ' ';
    if (afterEnd_ == 0 && (c == '\r' || c == '\n')) {
        endPosition_ = blankRun_ = position_;
        afterEnd_ = c == '\r' ? 1 : 2;
        return kMore;
    }
    if (kind_ == TextKind::kHtml && afterEnd_ == 0 && !blank && c != '<' && !IsStop(c) && at < sectorEnd_) {
        // Text right after "</html>" (a script's string that writes a page, say): that was no end.
        // The page ends at a later "</html>", or here if none comes.
        closedEnd_ = endPosition_;
        ended_ = false;
        Structure(c);
        return kMore;
    }
    if (afterEnd_ == 1 && c == '\n') {
        endPosition_ = blankRun_ = position_;
        afterEnd_ = 2;
        return kMore;
    }
    if (afterEnd_ == 3) {
        // A "<" followed the root: a comment or processing instruction goes on with the file,
        // which ends again where it closes (and where the root ended if it never does).
        if (c == '!' || c == '?') {
            closedEnd_ = endPosition_;
            ended_ = false;
            afterEnd_ = 0;
            tagState_ = 1;
            Structure(c);
            return kMore;
        }
        return Settled(fileLength);
    }
    afterEnd_ = 2;
    if (c == 0) {
        *fileLength = blankRun_;
        return kComplete;
    }
    if (blank && at == blankRun_) {
        blankRun_ = position_;
        return kMore;
    }
    if (blank && kind_ == TextKind::kJson) return kMore;
    if (kind_ == TextKind::kXml && c == '<' && at == blankRun_ && at < sectorEnd_) {
        afterEnd_ = 3;
        return kMore;
    }
    if (kind_ == TextKind::kJson && (c == '[' || c == '{')) {
        // A further top-level value continues the same file (JSON lines, concatenated JSON),
        // once it closes too.
        closedEnd_ = endPosition_;
        ended_ = false;
        afterEnd_ = 0;
        Structure(c);
        return kMore;
    }
    return Settled(fileLength);
}

std::uint8_t TextParser::Settled(std::uint64_t* fileLength) {
    if (blankRun_ > endPosition_) confidence_ = Surest(confidence_, carve::EndConfidence::kApproximate);
    *fileLength = endPosition_;
    return kComplete;
}

std::uint8_t TextParser::EndAt(std::uint64_t length, Stop stop, std::uint64_t* fileLength) {
    if (ended_) {
        length = endPosition_;
        if (blankRun_ > endPosition_) confidence_ = Surest(confidence_, carve::EndConfidence::kApproximate);
    } else if (closedEnd_ != 0) {
        length = closedEnd_;
    } else {
        if (kind_ == TextKind::kJson || kind_ == TextKind::kXml || kind_ == TextKind::kHtml) {
            confidence_ = carve::EndConfidence::kUnverified;
        }
        const Cut cut = Settle(length, stop);
        length = cut.length;
        confidence_ = Surest(confidence_, cut.confidence);
    }
    if (length == 0) return kReject;
    *fileLength = length;
    return kComplete;
}

// A text is followed by whatever the disk holds next: zeros, or the rest of a cluster and the
// next file, in which bytes that are no text come soon. The parser stops only at a control
// character (or a broken UTF-16 unit), so the bytes before it may already be foreign; the
// classifier would reject them.
// - A text that went on in one script (well-formed UTF-8; UTF-16 below U+0800) up to a stretch of
//   odd characters too short or too unlike text to be its own ended before it: at the line feed
//   before (exact when the odd characters begin the line: the text ended with its line), or
//   before the first odd character when a line's worth of text precedes it there.
// - An unfinished last line holding malformed bytes, in a text of a single-byte code page, or
//   characters beyond U+0800, in a UTF-16 text of such a script: cut back to its line feed when
//   it does not look like text; else kept, exact only before a NUL.
// - A control character other than NUL or SUB amid a line is no end a text is written with: the
//   text ended somewhere before it.
TextParser::Cut TextParser::Settle(std::uint64_t end, Stop stop) const {
    const std::uint64_t unit = Utf16() ? 2 : 1;
    std::uint64_t firstOdd = firstOdd_;
    std::uint64_t oddLineStart = oddLineStart_;
    Counts beforeOdd = beforeOdd_;
    Counts line = line_;
    const bool unfinished = !Utf16() && utf8Remaining_ > 0 && sequenceStart_ < end;
    if (unfinished) {
        line.invalid += end - sequenceStart_;
        if (firstOdd == kNone) {
            firstOdd = sequenceStart_;
            oddLineStart = lastLineEnd_;
            beforeOdd = line_;
        }
    }
    if (firstOdd != kNone && firstOdd < end && (oddLineStart != 0 || firstOdd >= kJudgedText)) {
        Counts since = sinceOddLine_;
        since += line;
        since -= beforeOdd;
        const std::uint64_t length = end - firstOdd;
        if (length < kJudgedText || !LooksLikeText(since, length, Utf16())) {
            if (firstOdd - oddLineStart >= kOwnLine * unit) return {firstOdd, carve::EndConfidence::kApproximate};
            return {oddLineStart, firstOdd == oddLineStart ? carve::EndConfidence::kExact
                                                           : carve::EndConfidence::kApproximate};
        }
    }
    const bool oddLine = Utf16() ? line.wide > 0 : line.invalid > 0;
    if (oddLine) {
        // A UTF-16 text of a wide script is not judged before a NUL: its last line, unbroken and
        // beyond ASCII, would look like noise.
        if (lastLineEnd_ != 0 && lastLineEnd_ < end && (!Utf16() || stop != Stop::end) &&
            !LooksLikeText(line, end - lastLineEnd_, Utf16())) {
            return {lastLineEnd_, carve::EndConfidence::kApproximate};
        }
        return {end, stop == Stop::control ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact};
    }
    if (stop == Stop::control && end != lastLineEnd_) return {end, carve::EndConfidence::kApproximate};
    return {end, carve::EndConfidence::kExact};
}

void TextParser::Odd(std::uint64_t at) {
    if (firstOdd_ != kNone) return;
    firstOdd_ = at;
    oddLineStart_ = lastLineEnd_;
    beforeOdd_ = line_;
}

void TextParser::LineEnd() {
    ++line_.breaks;
    lastLineEnd_ = position_;
    if (firstOdd_ != kNone) {
        sinceOddLine_ += line_;
        sinceOddLine_ -= beforeOdd_;
        beforeOdd_ = {};
    }
    line_ = {};
}

void TextParser::TrackUtf8(std::uint8_t b) {
    if (utf8Remaining_ > 0) {
        if (b >= utf8Low_ && b <= utf8High_) {
            utf8Low_ = 0x80;
            utf8High_ = 0xBF;
            if (--utf8Remaining_ == 0) {
                ++line_.mbChars;
                line_.mbBytes += position_ - sequenceStart_;
            }
            return;
        }
        // The sequence broke off: its bytes so far were no character; this one starts afresh.
        Odd(sequenceStart_);
        line_.invalid += position_ - 1 - sequenceStart_;
        utf8Remaining_ = 0;
        utf8Low_ = 0x80;
        utf8High_ = 0xBF;
    }
    if (b == '\n') return LineEnd();
    if (b == '\r') ++line_.breaks;
    if (b == ' ' || b == '\t') ++line_.spaces;
    if (b < 0x80) return;
    sequenceStart_ = position_ - 1;
    if (b >= 0xC2 && b <= 0xDF) {
        utf8Remaining_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        utf8Remaining_ = 2;
        if (b == 0xE0) utf8Low_ = 0xA0;
        if (b == 0xED) utf8High_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        utf8Remaining_ = 3;
        if (b == 0xF0) utf8Low_ = 0x90;
        if (b == 0xF4) utf8High_ = 0x8F;
    } else {
        Odd(position_ - 1);
        ++line_.invalid;
    }
}

void TextParser::TrackUtf16(std::uint32_t codePoint, std::uint64_t start) {
    if (codePoint == '\n') return LineEnd();
    if (codePoint >= 0x800) Odd(start);
    ++line_.chars;
    if (codePoint == '\r') ++line_.breaks;
    if (codePoint == ' ' || codePoint == '\t') ++line_.spaces;
    if (codePoint >= 0x80) ++line_.mbChars;
    if (codePoint >= 0x800) ++line_.wide;
}

void TextParser::Structure(std::uint32_t c) {
    if (kind_ == TextKind::kJson) Json(c);
    if (kind_ == TextKind::kXml) Xml(c);
    if (kind_ == TextKind::kHtml) Html(c);
}

void TextParser::Close() {
    ended_ = true;
    afterEnd_ = 0;
    endPosition_ = blankRun_ = position_;
    sectorEnd_ = (position_ + kSector - 1) / kSector * kSector;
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
    const std::uint8_t before = tagState_;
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
    // A comment or processing instruction after the root that closes ends the document again.
    if (tagState_ == 0 && before >= 5 && depth_ == 0 && rootOpened_ && !ended_) Close();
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
