#pragma once
// Numbers, sizes and times in the locale of the user-interface language (not of the account):
// with the German pack current a size reads "1,50 MB" on any system. One immutable state per
// language load holds separators, grouping and unit names; any thread may format.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::app {

struct FormatState {
    std::wstring localeName;         // "de-DE"
    std::wstring decimalSeparator;
    std::wstring thousandSeparator;
    std::uint32_t grouping = 3;      // as NUMBERFMTW.Grouping: 3, 32, 30, ...
    std::uint32_t leadingZero = 1;
    std::uint32_t negativeOrder = 1;
    std::array<std::wstring, 5> units;  // bytes, KB, MB, GB, TB
};

[[nodiscard]] std::shared_ptr<const FormatState> MakeFormatState(const std::wstring& localeName,
                                                                 std::array<std::wstring, 5> units);

// The current state; built for en-US with B/KB/MB/GB/TB on first use. Never null.
[[nodiscard]] std::shared_ptr<const FormatState> CurrentFormatState();

// Makes `state` current (a language load does this); callers holding the old one keep it.
void PublishFormatState(std::shared_ptr<const FormatState> state);

// Windows' LOCALE_SGROUPING text as NUMBERFMTW.Grouping: "3;0" -> 3, "3;2;0" -> 32, "3" -> 30.
[[nodiscard]] std::uint32_t GroupingFromText(std::wstring_view text);

// Units of 1,024 with three significant digits: "512 B", "1.50 KB", "10.0 KB", "100 KB", the
// number and unit joined by a no-break space (U+00A0).
[[nodiscard]] std::wstring FormatSize(std::uint64_t bytes);
// With the locale's thousands separators: "1,234,567".
[[nodiscard]] std::wstring FormatCount(std::uint64_t count);
// A FILETIME value (100-ns intervals since 1601 UTC) as the locale's short date and time in
// the machine's time zone; empty when it is not a valid file time.
[[nodiscard]] std::wstring FormatFileTime(std::uint64_t fileTimeUtc);
// value / 10^decimals with `separator` before exactly `decimals` digits; no grouping, no sign.
[[nodiscard]] std::wstring FormatFixedPoint(std::uint64_t value, int decimals, std::wstring_view separator);

// vswprintf into a buffer of 128 characters; the count written, or -1 when it failed or did
// not fit. Only wide-string (%ls) and numeric conversions: a narrow %s would go through the C
// library's locale-dependent conversion.
int FormatWide(wchar_t (&buffer)[128], const wchar_t* format, ...);

}  // namespace velmora::app
