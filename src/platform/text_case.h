#pragma once
// Case mapping of wide text by the platform's invariant-locale rules.
#include <string>

namespace velmora::platform {

// Lower-cases `text` in place, one code unit for one code unit (LCMapStringEx with the invariant
// locale and LCMAP_LOWERCASE on Windows; ICU's simple lower-case mapping of each BMP unit on
// Linux, adjusted to Windows' table). False when the mapping failed; `text` is then unchanged.
[[nodiscard]] bool LowerCaseInvariant(std::wstring& text);

// Upper-cases `text` in place the same way (LCMAP_UPPERCASE; ICU's simple upper-case mapping of
// each BMP unit on Linux). False when the mapping failed; `text` is then unchanged.
[[nodiscard]] bool UpperCaseInvariant(std::wstring& text);

}  // namespace velmora::platform
