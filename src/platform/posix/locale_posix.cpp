// Locale data from ICU. Windows' NLS calls are the model: the same items, the same failure for a
// locale the system does not know, so that both builds fall back to the same defaults.
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "platform/locale.h"

namespace velmora::platform {
namespace {

struct NumberFormatCloser {
    void operator()(UNumberFormat* format) const { unum_close(format); }
};
struct DateFormatCloser {
    void operator()(UDateFormat* format) const { udat_close(format); }
};
using NumberFormatPtr = std::unique_ptr<UNumberFormat, NumberFormatCloser>;
using DateFormatPtr = std::unique_ptr<UDateFormat, DateFormatCloser>;

constexpr UChar kUtc[] = {u'U', u'T', u'C', 0};

// std::wstring holds UTF-16 units one per wchar_t, and so does ICU's UChar: a unit-wise copy.
std::wstring FromIcu(const UChar* text, int32_t length) {
    std::wstring out;
    out.reserve(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length; ++i) out.push_back(static_cast<wchar_t>(text[i]));
    return out;
}

// The languages ICU has data of its own for, gathered once.
const std::set<std::string>& LanguagesWithData() {
    static const std::set<std::string> languages = [] {
        std::set<std::string> found;
        const int32_t count = uloc_countAvailable();
        for (int32_t i = 0; i < count; ++i) {
            char language[ULOC_LANG_CAPACITY] = {};
            UErrorCode status = U_ZERO_ERROR;
            uloc_getLanguage(uloc_getAvailable(i), language, sizeof language, &status);
            if (U_SUCCESS(status) && language[0] != '\0') found.insert(language);
        }
        return found;
    }();
    return languages;
}

// True when ICU has data of its own for the locale's language. ICU would otherwise quietly
// fall back to the process's default locale (taken from LANG), which Windows never does.
bool HasLanguageData(const char* icuLocale) {
    char language[ULOC_LANG_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getLanguage(icuLocale, language, sizeof language, &status);
    if (U_FAILURE(status) || length <= 0) return false;
    return LanguagesWithData().contains(language);
}

// "de-DE" -> ICU's "de_DE"; nullopt for anything that is not a known BCP 47 tag.
std::optional<std::string> IcuLocaleOf(std::wstring_view name) {
    if (name.empty() || name.size() > 64) return std::nullopt;
    std::string tag;
    for (wchar_t c : name) {
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                        c == L'-' || c == L'_';
        if (!ok) return std::nullopt;
        tag.push_back(c == L'_' ? '-' : static_cast<char>(c));
    }
    char icu[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t parsed = 0;
    const int32_t length = uloc_forLanguageTag(tag.c_str(), icu, sizeof icu, &parsed, &status);
    if (U_FAILURE(status) || length <= 0 || parsed != static_cast<int32_t>(tag.size())) return std::nullopt;
    if (!HasLanguageData(icu)) return std::nullopt;
    return std::string(icu, static_cast<std::size_t>(length));
}

NumberFormatPtr OpenNumberFormat(std::wstring_view locale) {
    const auto icu = IcuLocaleOf(locale);
    if (!icu) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    NumberFormatPtr format(unum_open(UNUM_DECIMAL, nullptr, 0, icu->c_str(), nullptr, &status));
    if (U_FAILURE(status)) return nullptr;
    return format;
}

std::optional<std::wstring> Symbol(const UNumberFormat* format, UNumberFormatSymbol symbol) {
    UChar buffer[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unum_getSymbol(format, symbol, buffer, 64, &status);
    if (U_FAILURE(status) || length <= 0 || length > 64) return std::nullopt;
    return FromIcu(buffer, length);
}

std::optional<std::wstring> TextAttribute(const UNumberFormat* format, UNumberFormatTextAttribute attribute) {
    UChar buffer[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unum_getTextAttribute(format, attribute, buffer, 64, &status);
    if (U_FAILURE(status) || length < 0 || length > 64) return std::nullopt;
    return FromIcu(buffer, length);
}

// In Windows' notation: "3;0" repeats groups of three, "3;2;0" is three then twos.
std::wstring GroupingText(const UNumberFormat* format) {
    if (!unum_getAttribute(format, UNUM_GROUPING_USED)) return L"0;0";
    const int32_t primary = unum_getAttribute(format, UNUM_GROUPING_SIZE);
    const int32_t secondary = unum_getAttribute(format, UNUM_SECONDARY_GROUPING_SIZE);
    if (primary <= 0 || primary > 9) return L"0;0";
    std::wstring text = std::to_wstring(primary);
    if (secondary > 0 && secondary <= 9 && secondary != primary) text += L";" + std::to_wstring(secondary);
    return text + L";0";
}

bool IsMinus(wchar_t c) { return c == L'-' || c == 0x2212; }

// Left-to-right and right-to-left marks around the sign carry no layout of their own.
std::wstring WithoutMarks(std::wstring text) {
    std::erase_if(text, [](wchar_t c) { return c == 0x200E || c == 0x200F || c == 0x061C; });
    return text;
}

// Windows' negative-number order from ICU's negative prefix and suffix.
std::uint32_t NegativeOrderOf(const UNumberFormat* format) {
    const std::wstring prefix = WithoutMarks(TextAttribute(format, UNUM_NEGATIVE_PREFIX).value_or(L"-"));
    const std::wstring suffix = WithoutMarks(TextAttribute(format, UNUM_NEGATIVE_SUFFIX).value_or(L""));
    if (prefix == L"(" && suffix == L")") return 0;
    if (prefix.size() == 1 && IsMinus(prefix[0])) return 1;
    if (prefix.size() == 2 && IsMinus(prefix[0]) && (prefix[1] == L' ' || prefix[1] == 0xA0)) return 2;
    if (prefix.empty() && suffix.size() == 1 && IsMinus(suffix[0])) return 3;
    if (prefix.empty() && suffix.size() == 2 && IsMinus(suffix[1])) return 4;
    return 1;
}

// A run of exactly two 'y' becomes one, so the year is shown in full; quoted text stays.
std::u16string WithFullYear(const std::u16string& pattern) {
    std::u16string out;
    bool quoted = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char16_t c = pattern[i];
        if (c == u'\'') quoted = !quoted;
        if (!quoted && c == u'y') {
            std::size_t run = 1;
            while (i + run < pattern.size() && pattern[i + run] == u'y') ++run;
            out.append(run == 2 ? 1 : run, u'y');
            i += run - 1;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, which agrees with ICU's
// calendar for every date after 1582 (file times begin in 1601).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The wall-clock fields as an instant in UTC, which the UTC formatters below show unchanged.
std::optional<UDate> InstantOf(const LocalTime& time) {
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour > 23 || time.minute > 59 ||
        time.second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = DaysFromCivil(time.year, time.month, time.day);
    const std::int64_t seconds = days * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
    return static_cast<UDate>(seconds) * 1000.0;
}

DateFormatPtr OpenDateFormat(const std::string& icuLocale, UDateFormatStyle timeStyle, UDateFormatStyle dateStyle) {
    UErrorCode status = U_ZERO_ERROR;
    DateFormatPtr format(udat_open(timeStyle, dateStyle, icuLocale.c_str(), kUtc, -1, nullptr, 0, &status));
    if (U_FAILURE(status)) return nullptr;
    if (dateStyle != UDAT_NONE) {
        UChar pattern[128];
        const int32_t length = udat_toPattern(format.get(), false, pattern, 128, &status);
        if (U_FAILURE(status) || length <= 0 || length > 128) return nullptr;
        const std::u16string full = WithFullYear(std::u16string(pattern, static_cast<std::size_t>(length)));
        udat_applyPattern(format.get(), false, full.data(), static_cast<int32_t>(full.size()));
    }
    return format;
}

// Opening an ICU formatter costs far more than formatting with it, and file lists format
// thousands of times in a row: each thread keeps the formatters of the last locale it used
// (ICU formatters must not be shared between threads).
struct DateFormatters {
    std::string icuLocale;
    DateFormatPtr date;
    DateFormatPtr time;
};

const UDateFormat* CachedFormatter(const std::string& icuLocale, bool date) {
    thread_local DateFormatters cache;
    if (cache.icuLocale != icuLocale) {
        cache.date = OpenDateFormat(icuLocale, UDAT_NONE, UDAT_SHORT);
        cache.time = OpenDateFormat(icuLocale, UDAT_SHORT, UDAT_NONE);
        cache.icuLocale = icuLocale;
    }
    return date ? cache.date.get() : cache.time.get();
}

std::optional<std::wstring> FormatDateTime(std::wstring_view locale, const LocalTime& time, bool date) {
    const auto icu = IcuLocaleOf(locale);
    if (!icu) return std::nullopt;
    const auto instant = InstantOf(time);
    if (!instant) return std::nullopt;
    const UDateFormat* format = CachedFormatter(*icu, date);
    if (format == nullptr) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UChar buffer[128];
    const int32_t length = udat_format(format, *instant, buffer, 128, nullptr, &status);
    if (U_FAILURE(status) || length <= 0 || length > 128) return std::nullopt;
    return FromIcu(buffer, length);
}

// The digits of the integer part with separators inserted, GetNumberFormatEx's grouping rule:
// the decimal digits of `grouping` are the group sizes from the right; a final 0 stops the
// grouping after the listed groups, otherwise the last size repeats.
std::wstring GroupDigits(std::wstring_view digits, std::uint32_t grouping, std::wstring_view separator) {
    std::wstring sizes = std::to_wstring(grouping);
    bool repeat = true;
    if (sizes.size() > 1 && sizes.back() == L'0') {
        sizes.pop_back();
        repeat = false;
    }
    if (sizes == L"0") return std::wstring(digits);
    std::wstring out;
    std::size_t end = digits.size();
    std::size_t sizeIndex = 0;
    std::wstring groups;
    while (end > 0) {
        if (sizeIndex >= sizes.size() && !repeat) break;
        const std::size_t size = static_cast<std::size_t>(sizes[std::min(sizeIndex, sizes.size() - 1)] - L'0');
        if (size == 0 || size >= end) break;
        groups.insert(0, std::wstring(separator) + std::wstring(digits.substr(end - size, size)));
        end -= size;
        ++sizeIndex;
    }
    return std::wstring(digits.substr(0, end)) + groups;
}

}  // namespace

std::optional<std::wstring> GetLocaleText(std::wstring_view locale, LocaleTextItem item) {
    NumberFormatPtr format = OpenNumberFormat(locale);
    if (!format) return std::nullopt;
    switch (item) {
        case LocaleTextItem::DecimalSeparator: return Symbol(format.get(), UNUM_DECIMAL_SEPARATOR_SYMBOL);
        case LocaleTextItem::ThousandSeparator: return Symbol(format.get(), UNUM_GROUPING_SEPARATOR_SYMBOL);
        case LocaleTextItem::Grouping: return GroupingText(format.get());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> GetLocaleNumber(std::wstring_view locale, LocaleNumberItem item) {
    NumberFormatPtr format = OpenNumberFormat(locale);
    if (!format) return std::nullopt;
    switch (item) {
        case LocaleNumberItem::LeadingZero:
            return unum_getAttribute(format.get(), UNUM_MIN_INTEGER_DIGITS) > 0 ? 1u : 0u;
        case LocaleNumberItem::NegativeOrder: return NegativeOrderOf(format.get());
    }
    return std::nullopt;
}

std::optional<std::wstring> FormatNumber(std::wstring_view locale, std::wstring_view number,
                                         const NumberLayout& layout) {
    if (!IcuLocaleOf(locale)) return std::nullopt;
    const bool negative = !number.empty() && number.front() == L'-';
    if (negative) number.remove_prefix(1);
    const std::size_t point = number.find(L'.');
    std::wstring_view whole = number.substr(0, point);
    std::wstring_view fraction = point == std::wstring_view::npos ? std::wstring_view() : number.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    for (std::wstring_view part : {whole, fraction}) {
        for (wchar_t c : part) {
            if (c < L'0' || c > L'9') return std::nullopt;
        }
    }
    if (layout.decimals > 9 || layout.grouping > 99 || fraction.size() > layout.decimals) return std::nullopt;
    while (whole.size() > 1 && whole.front() == L'0') whole.remove_prefix(1);
    std::wstring text = GroupDigits(whole, layout.grouping, layout.thousandSeparator);
    if (text == L"0" && layout.decimals > 0 && layout.leadingZero == 0) text.clear();
    if (text.empty() && (layout.decimals == 0 || layout.leadingZero != 0)) text = L"0";
    if (layout.decimals > 0) {
        text += layout.decimalSeparator;
        text += fraction;
        text.append(layout.decimals - fraction.size(), L'0');
    }
    if (!negative) return text;
    switch (layout.negativeOrder) {
        case 0: return L"(" + text + L")";
        case 2: return L"- " + text;
        case 3: return text + L"-";
        case 4: return text + L" -";
        default: return L"-" + text;
    }
}

std::optional<std::wstring> FormatShortDate(std::wstring_view locale, const LocalTime& time) {
    return FormatDateTime(locale, time, true);
}

std::optional<std::wstring> FormatShortTime(std::wstring_view locale, const LocalTime& time) {
    return FormatDateTime(locale, time, false);
}

std::optional<LocalTime> FileTimeToLocalTime(std::uint64_t fileTime) {
    if (fileTime > 0x7FFFFFFFFFFFFFFFull) return std::nullopt;
    constexpr std::int64_t kTicksPerSecond = 10'000'000;
    constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
    const auto ticks = static_cast<std::int64_t>(fileTime);
    const time_t seconds = static_cast<time_t>(ticks / kTicksPerSecond - kSecondsFrom1601To1970);
    tm parts{};
    if (::localtime_r(&seconds, &parts) == nullptr) return std::nullopt;
    const long long year = static_cast<long long>(parts.tm_year) + 1900;
    if (year < 1 || year > 30827) return std::nullopt;
    LocalTime t;
    t.year = static_cast<std::uint16_t>(year);
    t.month = static_cast<std::uint16_t>(parts.tm_mon + 1);
    t.dayOfWeek = static_cast<std::uint16_t>(parts.tm_wday);
    t.day = static_cast<std::uint16_t>(parts.tm_mday);
    t.hour = static_cast<std::uint16_t>(parts.tm_hour);
    t.minute = static_cast<std::uint16_t>(parts.tm_min);
    t.second = static_cast<std::uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
    t.milliseconds = static_cast<std::uint16_t>((ticks % kTicksPerSecond) / 10'000);
    return t;
}

std::optional<std::uint64_t> LocalTimeToFileTime(const LocalTime& time) {
    if (!IsValidCalendarTime(time)) return std::nullopt;
    tm parts{};
    parts.tm_year = time.year - 1900;
    parts.tm_mon = time.month - 1;
    parts.tm_mday = time.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.minute;
    parts.tm_sec = time.second;
    // mktime would do, but it re-reads the zone file on every call, and file systems convert a
    // time per entry. The wall clock taken as UTC, less the zone's offset at that moment (asked
    // twice, so that a time next to a daylight-saving change settles), reads the zone once.
    static const bool zoneLoaded = (::tzset(), true);
    (void)zoneLoaded;
    const time_t asUtc = ::timegm(&parts);
    time_t seconds = asUtc;
    for (int round = 0; round < 2; ++round) {
        tm local{};
        if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
        seconds = asUtc - local.tm_gmtoff;
    }
    constexpr std::int64_t kTicksPerSecond = 10'000'000;
    constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
    const std::int64_t since1601 = static_cast<std::int64_t>(seconds) + kSecondsFrom1601To1970;
    if (since1601 < 0) return std::nullopt;
    return static_cast<std::uint64_t>(since1601) * kTicksPerSecond +
           static_cast<std::uint64_t>(time.milliseconds) * 10'000u;
}

}  // namespace velmora::platform
