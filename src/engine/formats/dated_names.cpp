/*
 * Converts between Unix seconds, calendar fields and dates written as text, and builds names that
 * carry a date stamp. DatedName splits seconds into calendar fields, while DatedNameFromText takes
 * the fields straight from digit groups; both hand them to AppendStamp. ParseTextDate cuts a line
 * into tokens, checks them by position and passes the fields to CivilToUnixSeconds. No state is
 * kept between calls, and input that fails a check gives an empty string or false.
 */
#include "engine/formats/dated_names.h"

#include <array>
#include <cstddef>

namespace velmora::engine::formats {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// Position of the word in the list, or -1.
template <std::size_t N>
int FindWord(std::string_view token, const std::array<std::string_view, N>& words) {
    // The index doubles as a month number from zero: "jan" gives 0, and ParseTextDate adds 1.
    for (std::size_t i = 0; i < N; ++i) {
        if (EqualsNoCase(token, words[i])) return static_cast<int>(i);
    }
    return -1;
}

constexpr std::array<std::string_view, 7> kWeekdays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

bool AllDigits(std::string_view text) {
    // An empty text counts as no number, so Number is not reached with nothing to read.
    if (text.empty()) return false;
    for (const char c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

// Checks neither for digits nor for overflow: callers pass at most four characters that AllDigits
// accepted, so the result stays within 9999.
std::uint32_t Number(std::string_view digits) {
    std::uint32_t value = 0;
    for (const char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return value;
}

// "HH:MM" or "HH:MM:SS".
bool ParseClock(std::string_view token, std::uint32_t& hour, std::uint32_t& minute, std::uint32_t& second) {
    // The length test comes first because the fixed positions below are read without further
    // bounds checks.
    if (token.size() != 5 && token.size() != 8) return false;
    if (!AllDigits(token.substr(0, 2)) || token[2] != ':' || !AllDigits(token.substr(3, 2))) return false;
    hour = Number(token.substr(0, 2));
    minute = Number(token.substr(3, 2));
    second = 0;
    if (token.size() == 8) {
        if (token[5] != ':' || !AllDigits(token.substr(6, 2))) return false;
        second = Number(token.substr(6, 2));
    }
    // Second 60 admits a leap second; CivilToUnixSeconds counts it on, so 23:59:60 equals 00:00:00
    // of the next day.
    return hour <= 23 && minute <= 59 && second <= 60;
}

bool IsZoneToken(std::string_view token) {
    // Six characters leave room for "-08:00"; only the first character is judged, and lower-case
    // names fail.
    if (token.empty() || token.size() > 6) return false;
    const char c = token[0];
    return c == '+' || c == '-' || (c >= 'A' && c <= 'Z');
}

void AppendStamp(std::wstring& out, std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                 std::int64_t minute, std::int64_t second) {
    AppendZeroPadded(out, year, 4);
    AppendZeroPadded(out, month, 2);
    AppendZeroPadded(out, day, 2);
    out += L'_';
    AppendZeroPadded(out, hour, 2);
    AppendZeroPadded(out, minute, 2);
    AppendZeroPadded(out, second, 2);
}

}  // namespace

void AppendZeroPadded(std::wstring& out, std::int64_t value, int width) {
    if (value < 0) value = 0;
    // Twenty digits hold the largest 64-bit value. They are collected lowest first and written out
    // backwards; the do-while gives zero its one digit. A value longer than the width is not cut.
    wchar_t digits[20];
    int count = 0;
    auto v = static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + v % 10);
        v /= 10;
    } while (v != 0 && count < 20);
    for (int i = count; i < width; ++i) out += L'0';
    while (count > 0) out += digits[--count];
}

std::int64_t CivilToUnixSeconds(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                                std::uint32_t minute, std::uint32_t second) {
    // Days from civil: the year counts from March, so that the leap day ends it.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted first to round down: y = -1
    // gives -400 / 400 = -1, which keeps yearOfEra within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t m = month;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before the month: April gives
    // 155 / 5 = 31, January 1532 / 5 = 306.
    const std::int64_t dayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the era is 4 and dayOfEra 135080: 584388 + 135080 - 719468 = 0.
    const std::int64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 +
           static_cast<std::int64_t>(second);
}

std::wstring DatedName(const wchar_t* prefix, std::int64_t unixSeconds) {
    // Besides bounding the year, this keeps the value positive, so the plain division and
    // remainder below split it correctly.
    if (unixSeconds < kFirstDatedSecond || unixSeconds > kLastDatedSecond) return {};
    const std::int64_t days = unixSeconds / 86400;
    const std::int64_t secondOfDay = unixSeconds % 86400;
    // Civil from days (the inverse of the count above).
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    // Leap days are taken out before dividing by 365. The era's last day, 146096, becomes 145999
    // and gives year 399; undivided by this correction it would give 400.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months from March again: dayOfYear 306 gives mp = 1532 / 153 = 10, hence day 1 of month 1,
    // and January belongs to the following calendar year.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    std::wstring out = prefix != nullptr ? prefix : L"";
    AppendStamp(out, year, month, day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    return out;
}

std::wstring DatedNameFromText(const wchar_t* prefix, std::string_view text) {
    constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
    std::uint32_t values[6] = {};
    int groups = 0;
    std::size_t pos = 0;
    for (int g = 0; g < 6; ++g) {
        if (g > 0) {
            // Exactly one non-digit must separate groups, so "20200102" stops after the year and
            // yields no name.
            if (pos >= text.size() || IsDigit(text[pos])) break;
            ++pos;
        }
        const auto width = static_cast<std::size_t>(kWidths[g]);
        if (pos + width > text.size() || !AllDigits(text.substr(pos, width))) break;
        values[g] = Number(text.substr(pos, width));
        pos += width;
        ++groups;
    }
    if (groups < 3) return {};
    if (values[0] < 1980 || values[0] > 2099 || values[1] < 1 || values[1] > 12 || values[2] < 1 || values[2] > 31) {
        return {};
    }
    if (groups == 6) {
        if (values[3] > 23 || values[4] > 59 || values[5] > 60) return {};
    } else {
        // A time counts only when complete: "2020-01-02 03:04" has five groups and is stamped
        // 000000.
        values[3] = values[4] = values[5] = 0;
    }
    std::wstring out = prefix != nullptr ? prefix : L"";
    AppendStamp(out, values[0], values[1], values[2], values[3], values[4], values[5]);
    return out;
}

bool ParseTextDate(std::string_view text, std::int64_t& out) {
    std::array<std::string_view, 8> tokens;
    std::size_t count = 0;
    std::size_t pos = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (true) {
        while (pos < text.size() && isSpace(text[pos])) ++pos;
        if (pos >= text.size()) break;
        if (count == tokens.size()) {
            // Past eight tokens only line ends and blanks may follow.
            for (std::size_t i = pos; i < text.size(); ++i) {
                const char c = text[i];
                if (!isSpace(c) && c != '\r' && c != '\n') return false;
            }
            break;
        }
        const std::size_t start = pos;
        while (pos < text.size() && !isSpace(text[pos])) ++pos;
        tokens[count++] = text.substr(start, pos - start);
    }
    if (count < 5) return false;
    // The weekday must be a known word but is not compared with the date.
    if (tokens[0].size() != 3 || FindWord(tokens[0], kWeekdays) < 0) return false;
    const int month = tokens[1].size() == 3 ? FindWord(tokens[1], kMonths) : -1;
    if (month < 0) return false;
    const std::string_view dayToken = tokens[2];
    if (dayToken.size() > 2 || !AllDigits(dayToken)) return false;
    const std::uint32_t day = Number(dayToken);
    if (day < 1 || day > 31) return false;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    if (!ParseClock(tokens[3], hour, minute, second)) return false;
    std::int64_t year = -1;
    // The first four-digit token is the year. Tokens before it must look like a zone, as "+0100"
    // does; those after it are not examined.
    for (std::size_t i = 4; i < count; ++i) {
        if (tokens[i].size() == 4 && AllDigits(tokens[i])) {
            year = Number(tokens[i]);
            break;
        }
        if (!IsZoneToken(tokens[i])) return false;
    }
    // The initial -1 fails here too, when no token held a year.
    if (year < 1970 || year > 2200) return false;
    out = CivilToUnixSeconds(year, static_cast<std::uint32_t>(month + 1), day, hour, minute, second);
    return true;
}

}  // namespace velmora::engine::formats
