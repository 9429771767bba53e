/*
 * Checks the text made from offsets, sizes, durations, percentages and speeds, and the reading of
 * typed numbers. English results are compared with fixed strings; for other languages the expected
 * text is built from that language's own patterns, with Glued putting in the no-break blanks. The
 * language is shared by the whole process, so the formatter tests run in a fixture that sets it
 * back to English.
 */
#include "ui/formatters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core/language_manager.h"
#include "core/languages.h"
#include "core/locale_format.h"

namespace velmora::ui {
namespace formatters_test {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A pattern's text with the blanks after its numbers made no-break, as the formatters leave it.
std::wstring Glued(std::wstring text) {
    // Starts at 1 because each step looks at the character before. Only a blank right after a
    // digit changes: in "1 min 1 s" the one after "min" stays breakable.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == L' ' && text[i - 1] >= L'0' && text[i - 1] <= L'9') text[i] = 0x00A0;
    }
    return text;
}

// Set before each test as well as after it, so a test starts in English even if an earlier one
// outside this fixture changed the language.
class FormattersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(app::SetLanguage(L"en")); }
    void TearDown() override { ASSERT_TRUE(app::SetLanguage(L"en")); }
};

// Numbers are joined to their units by a no-break space (U+00A0).
TEST_F(FormattersTest, EnglishExamples) {
    // The digit count is a minimum: 446 is padded to eight digits, while 0x12345 with 2 keeps all
    // five. Long durations drop small units, so 659 s reads 10 min. Percentages below ten keep a
    // decimal, yet 9.95 rounds up to 10%. Speeds of 1.5 and 2.5 both give 2, as halves go to the
    // even number, and 2e19 is capped at the largest 64-bit value.
    struct Case {
        std::wstring actual;
        std::wstring expected;
    } const cases[] = {
        {FormatOffset(446, true, 8), L"0x000001BE"},
        {FormatOffset(0, true, 0), L"0x0"},
        {FormatOffset(kMax, true, 20), L"0xFFFFFFFFFFFFFFFF"},
        {FormatOffset(0x12345, true, 2), L"0x12345"},
        {FormatOffset(1234567, false, 0), L"1,234,567"},
        {FormatBytes(1), L"1\u00A0byte"},
        {FormatBytes(0), L"0\u00A0bytes"},
        {FormatBytes(2), L"2\u00A0bytes"},
        {FormatSizeAndBytes(1023), L"1,023\u00A0bytes"},
        {FormatSizeAndBytes(1024), L"1.00\u00A0KB (1,024\u00A0bytes)"},
        {FormatDuration(59), L"59\u00A0s"},
        {FormatDuration(61), L"1\u00A0min 1\u00A0s"},
        {FormatDuration(600), L"10\u00A0min"},
        {FormatDuration(659), L"10\u00A0min"},
        {FormatDuration(3600), L"1\u00A0h"},
        {FormatDuration(3660), L"1\u00A0h 1\u00A0min"},
        {FormatDuration(86400), L"1\u00A0d"},
        {FormatDuration(90000), L"1\u00A0d 1\u00A0h"},
        {FormatDuration(86400ull * 1500), L"1,500\u00A0d"},
        {FormatPercent(0), L"0%"},
        {FormatPercent(0.001), L"0.1%"},
        {FormatPercent(0.0005), L"0.1%"},
        {FormatPercent(0.0995), L"10%"},
        {FormatPercent(0.5), L"50%"},
        {FormatPercent(1.5), L"100%"},
        {FormatPercent(-1), L"0%"},
        {FormatPercent(std::numeric_limits<double>::quiet_NaN()), L"0%"},
        {FormatSpeed(1.5), L"2\u00A0B/s"},
        {FormatSpeed(2.5), L"2\u00A0B/s"},
        {FormatSpeed(-3), L"0\u00A0B/s"},
        {FormatSpeed(std::numeric_limits<double>::quiet_NaN()), L"0\u00A0B/s"},
        {FormatSpeed(std::numeric_limits<double>::infinity()), L"0\u00A0B/s"},
        {FormatSpeed(2e19), app::TrFormat("ui.format.speed", {app::FormatSize(kMax)})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_F(FormattersTest, EveryLanguageFillsItsOwnPatterns) {
    for (const wchar_t* code : {L"en", L"de", L"es", L"fr", L"ja", L"ko", L"pt-PT", L"zh-CN", L"zh-TW"}) {
        ASSERT_TRUE(app::SetLanguage(code));
        // The trace shows only the length of the code, 2 or 5, not which language failed.
        SCOPED_TRACE(std::wstring(code).size());
        for (const char* key : {"ui.format.bytes", "ui.format.bytes.one", "ui.format.size_and_bytes", "ui.format.speed",
                                "ui.format.percent", "ui.format.duration.s", "ui.format.duration.m",
                                "ui.format.duration.m_s", "ui.format.duration.h", "ui.format.duration.h_m",
                                "ui.format.duration.d", "ui.format.duration.d_h"}) {
            const std::wstring text = app::Tr(key);
            // Text equal to the key means the pack has no translation for it. Copying the key
            // character by character is enough to widen it, as the keys are plain ASCII.
            EXPECT_NE(text, std::wstring(key, key + std::strlen(key))) << key;
            EXPECT_NE(text.find(L"{0}"), std::wstring::npos) << key;
        }
        EXPECT_EQ(FormatDuration(61), Glued(app::TrFormat("ui.format.duration.m_s", {L"1", L"1"})));
        EXPECT_EQ(FormatDuration(90000), Glued(app::TrFormat("ui.format.duration.d_h", {L"1", L"1"})));
        EXPECT_EQ(FormatBytes(1), Glued(app::TrFormat("ui.format.bytes.one", {L"1"})));
        // No Glued here: the inserted parts come from the formatters with their blanks already
        // joined.
        EXPECT_EQ(FormatSizeAndBytes(2048),
                  app::TrFormat("ui.format.size_and_bytes", {app::FormatSize(2048), FormatBytes(2048)}));
        // Read after the switch, since the separator belongs to the current language: 0.1 or 0,1.
        const std::wstring separator = app::CurrentFormatState()->decimalSeparator;
        EXPECT_EQ(FormatPercent(0.001), Glued(app::TrFormat("ui.format.percent", {L"0" + separator + L"1"})));
        EXPECT_EQ(FormatOffset(446, true, 8), L"0x000001BE");
    }
}

// A number and its unit stay on one line wherever a label wraps: no breakable blank follows a
// digit in any pack's sizes, speeds, durations, percentages or byte counts.
TEST_F(FormattersTest, EveryPackKeepsNumbersWithTheirUnits) {
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        ASSERT_TRUE(app::SetLanguage(language.code));
        // Formatted inside the loop, because each text has to be made in the language just set.
        const std::wstring texts[] = {
            app::FormatSize(512),       app::FormatSize(1536),          app::FormatSize(999'653'638'144ull),
            FormatSpeed(195035136.0),   FormatDuration(45),             FormatDuration(125),
            FormatDuration(1920),       FormatDuration(3660),           FormatDuration(90000),
            FormatPercent(0.62),        FormatPercent(0.001),           FormatBytes(1),
            FormatBytes(4096),          FormatSizeAndBytes(819894),
        };
        for (const std::wstring& text : texts) {
            for (std::size_t i = 1; i < text.size(); ++i) {
                EXPECT_FALSE(text[i] == L' ' && text[i - 1] >= L'0' && text[i - 1] <= L'9')
                    << std::string(language.code.begin(), language.code.end())
                    << ": a breakable blank after the number at " << i << " of a text of " << text.size();
            }
        }
    }
}

// A letter from a to f makes the number hexadecimal even without a prefix: 12a is 256 + 32 + 10 =
// 298. Separators are dropped, so 1.5 reads as 15. A tab is accepted around the number but not
// inside it. One above the 64-bit maximum fails instead of wrapping to 0. The literal with the
// no-break blank is split because its escape would otherwise take in the digits 024.
TEST(ParseNumberTest, Table) {
    struct Case {
        const wchar_t* text;
        bool ok;
        std::uint64_t value;
    } const cases[] = {
        {L"  0x1BE\t", true, 446},
        {L"1beh", true, 446},
        {L"1BEH", true, 446},
        {L"1,024", true, 1024},
        {L"1 024", true, 1024},
        {L"1\x00A0" L"024", true, 1024},
        {L"1'000_000", true, 1000000},
        {L"1.5", true, 15},
        {L"12a", true, 298},
        {L"18446744073709551615", true, kMax},
        {L"18446744073709551616", false, 0},
        {L"0xFFFFFFFFFFFFFFFF", true, kMax},
        {L"0x1FFFFFFFFFFFFFFFF", false, 0},
        {L"0x", false, 0},
        {L"", false, 0},
        {L"   ", false, 0},
        {L"12-3", false, 0},
        {L"1\t2", false, 0},
        {L"h", false, 0},
        {L"0xg", false, 0},
    };
    for (const Case& c : cases) {
        // A value no row expects, set anew each time: a failed parse must leave it at 77.
        std::uint64_t value = 77;
        EXPECT_EQ(ParseNumber(c.text, &value), c.ok) << std::wstring(c.text).size();
        EXPECT_EQ(value, c.ok ? c.value : 77u);
    }
    // A caller that only wants to know whether the text is a number may pass no output.
    EXPECT_TRUE(ParseNumber(L"42", nullptr));
}

}  // namespace
}  // namespace velmora::ui
