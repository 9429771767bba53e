#pragma once
// The text layer: UTF-8 <-> UTF-16, names decoded from disks and files, trimming, lower-casing
// and the placeholder formatter of every user-visible message. Pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/unicode/utf.h"

namespace velmora::core {

// Case-insensitive comparison key (invariant locale), same length as the input.
[[nodiscard]] std::wstring ToLowerInvariant(std::wstring_view text);

// Without leading and trailing space, tab, LF, CR and U+FEFF; other characters stay.
[[nodiscard]] std::wstring_view TrimWide(std::wstring_view text);

// Fills {0}, {1}, ...; {{ and }} give single braces; any other '{' is copied as it stands.
[[nodiscard]] std::wstring FormatText(std::wstring_view format, std::initializer_list<std::wstring_view> arguments);

// `units` little-endian 16-bit units; with stopAtNul the text ends before the first zero unit.
// Unpaired surrogates become U+FFFD.
[[nodiscard]] std::wstring Utf16LeToWide(const std::uint8_t* bytes, std::size_t units, bool stopAtNul);

// UTF-8 bytes of a field; with stopAtNul the text ends before the first zero byte.
[[nodiscard]] std::wstring Utf8BytesToWide(const std::uint8_t* bytes, std::size_t length, bool stopAtNul);

// 8-bit or double-byte text in a Windows code page (437, 850, 1252, 1255, 1256, 10000, 28591,
// 932, 1 = the OEM code page, ...), decoded as Windows decodes it, undefined bytes included.
// When the code page is not available, ASCII stays and every other byte becomes U+FFFD, one unit
// per byte.
[[nodiscard]] std::wstring CodePageToWide(const std::uint8_t* bytes, std::size_t length, std::uint32_t codePage);

// Explicit UTF-16LE bytes of a wide string, for files and hashes (never a wstring's memory).
[[nodiscard]] std::string WideToUtf16LeBytes(std::wstring_view text);

}  // namespace velmora::core
