// Rich Text Format documents: one brace group opening with "{\rtf1". The parser follows the group
// nesting byte by byte, tokenises control words well enough to skip \bin data and to find the
// \title group, and ends the file at the brace that closes the outermost group (with a following
// line end).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/carve/format_registry.h"
#include "engine/formats/document/rtf_title.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kSignatureBytes = 6;  // "{\rtf1"
constexpr std::size_t kWordLetters = 32;
// Ten digits reach 9,999,999,999 at most, which cannot overflow the 64-bit parameter_.
constexpr std::uint32_t kParameterDigits = 10;
// Caps the memory used for the title; parsing goes on after the cap, only the capture stops.
constexpr std::size_t kTitleBytes = 1024;
// \bin data larger than this is not believed: one wrong number would swallow the files after it.
constexpr std::uint64_t kBinaryLimit = 1ull << 30;
constexpr std::uint32_t kDefaultCodePage = 1252;

bool IsLetter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsRtfDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool IsControl(std::uint8_t c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// A state machine whose whole state lives in its fields, so the input may be split between Feed
// calls at any byte. position_ counts the bytes accepted so far and becomes the file length.
class RtfParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        // A final answer is kept: later calls repeat it with the same length and look at no more
        // data.
        if (answer_ != kMore) {
            *fileLength = position_;
            return answer_;
        }
        std::uint64_t i = 0;
        while (i < count) {
            // The signature is counted without being compared here, since CheckHeader does that.
            // Its brace is already in the starting value of depth_.
            if (position_ < kSignatureBytes) {
                const std::uint64_t n = std::min(kSignatureBytes - position_, count - i);
                position_ += n;
                i += n;
                continue;
            }
            // Binary data is jumped over in bulk, so braces, backslashes and zero bytes in it have
            // no effect. With 5000 bytes left and 4096 in the buffer, 904 remain for the next
            // call.
            if (mode_ == kBinary) {
                const std::uint64_t n = std::min(binaryLeft_, count - i);
                position_ += n;
                binaryLeft_ -= n;
                i += n;
                if (binaryLeft_ == 0) mode_ = kText;
                continue;
            }
            bool again = false;
            const std::uint8_t r = Step(data[i], again);
            if (r != kMore) {
                answer_ = r;
                *fileLength = position_;
                return r;
            }
            // A byte asked for again is met in text or binary mode, and neither asks a second
            // time, so the loop always moves on.
            if (!again) ++i;
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        // Data may end right after the closing brace, or after a CR behind it, while Feed still
        // answers kMore. Both count as a whole file; an open group gives 0.
        if (mode_ != kAfterClose) return 0;
        Describe(match);
        return position_;
    }

    void Describe(carve::HeaderMatch& match) override {
        const std::wstring title = rtf::DecodeTitle(title_, codePage_);
        if (!title.empty()) match.name = title;
    }

private:
    enum Mode : std::uint8_t {
        kText = 0,
        kBackslash = 1,
        kWord = 2,
        kParameter = 3,
        kHexEscape = 4,
        kBinary = 5,
        kAfterClose = 6,
    };

    // One byte in modes 0-4 and 6; `again` asks for the same byte once more (a delimiter or an
    // abandoned escape that belongs to the text).
    std::uint8_t Step(std::uint8_t b, bool& again) {
        // Must come before the counting and the control check: a byte behind the last brace may
        // belong to something else and must not cause a reject.
        if (mode_ == kAfterClose) return AfterClose(b);
        // Title bytes are kept raw, escapes and inner braces included, for DecodeTitle to resolve.
        // Only the brace closing the title group itself is left out. The value is taken before the
        // mode changes, so that StepBack can undo exactly this byte.
        const bool captured = titleDepth_ != 0 && depth_ >= titleDepth_ && title_.size() < kTitleBytes &&
                              !(mode_ == kText && b == '}' && depth_ == titleDepth_);
        if (captured) title_.push_back(static_cast<char>(b));
        ++position_;
        if (IsControl(b)) return kReject;
        switch (mode_) {
            case kText:
                Text(b);
                return kMore;
            case kBackslash:
                if (IsLetter(b)) {
                    mode_ = kWord;
                    word_.assign(1, static_cast<char>(b));
                    parameter_ = 0;
                    digits_ = 0;
                    negative_ = false;
                } else if (b == '\'') {
                    mode_ = kHexEscape;
                    hexLeft_ = 2;
                    groupOpen_ = false;
                } else {
                    mode_ = kText;
                    if (b != '*') groupOpen_ = false;  // \* marks an optional destination
                }
                return kMore;
            case kWord:
                if (IsLetter(b)) {
                    // The 33rd letter rejects the file, as no word this long is accepted.
                    if (word_.size() >= kWordLetters) return kReject;
                    word_.push_back(static_cast<char>(b));
                } else if (IsRtfDigit(b)) {
                    mode_ = kParameter;
                    parameter_ = b - '0';
                    digits_ = 1;
                } else if (b == '-') {
                    mode_ = kParameter;
                    negative_ = true;
                } else {
                    return EndWord(b, captured, false, again);
                }
                return kMore;
            case kParameter:
                if (IsRtfDigit(b)) {
                    if (++digits_ > kParameterDigits) return kReject;
                    parameter_ = parameter_ * 10 + (b - '0');
                    return kMore;
                }
                // Reached when a minus sign has no digit behind it.
                if (digits_ == 0) return kReject;
                return EndWord(b, captured, true, again);
            case kHexEscape:
                if (b == '\\' || b == '{' || b == '}') {
                    // An escape cut short: the byte belongs to the text.
                    mode_ = kText;
                    // In \'4} the brace is uncounted here and then read as text, so it still
                    // closes its group and is counted once.
                    StepBack(captured);
                    again = true;
                } else if (--hexLeft_ == 0) {
                    mode_ = kText;
                }
                return kMore;
            default:
                return kReject;
        }
    }

    void Text(std::uint8_t b) {
        if (b == '\\') {
            mode_ = kBackslash;  // keeps the group-open flag: "{\title" names the group
            return;
        }
        if (b == '{') {
            ++depth_;
            groupOpen_ = true;
            return;
        }
        if (b == '}') {
            // Has to be compared before depth_ goes down, while it still names the group being
            // closed. In {\rtf1{\title A}} the depth runs 1, 2, 1, 0, and the title ends on the
            // step from 2 to 1.
            if (titleDepth_ != 0 && depth_ == titleDepth_) titleDepth_ = 0;
            if (--depth_ == 0) mode_ = kAfterClose;
        }
        // Line ends leave the flag alone, so a \title on the line after its opening brace still
        // names the group.
        if (b != '\r' && b != '\n') groupOpen_ = false;
    }

    // Acts on a finished control word. The delimiter has already been counted by Step, and
    // captured if it lies in the title, so a delimiter that is not a space has to be given back.
    std::uint8_t EndWord(std::uint8_t delimiter, bool captured, bool hasParameter, bool& again) {
        mode_ = kText;
        const bool firstInGroup = groupOpen_;
        groupOpen_ = false;
        if (hasParameter && word_ == "bin") {
            if (negative_ || parameter_ > kBinaryLimit) return kReject;
            // \bin0 has no data; entering binary mode with nothing left would serve no purpose.
            if (parameter_ > 0) {
                mode_ = kBinary;
                binaryLeft_ = parameter_;
            }
        } else if (hasParameter && word_ == "ansicpg" && !negative_ && parameter_ >= 1 && parameter_ <= 65535) {
            codePage_ = static_cast<std::uint32_t>(parameter_);
        } else if (word_ == "title" && firstInGroup && titleDepth_ == 0 && title_.empty()) {
            // Capture starts with the next byte. The tests before it let only the first title that
            // holds any bytes be kept.
            titleDepth_ = depth_;
        }
        // A space is part of the control word and is used up; any other byte belongs to what
        // follows.
        if (delimiter != ' ') {
            if (mode_ == kBinary) {
                --position_;  // the delimiter is the first byte of the binary data
            } else {
                StepBack(captured);
            }
            again = true;
        }
        return kMore;
    }

    // Takes back the byte Step has just counted. `captured` must be the value from that same step,
    // or a title byte that was read earlier would be removed.
    void StepBack(bool captured) {
        --position_;
        if (captured) title_.pop_back();
    }

    // Adds at most one line end to the file: CR LF adds 2 bytes, a lone CR or LF adds 1, anything
    // else 0. After a CR the answer has to wait for the next byte.
    std::uint8_t AfterClose(std::uint8_t b) {
        if (afterCr_) {
            if (b == '\n') ++position_;
            return kComplete;
        }
        if (b == '\n') {
            ++position_;
            return kComplete;
        }
        if (b == '\r') {
            ++position_;
            afterCr_ = true;
            return kMore;
        }
        return kComplete;
    }

    Mode mode_ = kText;
    std::uint64_t position_ = 0;
    std::int64_t depth_ = 1;  // the brace of "{\rtf1"
    // Set by an opening brace and kept through line ends, a backslash and \*, so it tells whether
    // a word is the first in its group.
    bool groupOpen_ = false;
    std::string word_;
    std::uint64_t parameter_ = 0;
    std::uint32_t digits_ = 0;
    bool negative_ = false;
    int hexLeft_ = 0;
    std::uint64_t binaryLeft_ = 0;
    bool afterCr_ = false;
    std::uint32_t codePage_ = kDefaultCodePage;
    // Depth of the title group being captured, 0 outside it.
    std::int64_t titleDepth_ = 0;
    std::string title_;
    std::uint8_t answer_ = kMore;
};

class RtfModule final : public carve::IFormatModule {
public:
    RtfModule() : d_("rtf", {"rtf"}, 512, 32, 1ull << 30) { d_.signatures = {{0, {'{', '\\', 'r', 't', 'f', '1'}}}; }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        if (length < 16 || std::memcmp(data, "{\\rtf1", 6) != 0) return false;
        const std::uint8_t seventh = data[6];
        // A digit or letter here would make it another control word, such as \rtf10.
        if (seventh != '\n' && seventh != '\r' && seventh != ' ' && seventh != '\\' && seventh != '{') return false;
        for (std::uint64_t k = 6; k < length; ++k) {
            if (data[k] == 0) {
                // A zero from byte 16 on ends the scan without failing it, so a short document
                // followed by zero fill still passes.
                if (k < 16) return false;
                break;
            }
            if (IsControl(data[k]) || data[k] == 0x7F) return false;
        }
        match.score = 85;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<RtfParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Must stand before the registration, which takes its address: objects in one file are initialised
// in the order of their definition.
const RtfModule rtfModule;
const carve::FormatRegistration rtfModuleRegistration(&rtfModule);

}  // namespace
}  // namespace velmora::engine::formats
