/*
 * Converts text between byte encodings and wide strings, and trims, formats and lower-cases wide
 * text. UTF-8, code-page and case work goes to the platform layer, while UTF-16LE units,
 * placeholders and trimming are handled here. The three decoders give an empty string for a null
 * pointer. Nothing is kept between calls.
 */
#include "core/text.h"

#include <climits>

#include "platform/codepage.h"
#include "platform/text_case.h"

namespace velmora::core {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == 0xFEFF; }

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

std::wstring_view TrimWide(std::wstring_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    // The result points into the caller's characters and must not outlive them; all-blank text
    // gives an empty view.
    return text.substr(begin, end - begin);
}

std::wstring FormatText(std::wstring_view format, std::initializer_list<std::wstring_view> arguments) {
    std::wstring out;
    out.reserve(format.size() + 16);
    const std::size_t count = arguments.size();
    std::size_t i = 0;
    while (i < format.size()) {
        const wchar_t c = format[i];
        // Doubled braces are tested before placeholders, so "{{0}}" gives "{0}" and not argument
        // 0.
        if (c == L'{' && i + 1 < format.size() && format[i + 1] == L'{') {
            out.push_back(L'{');
            i += 2;
            continue;
        }
        if (c == L'}' && i + 1 < format.size() && format[i + 1] == L'}') {
            out.push_back(L'}');
            i += 2;
            continue;
        }
        if (c == L'{') {
            std::size_t j = i + 1;
            std::size_t number = 0;
            bool overflow = false;
            while (j < format.size() && IsDigit(format[j])) {
                // This bound keeps number * 10 + 9 within size_t; after an overflow the digits are
                // still skipped, and the test below then refuses the placeholder.
                if (number > (SIZE_MAX - 9) / 10) overflow = true;
                if (!overflow) number = number * 10 + static_cast<std::size_t>(format[j] - L'0');
                ++j;
            }
            // At least one digit is required, so "{}" stays as text, as does "{5}" with two
            // arguments. Inserted text is not scanned again, so braces inside an argument survive.
            if (j > i + 1 && j < format.size() && format[j] == L'}' && !overflow && number < count) {
                out.append(*(arguments.begin() + number));
                i = j + 1;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::wstring Utf16LeToWide(const std::uint8_t* bytes, std::size_t units, bool stopAtNul) {
    std::wstring out;
    if (bytes == nullptr) return out;
    out.reserve(units);
    auto unitAt = [bytes](std::size_t j) {
        return static_cast<std::uint16_t>(bytes[2 * j] | (bytes[2 * j + 1] << 8));
    };
    for (std::size_t j = 0; j < units; ++j) {
        const std::uint16_t u = unitAt(j);
        if (u == 0 && stopAtNul) break;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate without a low one after it becomes U+FFFD and the next unit is
            // decoded by itself: D83D 0041 gives U+FFFD, then 'A'.
            if (j + 1 < units) {
                const std::uint16_t next = unitAt(j + 1);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    out.push_back(static_cast<wchar_t>(u));
                    out.push_back(static_cast<wchar_t>(next));
                    ++j;
                    continue;
                }
            }
            out.push_back(static_cast<wchar_t>(0xFFFD));
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

std::wstring Utf8BytesToWide(const std::uint8_t* bytes, std::size_t length, bool stopAtNul) {
    if (bytes == nullptr) return {};
    std::size_t n = length;
    if (stopAtNul) {
        for (n = 0; n < length && bytes[n] != 0; ++n) {
        }
    }
    return platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

std::wstring CodePageToWide(const std::uint8_t* bytes, std::size_t length, std::uint32_t codePage) {
    if (bytes == nullptr || length == 0 || length > static_cast<std::size_t>(INT_MAX)) return {};
    std::wstring out;
    // The length is not zero here, so an empty result counts as a failed decode too.
    if (platform::DecodeCodePage(codePage, bytes, length, out) && !out.empty()) return out;
    // Starts with all U+FFFD, then puts ASCII back: bytes 41 E9 give 'A', U+FFFD.
    out.assign(length, static_cast<wchar_t>(0xFFFD));
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] < 0x80) out[i] = static_cast<wchar_t>(bytes[i]);
    }
    return out;
}

std::wstring ToLowerInvariant(std::wstring_view text) {
    std::wstring out(text);
    // On failure the input is copied anew, so nothing the failed call left in the working copy
    // reaches the caller.
    if (out.empty() || platform::LowerCaseInvariant(out)) return out;
    return std::wstring(text);
}

std::string WideToUtf16LeBytes(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (wchar_t c : text) {
        const auto unit = static_cast<std::uint16_t>(static_cast<std::uint32_t>(c) & 0xFFFF);
        // Low byte first: U+20AC is written as AC 20.
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

}  // namespace velmora::core
