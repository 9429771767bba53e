// What ICU 72 (Debian 12) answers for the nine interface locales. ICU's short date pattern is
// used with the year widened to four digits.
#include <gtest/gtest.h>

#include "platform/locale.h"
#include "platform/unicode/utf.h"

namespace velmora::platform {
namespace locale_icu_test {

// One locale's expected texts. The separators are both checked as answers and fed back into the
// number layout, so a row has to agree with itself.
struct LocaleRow {
    const wchar_t* locale;
    const wchar_t* decimal;
    const wchar_t* thousand;
    const wchar_t* count;  // 1234567
    const wchar_t* date;   // 2024-07-05
    const wchar_t* evening;  // 21:07:33
    const wchar_t* morning;  // 09:07:33
};

// U+202F is the narrow no-break space and U+00A0 the ordinary no-break space. They look like a
// plain space when printed but compare unequal to it, hence the escapes.
const LocaleRow kRows[] = {
    {L"en-US", L".", L",", L"1,234,567", L"7/5/2024", L"9:07\u202FPM", L"9:07\u202FAM"},
    {L"de-DE", L",", L".", L"1.234.567", L"05.07.2024", L"21:07", L"09:07"},
    {L"es-ES", L",", L".", L"1.234.567", L"5/7/2024", L"21:07", L"9:07"},
    {L"fr-FR", L",", L"\u202F", L"1\u202F234\u202F567", L"05/07/2024", L"21:07", L"09:07"},
    {L"ja-JP", L".", L",", L"1,234,567", L"2024/07/05", L"21:07", L"9:07"},
    {L"ko-KR", L".", L",", L"1,234,567", L"2024. 7. 5.", L"\uC624\uD6C4 9:07", L"\uC624\uC804 9:07"},
    {L"pt-PT", L",", L"\u00A0", L"1\u00A0234\u00A0567", L"05/07/2024", L"21:07", L"09:07"},
    {L"zh-TW", L".", L",", L"1,234,567", L"2024/7/5", L"\u665A\u4E0A9:07", L"\u4E0A\u53489:07"},
    {L"zh-CN", L".", L",", L"1,234,567", L"2024/7/5", L"21:07", L"09:07"},
};

// 5 July 2024 was a Friday, day 5 when Sunday is 0. Only the hour varies; the 33 seconds must not
// appear in a short time.
LocalTime At(std::uint16_t hour) {
    LocalTime time;
    time.year = 2024;
    time.month = 7;
    time.day = 5;
    time.dayOfWeek = 5;
    time.hour = hour;
    time.minute = 7;
    time.second = 33;
    return time;
}

TEST(LocaleIcu, InterfaceLocalesTable) {
    for (const LocaleRow& row : kRows) {
        SCOPED_TRACE(platform::WideToUtf8(row.locale));
        EXPECT_EQ(GetLocaleText(row.locale, LocaleTextItem::DecimalSeparator), std::optional<std::wstring>(row.decimal));
        EXPECT_EQ(GetLocaleText(row.locale, LocaleTextItem::ThousandSeparator),
                  std::optional<std::wstring>(row.thousand));
        // In Windows' grouping notation "3;0" means groups of three, repeated, which turns 1234567
        // into 1,234,567.
        EXPECT_EQ(GetLocaleText(row.locale, LocaleTextItem::Grouping), std::optional<std::wstring>(L"3;0"));
        EXPECT_EQ(GetLocaleNumber(row.locale, LocaleNumberItem::LeadingZero), std::optional<std::uint32_t>(1));
        EXPECT_EQ(GetLocaleNumber(row.locale, LocaleNumberItem::NegativeOrder), std::optional<std::uint32_t>(1));
        NumberLayout layout;
        layout.decimalSeparator = row.decimal;
        layout.thousandSeparator = row.thousand;
        EXPECT_EQ(FormatNumber(row.locale, L"1234567", layout), std::optional<std::wstring>(row.count));
        EXPECT_EQ(FormatShortDate(row.locale, At(21)), std::optional<std::wstring>(row.date));
        // Hours 21 and 9 tell the clock styles apart: en-US shows 9:07 for both and changes the
        // day period, de-DE shows 21:07 and 09:07, and es-ES drops the leading zero in 9:07.
        EXPECT_EQ(FormatShortTime(row.locale, At(21)), std::optional<std::wstring>(row.evening));
        EXPECT_EQ(FormatShortTime(row.locale, At(9)), std::optional<std::wstring>(row.morning));
    }
}

// 1601 is the year in which Windows file times begin. Cut to two digits it would read 01, just
// like the day and month here, so this date shows clearly that the year is widened.
TEST(LocaleIcu, EarliestFileTimeYearIsShownInFull) {
    LocalTime time = At(0);
    time.year = 1601;
    time.month = 1;
    time.day = 1;
    EXPECT_EQ(FormatShortDate(L"de-DE", time), std::optional<std::wstring>(L"01.01.1601"));
    EXPECT_EQ(FormatShortDate(L"en-US", time), std::optional<std::wstring>(L"1/1/1601"));
}

}  // namespace
}  // namespace velmora::platform
