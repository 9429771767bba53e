#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text_case.h"

namespace velmora::platform {
namespace {

// Characters that have a simple lower-case mapping in current Unicode data but that Windows'
// invariant lower-case table leaves as they are (observed with LCMapStringEx): dotted capital I,
// the title-case digraphs, GREEK CAPITAL THETA SYMBOL, CAPITAL SHARP S and the ohm, kelvin and
// angstrom signs. Keeping them makes comparison keys equal on both sides.
constexpr char16_t kUnchangedOnWindows[] = {0x0130, 0x01C5, 0x01C8, 0x01CB, 0x01F2,
                                            0x03F4, 0x1E9E, 0x2126, 0x212A, 0x212B};

bool KeptByWindows(char16_t unit) {
    return std::find(std::begin(kUnchangedOnWindows), std::end(kUnchangedOnWindows), unit) !=
           std::end(kUnchangedOnWindows);
}

// Surrogates (and so every character outside the BMP) stay as they are: the mapping works on
// single code units, as the key must keep one unit per unit.
wchar_t LowerUnit(wchar_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    if (value > 0xFFFF || (value >= 0xD800 && value <= 0xDFFF)) return c;
    if (KeptByWindows(static_cast<char16_t>(value))) return c;
    const UChar32 lower = u_tolower(static_cast<UChar32>(value));
    if (lower < 0 || lower > 0xFFFF || (lower >= 0xD800 && lower <= 0xDFFF)) return c;
    return static_cast<wchar_t>(lower);
}

wchar_t UpperUnit(wchar_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    if (value > 0xFFFF || (value >= 0xD800 && value <= 0xDFFF)) return c;
    const UChar32 upper = u_toupper(static_cast<UChar32>(value));
    if (upper < 0 || upper > 0xFFFF || (upper >= 0xD800 && upper <= 0xDFFF)) return c;
    return static_cast<wchar_t>(upper);
}

}  // namespace

bool LowerCaseInvariant(std::wstring& text) {
    for (wchar_t& c : text) c = LowerUnit(c);
    return true;
}

bool UpperCaseInvariant(std::wstring& text) {
    for (wchar_t& c : text) c = UpperUnit(c);
    return true;
}

}  // namespace velmora::platform
