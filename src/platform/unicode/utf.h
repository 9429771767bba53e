#pragma once
// UTF-8 <-> UTF-16 conversion, the one codec of the project.
// std::wstring holds UTF-16 code units on every platform (on Linux one unit per wchar_t).
#include <string>
#include <string_view>

namespace velmora::platform {

// Malformed UTF-8 becomes U+FFFD, one per maximal ill-formed subpart (the Unicode
// recommendation, which is also what Windows' UTF-8 conversion does without its strict flag).
[[nodiscard]] std::wstring Utf8ToWide(std::string_view utf8);

// Unpaired surrogates become U+FFFD (EF BF BD), as the Windows conversion does.
[[nodiscard]] std::string WideToUtf8(std::wstring_view wide);

}  // namespace velmora::platform
