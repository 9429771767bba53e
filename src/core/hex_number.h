#pragma once
// Numbers as hexadecimal text, the one form that offsets, field values and flags take wherever
// the program shows them in hex.
#include <cstdint>
#include <string>

namespace velmora::core {

// "0x" and upper-case hexadecimal digits, zero-padded to at least `minDigits` (a field wider than
// eight bytes shows all its digits, its value being that of its first eight).
[[nodiscard]] std::wstring HexNumberText(std::uint64_t value, unsigned minDigits);

}  // namespace velmora::core
