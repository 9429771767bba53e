/*
 * Makes text fit on one log line, turns such text back, and logs the warning for a refused commit.
 * Escaping replaces a special character with a backslash sequence and copies the rest. Unescaping
 * reads those sequences from left to right, so a round trip returns the original characters.
 */
#include "engine/safety/audit.h"

#include <charconv>

#include "core/engine_log.h"
#include "core/text.h"

namespace velmora::engine::safety {
namespace {

// C0 and C1 controls, DEL, and the Unicode line and paragraph separators: anything a log reader
// might take for the end of a line.
bool NeedsUnicodeEscape(wchar_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::wstring EscapeAuditField(std::wstring_view text) {
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        switch (c) {
            case L'\\': out += L"\\\\"; break;
            case L'"': out += L"\\\""; break;
            case L'\r': out += L"\\r"; break;
            case L'\n': out += L"\\n"; break;
            case L'\t': out += L"\\t"; break;
            default:
                if (NeedsUnicodeEscape(c)) {
                    const auto unit = static_cast<unsigned>(c);
                    out += L"\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// A false return can leave the part decoded so far in `out`, so the result has to be checked
// before `out` is used.
bool UnescapeAuditField(std::wstring_view text, std::wstring& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case L'\\': out += L'\\'; break;
            case L'"': out += L'"'; break;
            case L'r': out += L'\r'; break;
            case L'n': out += L'\n'; break;
            case L't': out += L'\t'; break;
            case L'u': {
                // `i` stands on the "u" and is below the size, so the subtraction cannot wrap.
                if (text.size() - i < 5) return false;  // "u" and four digits
                const std::string digits = platform::WideToUtf8(text.substr(i + 1, 4));
                unsigned value = 0;
                const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
                // from_chars stops at the first character that is no hex digit, so "00g1" is
                // caught by `end` and not by `error`.
                if (error != std::errc() || end != digits.data() + digits.size() || digits.size() != 4) return false;
                out += static_cast<wchar_t>(value);
                i += 4;
                break;
            }
            default: return false;
        }
    }
    return true;
}

void ReportCommitRefusal(std::string_view reason) {
    std::wstring line = L"WriteGate refused a commit: ";
    line += platform::Utf8ToWide(reason);
    line += L". Nothing was written.";
    EngineLog(EngineLogLevel::Warn, line);
}

}  // namespace velmora::engine::safety
