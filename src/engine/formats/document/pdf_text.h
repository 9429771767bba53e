#pragma once
// The strings of a PDF document information dictionary (ISO 32000-1, 7.3.4 and 7.9.2): raw string
// bytes as the tokenizer captured them, decoded to bytes, then read as a PDF text string.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine::formats::pdf {

// A hexadecimal string's content (between < and >): digit pairs, white space ignored, an odd last
// digit taken as the high nibble; other bytes are skipped.
[[nodiscard]] std::string DecodeHexString(std::string_view content);
// A literal string's content (between the outer parentheses) with its escapes resolved: \n \r \t
// \b \f, an escaped line end dropped, one to three octal digits as one byte, any other escaped
// byte standing for itself.
[[nodiscard]] std::string DecodeLiteralString(std::string_view content);
// A text string: UTF-16BE after FE FF, UTF-8 after EF BB BF, else PDFDocEncoding.
[[nodiscard]] std::wstring TextStringToWide(std::string_view bytes);

}  // namespace velmora::engine::formats::pdf
