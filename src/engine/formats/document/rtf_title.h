#pragma once
// The text of an RTF \title group: escapes, \u characters with their \uc fallbacks, and 8-bit
// bytes in the document's code page.
#include <cstdint>
#include <string_view>
#include <string>

namespace velmora::engine::formats::rtf {

// The raw bytes of the title group (without its braces) as display text, normalised.
[[nodiscard]] std::wstring DecodeTitle(std::string_view bytes, std::uint32_t codePage);

}  // namespace velmora::engine::formats::rtf
