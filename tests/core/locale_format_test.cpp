#include "core/locale_format.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/language_manager.h"
#include "platform/unicode/utf.h"

namespace velmora::app {
namespace locale_format_test {

void UseEnglishState() { PublishFormatState(MakeFormatState(L"en-US", {L"B", L"KB", L"MB", L"GB", L"TB"})); }

// The number and its unit are joined by a no-break space: a wrapping label never parts them.
TEST(LocaleFormat, SizesInEnglishTable) {
    UseEnglishState();
    struct Case {
        std::uint64_t bytes;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {0, L"0\u00A0B"},
        {1023, L"1023\u00A0B"},
        {1024, L"1.00\u00A0KB"},
        {1536, L"1.50\u00A0KB"},
        {10235, L"10.0\u00A0KB"},  // 9.995 KB rounds into the next display class
        {10239, L"10.0\u00A0KB"},
        {102400, L"100\u00A0KB"},
        {1048473, L"1.00\u00A0MB"},  // 1023.9 KB would round to 1024 KB
        {1048576, L"1.00\u00A0MB"},
        {5ull << 30, L"5.00\u00A0GB"},
        {1ull << 50, L"1024\u00A0TB"},
        {UINT64_MAX, L"16777216\u00A0TB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatSize(c.bytes), c.expected);
    }
}

TEST(LocaleFormat, FixedPointTable) {
    struct Case {
        std::uint64_t value;
        int decimals;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {150, 2, L"1.50"}, {5, 2, L"0.05"}, {100, 1, L"10.0"}, {7, 0, L"7"}, {0, 3, L"0.000"},
        {UINT64_MAX, 19, L"1.8446744073709551615"}, {UINT64_MAX, 21, L"0.018446744073709551615"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatFixedPoint(c.value, c.decimals, L"."), c.expected);
    }
    EXPECT_EQ(FormatFixedPoint(150, 2, L","), L"1,50");
}

TEST(LocaleFormat, GroupingTextTable) {
    EXPECT_EQ(GroupingFromText(L"3;0"), 3u);
    EXPECT_EQ(GroupingFromText(L"3;2;0"), 32u);
    EXPECT_EQ(GroupingFromText(L"3"), 30u);
    EXPECT_EQ(GroupingFromText(L"0;0"), 0u);
    EXPECT_EQ(GroupingFromText(L"9;9;9;9;9;9;9;9;9;9"), 3u);  // no real grouping: the default
}

TEST(LocaleFormat, UnknownLocaleGetsEnglishSeparatorsAndGroupsOfThree) {
    const auto state = MakeFormatState(L"xx-YY", {L"B", L"KB", L"MB", L"GB", L"TB"});
    EXPECT_EQ(state->decimalSeparator, L".");
    EXPECT_EQ(state->thousandSeparator, L",");
    EXPECT_EQ(state->grouping, 3u);
    EXPECT_EQ(state->leadingZero, 1u);
    EXPECT_EQ(state->negativeOrder, 1u);
    PublishFormatState(state);
    // The number formatter does not know the locale either: the digits stay plain.
    EXPECT_EQ(FormatCount(1234567), L"1234567");
    EXPECT_EQ(FormatSize(1536), L"1.50\u00A0KB");
    UseEnglishState();
}

TEST(LocaleFormat, GermanPackFormatsTheGermanWay) {
    ASSERT_TRUE(SetLanguage(L"de"));
    EXPECT_EQ(FormatSize(1536), L"1,50\u00A0KB");
    EXPECT_EQ(FormatCount(1234567), L"1.234.567");
    ASSERT_TRUE(SetLanguage(L"fr"));
    EXPECT_EQ(FormatSize(1536), L"1,50\u00A0Ko");  // the pack's own unit names
    ASSERT_TRUE(SetLanguage(L"en"));
    EXPECT_EQ(FormatCount(1234567), L"1,234,567");
    EXPECT_EQ(FormatCount(999), L"999");
    EXPECT_EQ(FormatCount(0), L"0");
}

TEST(LocaleFormat, FileTimes) {
    UseEnglishState();
    // FILETIME 0 is 1601-01-01 00:00 UTC: in any time zone the year is 1600 or 1601.
    const std::wstring epoch = FormatFileTime(0);
    EXPECT_TRUE(epoch.find(L"1601") != std::wstring::npos || epoch.find(L"1600") != std::wstring::npos)
        << platform::WideToUtf8(epoch);
    EXPECT_EQ(FormatFileTime(0x8000000000000000ull), L"");
    EXPECT_EQ(FormatFileTime(UINT64_MAX), L"");
    // 2024-07-15 12:00 UTC: a date with the full year, then a blank and the time.
    const std::wstring summer = FormatFileTime(133655184000000000ull);
    EXPECT_NE(summer.find(L"2024"), std::wstring::npos) << platform::WideToUtf8(summer);
    EXPECT_NE(summer.find(L' '), std::wstring::npos);
}

TEST(LocaleFormat, FormatWideFitsOrFails) {
    wchar_t buffer[128];
    EXPECT_EQ(FormatWide(buffer, L"%04u-%02u", 7u, 3u), 7);
    EXPECT_STREQ(buffer, L"0007-03");
    EXPECT_EQ(FormatWide(buffer, L"%ls|%d", L"\u00E9t\u00E9", -5), 6);
    EXPECT_STREQ(buffer, L"\u00E9t\u00E9|-5");
    const std::wstring long_(200, L'x');
    EXPECT_EQ(FormatWide(buffer, L"%ls", long_.c_str()), -1);
}

}  // namespace
}  // namespace velmora::app
