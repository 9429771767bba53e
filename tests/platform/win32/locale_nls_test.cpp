// What Windows' NLS calls answer for the nine interface locales, as far as it is the same on
// Windows and under wine: separators, grouping, counts and the 24-hour times. Windows itself
// writes German and English dates with leading zeros or not depending on the version and the
// user's overrides, and wine's Korean and Traditional Chinese day periods differ from Windows'
// ("PM 9:07" and "下午9:07" against "오후 9:07" and "下午 09:07"), so those are checked loosely.
#include <gtest/gtest.h>

#include "platform/locale.h"
#include "platform/unicode/utf.h"

namespace velmora::platform {
namespace locale_nls_test {

struct LocaleRow {
    const wchar_t* locale;
    const wchar_t* decimal;
    const wchar_t* count;     // 1234567 with the locale's own separators
    const wchar_t* evening;   // 21:07, null where the day period varies
};

const LocaleRow kRows[] = {
    {L"en-US", L".", L"1,234,567", L"9:07 PM"},
    {L"de-DE", L",", L"1.234.567", L"21:07"},
    {L"es-ES", L",", L"1.234.567", L"21:07"},
    {L"fr-FR", L",", L"1\u00A0234\u00A0567", L"21:07"},
    {L"ja-JP", L".", L"1,234,567", L"21:07"},
    {L"ko-KR", L".", L"1,234,567", nullptr},
    {L"pt-PT", L",", L"1\u00A0234\u00A0567", L"21:07"},
    {L"zh-TW", L".", L"1,234,567", nullptr},
    {L"zh-CN", L".", L"1,234,567", L"21:07"},
};

TEST(LocaleNls, InterfaceLocalesTable) {
    LocalTime time;
    time.year = 2024;
    time.month = 7;
    time.day = 5;
    time.dayOfWeek = 5;
    time.hour = 21;
    time.minute = 7;
    time.second = 33;
    for (const LocaleRow& row : kRows) {
        SCOPED_TRACE(platform::WideToUtf8(row.locale));
        EXPECT_EQ(GetLocaleText(row.locale, LocaleTextItem::DecimalSeparator), std::optional<std::wstring>(row.decimal));
        EXPECT_EQ(GetLocaleText(row.locale, LocaleTextItem::Grouping), std::optional<std::wstring>(L"3;0"));
        EXPECT_EQ(GetLocaleNumber(row.locale, LocaleNumberItem::NegativeOrder), std::optional<std::uint32_t>(1));
        NumberLayout layout;
        layout.decimalSeparator = row.decimal;
        layout.thousandSeparator = GetLocaleText(row.locale, LocaleTextItem::ThousandSeparator).value_or(L"?");
        EXPECT_EQ(FormatNumber(row.locale, L"1234567", layout), std::optional<std::wstring>(row.count));
        const auto date = FormatShortDate(row.locale, time);
        ASSERT_TRUE(date.has_value());
        EXPECT_NE(date->find(L"2024"), std::wstring::npos);
        const auto evening = FormatShortTime(row.locale, time);
        ASSERT_TRUE(evening.has_value());
        if (row.evening != nullptr) {
            EXPECT_EQ(*evening, row.evening);
        } else {
            EXPECT_NE(evening->find(L":07"), std::wstring::npos);
        }
    }
}

}  // namespace
}  // namespace velmora::platform
