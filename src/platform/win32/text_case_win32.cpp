#include <windows.h>

#include <climits>

#include "platform/text_case.h"

namespace velmora::platform {

namespace {

bool MapInvariant(std::wstring& text, DWORD flags) {
    if (text.empty()) return true;
    if (text.size() > INT_MAX) return false;
    const int length = static_cast<int>(text.size());
    // Lower-casing never changes the length, so the destination is as long as the source;
    // mapping into a separate buffer keeps `text` unchanged when the call fails.
    std::wstring lowered(text.size(), L'\0');
    const int written =
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), length, lowered.data(), length, nullptr, nullptr, 0);
    if (written != length) return false;
    text.swap(lowered);
    return true;
}

}  // namespace

bool LowerCaseInvariant(std::wstring& text) { return MapInvariant(text, LCMAP_LOWERCASE); }

bool UpperCaseInvariant(std::wstring& text) { return MapInvariant(text, LCMAP_UPPERCASE); }

}  // namespace velmora::platform
