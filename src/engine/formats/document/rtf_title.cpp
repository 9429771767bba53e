#include "engine/formats/document/rtf_title.h"

#include "core/text.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::rtf {
namespace {

constexpr std::size_t kWordLetters = 32;
// Reading stops once the value passes this, so it is at most 999,999,999 and cannot overflow.
constexpr std::uint64_t kNumberLimit = 99999999;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int Hex(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class TitleDecoder {
public:
    explicit TitleDecoder(std::uint32_t codePage) : codePage_(codePage) {}

    std::wstring Run(std::string_view t) {
        std::size_t i = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c != '\\') {
                // Braces and raw line ends are markup; they bypass Add and so do not use up the
                // skip count.
                if (c != '\r' && c != '\n' && c != '{' && c != '}') Add(c);
                ++i;
                continue;
            }
            if (i + 1 >= t.size()) break;
            const char d = t[i + 1];
            if (d == '\'') {
                if (i + 3 >= t.size()) break;  // an escape cut off by the end
                const int high = Hex(t[i + 2]);
                const int low = Hex(t[i + 3]);
                if (high >= 0 && low >= 0) Add(static_cast<char>(high << 4 | low));
                i += 4;
            } else if (IsLetter(d)) {
                i = ControlWord(t, i + 1);
            } else {
                if (d == '\\' || d == '{' || d == '}') Add(d);
                if (d == '~') Add(' ');
                i += 2;
            }
        }
        Flush();
        return NormalizeTitle(text_);
    }

private:
    std::size_t ControlWord(std::string_view t, std::size_t at) {
        std::string word;
        while (at < t.size() && IsLetter(t[at]) && word.size() < kWordLetters) word.push_back(t[at++]);
        bool negative = false;
        if (at < t.size() && t[at] == '-') {
            negative = true;
            ++at;
        }
        bool hasNumber = false;
        std::uint64_t value = 0;
        while (at < t.size() && IsDigit(t[at]) && value <= kNumberLimit) {
            value = value * 10 + static_cast<std::uint64_t>(t[at++] - '0');
            hasNumber = true;
        }
        // One space ends the word and is not text.
        if (at < t.size() && t[at] == ' ') ++at;
        if (word == "u" && hasNumber) {
            Flush();
            const std::int64_t signedValue = negative ? 65536 - static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
            text_.push_back(signedValue >= 1 && signedValue <= 65535 ? static_cast<wchar_t>(signedValue) : L'\xFFFD');
            skip_ = fallback_;
        } else if (word == "uc" && hasNumber && !negative && value <= 15) {
            fallback_ = static_cast<int>(value);
        } else if (word == "tab" || word == "line" || word == "par") {
            Add(' ');
        }
        return at;
    }

    void Add(char c) {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        run_.push_back(c);
    }

    // Converts the run in one piece because a character may span two escapes: \'82\'a0 is a single
    // character in code page 932.
    void Flush() {
        if (run_.empty()) return;
        text_ += core::CodePageToWide(reinterpret_cast<const std::uint8_t*>(run_.data()), run_.size(), codePage_);
        run_.clear();
    }

    std::uint32_t codePage_;
    int fallback_ = 1;
    int skip_ = 0;
    std::string run_;
    std::wstring text_;
};

}  // namespace

std::wstring DecodeTitle(std::string_view bytes, std::uint32_t codePage) { return TitleDecoder(codePage).Run(bytes); }

}  // namespace velmora::engine::formats::rtf
