#pragma once
// GPT and Windows GUIDs: 16 bytes in on-disk order (u32 LE, u16 LE, u16 LE, 8 bytes) <-> text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine {

using GuidBytes = std::array<std::uint8_t, 16>;

// 36 upper-case characters, no braces.
[[nodiscard]] std::wstring GuidToText(const std::uint8_t (&bytes)[16]);
[[nodiscard]] std::wstring GuidToText(const GuidBytes& bytes);

// Accepts 36 characters, or 38 inside "{...}"; dashes at 8, 13, 18, 23, hex digits of either case
// elsewhere. Writes `out` only on success.
[[nodiscard]] bool ParseGuid(std::wstring_view text, std::uint8_t (&out)[16]);
[[nodiscard]] bool ParseGuid(std::wstring_view text, GuidBytes& out);

}  // namespace velmora::engine
