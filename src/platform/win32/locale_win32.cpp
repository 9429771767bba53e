/*
 * Reads number settings of a locale, formats numbers, dates and times by its rules, and converts
 * between UTC file times and local calendar time. Each public function returns nullopt when
 * Windows refuses the input or the result does not fit its fixed buffer. LocalTime is the common
 * currency: FileTimeToLocalTime produces it, FormatShortDate and FormatShortTime consume it, and
 * LocalTimeToFileTime leads back. Locale names are copied into a wstring first because a view need
 * not end in the NUL that the system calls expect.
 */
#include <windows.h>

#include "platform/locale.h"

namespace velmora::platform {
namespace {

SYSTEMTIME ToSystemTime(const LocalTime& time) {
    SYSTEMTIME st{};
    st.wYear = time.year;
    st.wMonth = time.month;
    st.wDayOfWeek = time.dayOfWeek;
    st.wDay = time.day;
    st.wHour = time.hour;
    st.wMinute = time.minute;
    st.wSecond = time.second;
    st.wMilliseconds = time.milliseconds;
    return st;
}

LCTYPE TypeOf(LocaleTextItem item) {
    switch (item) {
        case LocaleTextItem::DecimalSeparator: return LOCALE_SDECIMAL;
        case LocaleTextItem::ThousandSeparator: return LOCALE_STHOUSAND;
        case LocaleTextItem::Grouping: return LOCALE_SGROUPING;
    }
    // Reached only by a value outside the enumeration; it is treated as the decimal separator.
    return LOCALE_SDECIMAL;
}

}  // namespace

std::optional<std::wstring> GetLocaleText(std::wstring_view locale, LocaleTextItem item) {
    const std::wstring name(locale);
    wchar_t buffer[64] = {};
    const int written = ::GetLocaleInfoEx(name.c_str(), TypeOf(item), buffer, 64);
    if (written <= 0) return std::nullopt;
    // The count includes the terminator: a separator of one character reports 2 and yields a
    // string of length 1.
    return std::wstring(buffer, static_cast<std::size_t>(written - 1));
}

std::optional<std::uint32_t> GetLocaleNumber(std::wstring_view locale, LocaleNumberItem item) {
    const std::wstring name(locale);
    // Any item other than LeadingZero is answered with the negative number pattern.
    const LCTYPE type = item == LocaleNumberItem::LeadingZero ? LOCALE_ILZERO : LOCALE_INEGNUMBER;
    DWORD value = 0;
    // With LOCALE_RETURN_NUMBER the call writes a DWORD where it otherwise writes text. The size
    // is still counted in wchar_t, so the four bytes are announced as 2.
    if (::GetLocaleInfoEx(name.c_str(), type | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&value),
                          sizeof(value) / sizeof(wchar_t)) <= 0) {
        return std::nullopt;
    }
    return value;
}

// The input has to be plain text: digits, an optional leading minus and a point as decimal mark,
// whatever the locale. Windows refuses other characters, grouping separators included.
std::optional<std::wstring> FormatNumber(std::wstring_view locale, std::wstring_view number,
                                         const NumberLayout& layout) {
    const std::wstring name(locale);
    const std::wstring digits(number);
    // NUMBERFMTW takes writable pointers, so the separators are copied. The copies have to live
    // until GetNumberFormatEx returns.
    std::wstring decimal = layout.decimalSeparator;
    std::wstring thousand = layout.thousandSeparator;
    NUMBERFMTW format{};
    format.NumDigits = layout.decimals;
    format.LeadingZero = layout.leadingZero;
    // The value encodes group sizes: 3 gives 1,234,567 and 32 gives 12,34,567.
    format.Grouping = layout.grouping;
    format.lpDecimalSep = decimal.data();
    format.lpThousandSep = thousand.data();
    format.NegativeOrder = layout.negativeOrder;
    wchar_t buffer[96] = {};
    const int written = ::GetNumberFormatEx(name.c_str(), 0, digits.c_str(), &format, buffer, 96);
    if (written <= 0) return std::nullopt;
    return std::wstring(buffer, static_cast<std::size_t>(written - 1));
}

std::optional<std::wstring> FormatShortDate(std::wstring_view locale, const LocalTime& time) {
    const std::wstring name(locale);
    const SYSTEMTIME st = ToSystemTime(time);
    wchar_t buffer[128] = {};
    // The null picture makes Windows use the locale's own short date pattern. An impossible date
    // makes the call fail.
    const int written = ::GetDateFormatEx(name.c_str(), DATE_SHORTDATE, &st, nullptr, buffer, 128, nullptr);
    if (written <= 0) return std::nullopt;
    return std::wstring(buffer, static_cast<std::size_t>(written - 1));
}

std::optional<std::wstring> FormatShortTime(std::wstring_view locale, const LocalTime& time) {
    const std::wstring name(locale);
    const SYSTEMTIME st = ToSystemTime(time);
    wchar_t buffer[128] = {};
    // TIME_NOSECONDS drops the seconds without rounding, so 10:59:59 shows as 10:59.
    const int written = ::GetTimeFormatEx(name.c_str(), TIME_NOSECONDS, &st, nullptr, buffer, 128);
    if (written <= 0) return std::nullopt;
    return std::wstring(buffer, static_cast<std::size_t>(written - 1));
}

// Keeps whole milliseconds only: 1,234,567 ticks contain 123 ms, so converting back gives
// 1,230,000.
std::optional<LocalTime> FileTimeToLocalTime(std::uint64_t fileTime) {
    FILETIME ft{};
    ft.dwLowDateTime = static_cast<DWORD>(fileTime);
    ft.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    if (!::FileTimeToSystemTime(&ft, &utc)) return std::nullopt;
    // The null time zone selects the machine's current one, so the same file time can give
    // different results on different machines.
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return std::nullopt;
    LocalTime t;
    t.year = local.wYear;
    t.month = local.wMonth;
    t.dayOfWeek = local.wDayOfWeek;
    t.day = local.wDay;
    t.hour = local.wHour;
    t.minute = local.wMinute;
    t.second = local.wSecond;
    t.milliseconds = local.wMilliseconds;
    return t;
}

// Undoes FileTimeToLocalTime except for ticks below a millisecond and the hour that repeats when
// daylight saving ends, where one local time stands for two file times.
std::optional<std::uint64_t> LocalTimeToFileTime(const LocalTime& time) {
    // Not every implementation of the conversions below refuses February 30 by itself.
    if (!IsValidCalendarTime(time)) return std::nullopt;
    SYSTEMTIME local{};
    // The weekday is not copied, because it follows from the date and the conversion does not need
    // it.
    local.wYear = time.year;
    local.wMonth = time.month;
    local.wDay = time.day;
    local.wHour = time.hour;
    local.wMinute = time.minute;
    local.wSecond = time.second;
    local.wMilliseconds = time.milliseconds;
    SYSTEMTIME utc{};
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) return std::nullopt;
    FILETIME ft{};
    if (!::SystemTimeToFileTime(&utc, &ft)) return std::nullopt;
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace velmora::platform
