#pragma once
// Names built from the moment a photo, video, recording or message was made ("IMG_20200102_
// 030405"), and the date arithmetic and text-date reading behind them. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine::formats {

// Dated names exist for 1980-01-01 00:00:00 to 2099-12-31 23:59:59 UTC.
inline constexpr std::int64_t kFirstDatedSecond = 315532800;
inline constexpr std::int64_t kLastDatedSecond = 4102444799;

// The decimal digits of a non-negative value, zero-padded on the left to `width` digits.
void AppendZeroPadded(std::wstring& out, std::int64_t value, int width);
// prefix + YYYYMMDD_hhmmss of the UTC time; empty outside the dated range.
[[nodiscard]] std::wstring DatedName(const wchar_t* prefix, std::int64_t unixSeconds);
// prefix + YYYYMMDD_hhmmss from a text such as "2020:01:02 03:04:05" or "2020-01-02T03:04:05Z":
// digit groups of 4, 2, 2, 2, 2, 2 each after one separator byte; at least the date; the numbers
// are written as read. Empty when the text holds no valid date.
[[nodiscard]] std::wstring DatedNameFromText(const wchar_t* prefix, std::string_view text);
// Seconds since 1970-01-01 00:00:00 UTC of a proleptic Gregorian date and time; unchecked, so a
// 31 February counts on into March.
[[nodiscard]] std::int64_t CivilToUnixSeconds(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                              std::uint32_t hour, std::uint32_t minute, std::uint32_t second);
// Dates of mailbox separator lines ("Wed Jan  1 10:00:00 2020", a zone before or after the year
// allowed and ignored). `out` is set only on success.
[[nodiscard]] bool ParseTextDate(std::string_view text, std::int64_t& out);

}  // namespace velmora::engine::formats
