/*
 * Checks number layout, locale lookups and the conversions between file time and local time.
 * Functions return an optional that is empty on bad input, so a failure cannot be taken for a
 * value. The tests that depend on the machine's time zone compare just what no zone changes, or go
 * there and back.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <tuple>

#include "platform/unicode/utf.h"

namespace velmora::platform {
namespace locale_test {

// The separators stay at the defaults of NumberLayout, which the table expects to be a comma and a
// point.
NumberLayout EnglishLayout(std::uint32_t grouping, std::uint32_t negativeOrder = 1, std::uint32_t decimals = 0) {
    NumberLayout layout;
    layout.grouping = grouping;
    layout.negativeOrder = negativeOrder;
    layout.decimals = decimals;
    return layout;
}

// GetNumberFormatEx's rules; the Linux implementation must lay numbers out the same way.
TEST(Locale, NumberLayoutTable) {
    struct Case {
        const wchar_t* number;
        NumberLayout layout;
        const wchar_t* expected;
    };
    // Grouping is read digit by digit from the right of the number. 3 repeats groups of three; 32
    // takes three digits and then pairs, giving 12,34,567; 30 splits off one group of three and
    // leaves the rest whole, giving 1234,567. Orders 0 to 4 place the minus sign or brackets. The
    // last number is the largest 64-bit value.
    const Case cases[] = {
        {L"1234567", EnglishLayout(3), L"1,234,567"},
        {L"1234567", EnglishLayout(32), L"12,34,567"},
        {L"1234567", EnglishLayout(30), L"1234,567"},
        {L"1234567", EnglishLayout(0), L"1234567"},
        {L"123", EnglishLayout(3), L"123"},
        {L"0", EnglishLayout(3), L"0"},
        {L"1234567", EnglishLayout(3, 1, 2), L"1,234,567.00"},
        {L"-1234", EnglishLayout(3, 0), L"(1,234)"},
        {L"-1234", EnglishLayout(3, 1), L"-1,234"},
        {L"-1234", EnglishLayout(3, 2), L"- 1,234"},
        {L"-1234", EnglishLayout(3, 3), L"1,234-"},
        {L"-1234", EnglishLayout(3, 4), L"1,234 -"},
        {L"18446744073709551615", EnglishLayout(3), L"18,446,744,073,709,551,615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.number));
        EXPECT_EQ(FormatNumber(L"en-US", c.number, c.layout), std::optional<std::wstring>(c.expected));
    }
    NumberLayout german = EnglishLayout(3);
    // Separators are taken from the layout passed in, so both are set here by hand.
    german.thousandSeparator = L".";
    german.decimalSeparator = L",";
    EXPECT_EQ(FormatNumber(L"de-DE", L"1234567", german), std::optional<std::wstring>(L"1.234.567"));
    EXPECT_FALSE(FormatNumber(L"en-US", L"12a", EnglishLayout(3)).has_value());
}

TEST(Locale, UnknownLocaleFailsEverywhere) {
    LocalTime time;
    time.year = 2024;
    time.month = 7;
    time.day = 5;
    // One name has the shape of a locale tag and the other does not; both have to fail, without
    // falling back to a default locale.
    for (const wchar_t* name : {L"xx-YY", L"not a locale"}) {
        SCOPED_TRACE(platform::WideToUtf8(name));
        EXPECT_FALSE(GetLocaleText(name, LocaleTextItem::DecimalSeparator).has_value());
        EXPECT_FALSE(GetLocaleNumber(name, LocaleNumberItem::NegativeOrder).has_value());
        EXPECT_FALSE(FormatNumber(name, L"1", NumberLayout{}).has_value());
        EXPECT_FALSE(FormatShortDate(name, time).has_value());
        EXPECT_FALSE(FormatShortTime(name, time).has_value());
    }
}

TEST(Locale, FileTimeToLocalTime) {
    // File times with the top bit set are refused, from the first such value up to the largest.
    EXPECT_FALSE(FileTimeToLocalTime(0x8000000000000000ull).has_value());
    EXPECT_FALSE(FileTimeToLocalTime(UINT64_MAX).has_value());
    const auto epoch = FileTimeToLocalTime(0);
    ASSERT_TRUE(epoch.has_value());
    // File time 0 is the start of 1601 in UTC, so zones west of it still show 31 December 1600.
    EXPECT_TRUE(epoch->year == 1601 || (epoch->year == 1600 && epoch->month == 12 && epoch->day == 31));
    // 2024-07-15 12:34:56.789 UTC: time zones move hours and minutes, never seconds.
    const auto summer = FileTimeToLocalTime(133655204967890000ull);
    ASSERT_TRUE(summer.has_value());
    EXPECT_EQ(summer->year, 2024);
    EXPECT_EQ(summer->month, 7);
    EXPECT_EQ(summer->second, 56);
    EXPECT_EQ(summer->milliseconds, 789);
}

TEST(Locale, LocalTimeToFileTimeRoundTrips) {
    // Winter, summer and a leap day: back through FileTimeToLocalTime, the wall clock is the same.
    const LocalTime times[] = {{2024, 1, 0, 15, 8, 30, 12, 250}, {2024, 7, 0, 15, 23, 59, 58, 0},
                               {2000, 2, 0, 29, 0, 0, 0, 999}, {1980, 1, 0, 1, 0, 0, 0, 0}};
    // The third value in the entries above is left 0 and is not compared; the fourth is the day.
    // The 999 ms entry shows that milliseconds survive the trip.
    for (const LocalTime& t : times) {
        const auto fileTime = LocalTimeToFileTime(t);
        ASSERT_TRUE(fileTime.has_value()) << t.year << "-" << t.month << "-" << t.day;
        const auto back = FileTimeToLocalTime(*fileTime);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(std::tie(back->year, back->month, back->day, back->hour, back->minute, back->second, back->milliseconds),
                  std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds));
    }
    // 2023 has no 29 February. This and the month 13, 31 April and hour 24 below are refused, not
    // carried over into the next day, month or year.
    EXPECT_FALSE(LocalTimeToFileTime({2023, 2, 0, 29, 0, 0, 0, 0}).has_value());
    EXPECT_FALSE(LocalTimeToFileTime({2024, 13, 0, 1, 0, 0, 0, 0}).has_value());
    EXPECT_FALSE(LocalTimeToFileTime({2024, 4, 0, 31, 0, 0, 0, 0}).has_value());
    EXPECT_FALSE(LocalTimeToFileTime({2024, 4, 0, 1, 24, 0, 0, 0}).has_value());
}

}  // namespace
}  // namespace velmora::platform
