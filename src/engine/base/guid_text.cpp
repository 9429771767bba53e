/*
 * Converts 16 GUID bytes to text and back. Both directions walk the same order table and dash
 * rule, so parsing formatted text gives the same bytes again. The GuidBytes overloads copy through
 * a raw array and leave the work to the array versions.
 */
#include "engine/base/guid_text.h"

#include <cstring>

namespace velmora::engine {
namespace {

// Text shows the bytes in this order; a dash stands before the 5th, 7th, 9th and 11th shown.
constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Positions count shown bytes, not characters: position 4 follows eight digits, so its dash is
// character 8.
bool DashBefore(int position) { return position == 4 || position == 6 || position == 8 || position == 10; }

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

}  // namespace

std::wstring GuidToText(const std::uint8_t (&bytes)[16]) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (DashBefore(i)) text.push_back(L'-');
        // Stored bytes 33 22 11 00 at the start are shown as 00112233.
        const std::uint8_t b = bytes[kOrder[i]];
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xF]);
    }
    return text;
}

std::wstring GuidToText(const GuidBytes& bytes) {
    std::uint8_t raw[16];
    std::memcpy(raw, bytes.data(), 16);
    return GuidToText(raw);
}

bool ParseGuid(std::wstring_view text, std::uint8_t (&out)[16]) {
    if (text.size() == 38) {
        if (text.front() != L'{' || text.back() != L'}') return false;
        text = text.substr(1, 36);
    } else if (text.size() != 36) {
        return false;
    }
    std::uint8_t bytes[16];
    std::size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        // The text has exactly 36 characters here, 32 digits and 4 dashes, so pos + 1 stays in
        // range; pos steps over a dash only where one is due.
        if (DashBefore(i) && text[pos++] != L'-') return false;
        const int high = HexValue(text[pos]);
        const int low = HexValue(text[pos + 1]);
        if (high < 0 || low < 0) return false;
        bytes[kOrder[i]] = static_cast<std::uint8_t>(high * 16 + low);
        pos += 2;
    }
    std::memcpy(out, bytes, 16);
    return true;
}

bool ParseGuid(std::wstring_view text, GuidBytes& out) {
    std::uint8_t raw[16];
    if (!ParseGuid(text, raw)) return false;
    std::memcpy(out.data(), raw, 16);
    return true;
}

}  // namespace velmora::engine
