#pragma once
// Whether metadata bytes are well-formed UTF-8, decided as Windows decides it
// (MultiByteToWideChar with CP_UTF8 and MB_ERR_INVALID_CHARS), so that a text falls back to
// Latin-1 on both sides for the same bytes.
#include <cstddef>
#include <cstdint>

namespace velmora::platform {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no cut
// sequence. An empty text is well-formed.
[[nodiscard]] bool IsWellFormedUtf8(const std::uint8_t* bytes, std::size_t length);

}  // namespace velmora::platform
