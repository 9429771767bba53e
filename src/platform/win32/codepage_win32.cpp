/*
 * Decodes bytes of a given code page to wide text and encodes single wide units back to single
 * bytes. UTF-8 is handled apart from the other pages in both directions; the rest goes through the
 * system's converters.
 */
#include <windows.h>

#include <climits>

#include "platform/codepage.h"
#include "platform/unicode/utf.h"

namespace velmora::platform {

bool DecodeCodePage(std::uint32_t codePage, const std::uint8_t* bytes, std::size_t length, std::wstring& out) {
    out.clear();
    // Empty input answers false just as a failure does. The system call takes its length as an
    // int, hence the upper limit.
    if (bytes == nullptr || length == 0 || length > INT_MAX) return false;
    const auto* input = reinterpret_cast<const char*>(bytes);
    if (codePage == CP_UTF8) {
        // The project's own codec, so that malformed UTF-8 gives the same text on both sides.
        out = platform::Utf8ToWide(std::string_view(input, length));
        return !out.empty();
    }
    // With no output buffer the call only measures, in wide units; the second call fills exactly
    // that much.
    const int needed = ::MultiByteToWideChar(codePage, 0, input, static_cast<int>(length), nullptr, 0);
    if (needed <= 0) return false;
    out.resize(static_cast<std::size_t>(needed));
    const int written = ::MultiByteToWideChar(codePage, 0, input, static_cast<int>(length), out.data(), needed);
    if (written <= 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(written));
    return true;
}

bool EncodeCodePageUnit(std::uint32_t codePage, wchar_t unit, std::uint8_t& byte) {
    if (codePage == CP_UTF8) {
        // WC_NO_BEST_FIT_CHARS is not allowed with UTF-8, and only ASCII is one byte there.
        if (unit >= 0x80) return false;
        byte = static_cast<std::uint8_t>(unit);
        return true;
    }
    char out[8] = {};
    BOOL usedDefault = FALSE;
    const int written =
        ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, &unit, 1, out, sizeof(out), nullptr, &usedDefault);
    // A double-byte character gives written == 2 and a failed call 0; usedDefault means the page
    // lacks the unit and a substitute was written.
    if (written != 1 || usedDefault) return false;
    byte = static_cast<std::uint8_t>(out[0]);
    return true;
}

std::uint32_t AnsiCodePage() { return ::GetACP(); }

std::uint32_t OemCodePage() { return ::GetOEMCP(); }

}  // namespace velmora::platform
