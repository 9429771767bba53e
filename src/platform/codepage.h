#pragma once
// Decoding of 8-bit and multi-byte Windows code pages into UTF-16.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::platform {

inline constexpr std::uint32_t kCodePageAnsi = 0;  // CP_ACP
inline constexpr std::uint32_t kCodePageOem = 1;   // CP_OEMCP

// Decodes `length` bytes in Windows code page `codePage` (MultiByteToWideChar without flags on
// Windows; iconv on Linux, with 0 standing for 1252 and 1 for 437). False when the code page is
// not available or the bytes cannot be converted at all; `out` is then left empty. Undefined
// bytes of a supported single-byte code page decode as Windows decodes them, so both sides give
// the same text. 65001 (UTF-8) goes through the project's own codec on both sides.
[[nodiscard]] bool DecodeCodePage(std::uint32_t codePage, const std::uint8_t* bytes, std::size_t length,
                                  std::wstring& out);

// Encodes one UTF-16 unit in code page `codePage` as exactly one byte, without best-fit
// substitutes (WideCharToMultiByte with WC_NO_BEST_FIT_CHARS; on Linux the reverse of the decoding
// table). False when the unit has no single-byte form there, or the code page is not available.
[[nodiscard]] bool EncodeCodePageUnit(std::uint32_t codePage, wchar_t unit, std::uint8_t& byte);

// The code page that kCodePageAnsi stands for on this machine (1252 where nothing says otherwise).
[[nodiscard]] std::uint32_t AnsiCodePage();

// The code page that kCodePageOem stands for on this machine (437 where nothing says otherwise).
[[nodiscard]] std::uint32_t OemCodePage();

}  // namespace velmora::platform
