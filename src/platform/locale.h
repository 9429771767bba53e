#pragma once
// Locale data and locale-aware formatting of numbers, dates and times, by locale name
// ("de-DE"). Windows answers through its NLS calls; Linux through ICU. Every function fails
// (nullopt) for a locale the system does not know, so callers can apply their own defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace velmora::platform {

enum class LocaleTextItem : std::uint8_t {
    DecimalSeparator,   // LOCALE_SDECIMAL
    ThousandSeparator,  // LOCALE_STHOUSAND
    Grouping,           // LOCALE_SGROUPING, for example "3;0" or "3;2;0"
};

enum class LocaleNumberItem : std::uint8_t {
    LeadingZero,     // LOCALE_ILZERO: 1 when "0.7" keeps its zero
    NegativeOrder,   // LOCALE_INEGNUMBER: 0 "(1.1)", 1 "-1.1", 2 "- 1.1", 3 "1.1-", 4 "1.1 -"
};

[[nodiscard]] std::optional<std::wstring> GetLocaleText(std::wstring_view locale, LocaleTextItem item);
[[nodiscard]] std::optional<std::uint32_t> GetLocaleNumber(std::wstring_view locale, LocaleNumberItem item);

// The members of NUMBERFMTW: how GetNumberFormatEx lays out a number.
struct NumberLayout {
    std::uint32_t decimals = 0;
    std::uint32_t leadingZero = 1;
    std::uint32_t grouping = 3;  // 3 = groups of three, 32 = three then twos, 30 = one group only
    std::wstring decimalSeparator = L".";
    std::wstring thousandSeparator = L",";
    std::uint32_t negativeOrder = 1;
};

// Formats `number` (ASCII digits, optionally a leading '-' and one '.') with `layout`.
[[nodiscard]] std::optional<std::wstring> FormatNumber(std::wstring_view locale, std::wstring_view number,
                                                       const NumberLayout& layout);

// The locale's short date (Windows: DATE_SHORTDATE; Linux: ICU's short date with the year in
// full) and its time without seconds (TIME_NOSECONDS; ICU's short time) of a wall-clock time.
[[nodiscard]] std::optional<std::wstring> FormatShortDate(std::wstring_view locale, const LocalTime& time);
[[nodiscard]] std::optional<std::wstring> FormatShortTime(std::wstring_view locale, const LocalTime& time);

// A FILETIME (100-ns intervals since 1601-01-01 UTC) as wall-clock time in the machine's time
// zone; nullopt when the value is not a valid FILETIME (bit 63 set) or cannot be converted.
[[nodiscard]] std::optional<LocalTime> FileTimeToLocalTime(std::uint64_t fileTime);

// A wall-clock time in the machine's time zone as a FILETIME (TzSpecificLocalTimeToSystemTime,
// then SystemTimeToFileTime); nullopt for a date that does not exist (February 30, month 13) or
// a time out of range. dayOfWeek is ignored.
[[nodiscard]] std::optional<std::uint64_t> LocalTimeToFileTime(const LocalTime& time);

// True for a date that exists between 1601 and 30827 with a time of day in range (what
// SystemTimeToFileTime accepts); dayOfWeek is ignored.
[[nodiscard]] bool IsValidCalendarTime(const LocalTime& time);

}  // namespace velmora::platform
