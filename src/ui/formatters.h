#pragma once
// Offsets, byte counts, sizes, rates, durations and percentages in one translated form, and
// the reading of typed sector numbers and offsets (decimal or hexadecimal). UI thread. Counts,
// sizes, rates, durations and percentages keep a number and its unit together: a blank after a
// number is a no-break space (U+00A0).
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::ui {

// "0x" and upper-case hex padded to minDigits (at most 16), or the grouped decimal value.
[[nodiscard]] std::wstring FormatOffset(std::uint64_t value, bool hex, int minDigits);
[[nodiscard]] std::wstring FormatBytes(std::uint64_t bytes);
// "1.50 KB (1,536 bytes)"; below 1,024 only the byte text.
[[nodiscard]] std::wstring FormatSizeAndBytes(std::uint64_t bytes);
[[nodiscard]] std::wstring FormatSpeed(double bytesPerSecond);
[[nodiscard]] std::wstring FormatDuration(std::uint64_t seconds);
// 1.0 is 100 %; one decimal between 0 and 9.95 %.
[[nodiscard]] std::wstring FormatPercent(double fraction);
// Decimal, "0x…" or "…h" hexadecimal, with group separators skipped; any hex letter makes the
// text hexadecimal. False (and *value untouched) for malformed or overflowing input.
[[nodiscard]] bool ParseNumber(std::wstring_view text, std::uint64_t* value);

}  // namespace velmora::ui
