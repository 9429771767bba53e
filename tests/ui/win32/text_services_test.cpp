/*
 * Runs the DirectWrite text functions against the fonts actually installed: measuring, the cached
 * formats and the layouts kept for drawing. The fixture installs the backend and goes no further
 * without Segoe UI. The tests then switch the program's language, shared state on which the
 * theme's font family and the cached objects depend, so teardown puts English back. Sizes are
 * compared with one another or with a limit, not with recorded numbers, and reuse is judged by
 * comparing object addresses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/language_manager.h"
#include "core/language_pack.h"
#include "core/languages.h"
#include "support/fixtures.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/theme_system_win32.h"

namespace velmora::ui::win32 {
namespace text_services_test {

class TextServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallBackend();
        // The factory is tested first, so the font lookup is not reached without one.
        if (DWriteFactory() == nullptr || !IsFontFamilyInstalled(L"Segoe UI")) {
            VELMORA_SKIP_OR_FAIL("DirectWrite finds no \"Segoe UI\": fonts and their replacements are missing in the "
                                 "wine prefix (scripts/test prepares them)");
        }
    }
    // Runs after a failed ASSERT too, which can leave a test midway through its languages. The
    // layout test needs the English start: begun in German, its switch to German would change
    // nothing.
    void TearDown() override { ASSERT_TRUE(app::SetLanguage(L"en")); }
};

TEST_F(TextServicesTest, EveryPackMeasuresItsLongestTextWithItsFamily) {
    const std::map<std::wstring, std::wstring> families = {
        {L"ja", L"Yu Gothic UI"}, {L"ko", L"Malgun Gothic"}, {L"zh-CN", L"Microsoft YaHei UI"},
        {L"zh-TW", L"Microsoft JhengHei UI"}};
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        SCOPED_TRACE(std::string(language.code.begin(), language.code.end()));
        ASSERT_TRUE(app::SetLanguage(language.code));
        const std::shared_ptr<const app::LanguagePack> pack = app::LoadLanguageResource(language);
        ASSERT_TRUE(pack);
        std::wstring longest;
        for (const auto& entry : *pack) {
            // Longest means most UTF-16 units, not widest on screen; on a tie the earlier entry
            // stays. A pack without text leaves this empty, and the width check below then fails.
            if (entry.second.size() > longest.size()) longest = entry.second;
        }
        const auto family = families.find(language.code);
        // Languages outside the table get the measuring checks only.
        if (family != families.end()) {
            EXPECT_EQ(Theme::Get().FontFamily(), family->second);
            EXPECT_TRUE(IsFontFamilyInstalled(family->second));
        }
        for (TextStyle style : {TextStyle::Body, TextStyle::Title, TextStyle::Monospace}) {
            TextSpec spec;
            spec.style = style;
            // 1e30 stands for no width limit, giving the single-line size that the wrapped one is
            // compared with.
            const SizeF line = MeasureText(longest, spec, 1e30f);
            EXPECT_GT(line.width, 0);
            EXPECT_GT(line.height, 0);
            spec.wrap = true;
            const SizeF wrapped = MeasureText(longest, spec, 200);
            EXPECT_LE(wrapped.width, 200);
            // Holds only while each pack's longest text is wider than 200 DIPs in each of the
            // three styles.
            EXPECT_GT(wrapped.height, line.height);
        }
    }
}

TEST_F(TextServicesTest, MeasuringFollowsTheRules) {
    const TextSpec body{};
    const SizeF ag = MeasureText(L"Ag", body, 1e30f);
    // Empty text still has the height of a line, so a field does not collapse when its text is
    // cleared.
    EXPECT_EQ(MeasureText(L"", body, 1e30f), (SizeF{0, ag.height}));
    EXPECT_GT(MeasureText(L"word   ", body, 1e30f).width, MeasureText(L"word", body, 1e30f).width);
    EXPECT_EQ(std::floor(ag.width), ag.width);  // whole DIPs
    // Semibold is wider than regular for the same text.
    TextSpec strong;
    strong.style = TextStyle::BodyStrong;
    // Equal widths pass: both are whole DIPs, so a gain of less than one can vanish in the
    // rounding.
    EXPECT_GE(MeasureText(L"Recovered files", strong, 1e30f).width, MeasureText(L"Recovered files", body, 1e30f).width);
    // One cached format per text style, language and family.
    EXPECT_EQ(TextFormatFor(body), TextFormatFor(body));
    ASSERT_TRUE(app::SetLanguage(L"de"));
    EXPECT_NE(TextFormatFor(body), nullptr);
}

// Drawing reuses a layout only for the very same text, style, language and box, and keeps a
// bounded number of them.
TEST_F(TextServicesTest, DrawingLayoutsAreReusedForTheSameTextAndBoxOnly) {
    const TextSpec body{};
    TextSpec strong;
    strong.style = TextStyle::BodyStrong;
    // Held to the end of the test on purpose: while this reference lives, no new layout can get
    // the same address, so the pointer comparisons below stay meaningful even after the cache
    // drops it.
    const ComPtr<IDWriteTextLayout> first = DrawingLayout(L"Recovered files", body, 200, 24);
    ASSERT_TRUE(first);
    EXPECT_EQ(DrawingLayout(L"Recovered files", body, 200, 24).Get(), first.Get());
    EXPECT_NE(DrawingLayout(L"Recovered files", body, 201, 24).Get(), first.Get());
    EXPECT_NE(DrawingLayout(L"Recovered files", body, 200, 25).Get(), first.Get());
    EXPECT_NE(DrawingLayout(L"Recovered file", body, 200, 24).Get(), first.Get());
    EXPECT_NE(DrawingLayout(L"Recovered files", strong, 200, 24).Get(), first.Get());
    ASSERT_TRUE(app::SetLanguage(L"de"));  // another format: another layout
    EXPECT_NE(DrawingLayout(L"Recovered files", body, 200, 24).Get(), first.Get());
    ASSERT_TRUE(app::SetLanguage(L"en"));

    const std::wstring longText(kDrawingLayoutLongest + 1, L'x');
    const ComPtr<IDWriteTextLayout> a = DrawingLayout(longText, body, 200, 24);
    EXPECT_NE(DrawingLayout(longText, body, 200, 24).Get(), a.Get());  // laid out anew, never kept

    // Ten more distinct texts than fit, so the cache fills whatever it held before. The last index
    // is capacity + 9, the row asked for again below.
    for (std::size_t i = 0; i < kDrawingLayoutCapacity + 10; ++i) {
        (void)DrawingLayout(L"Row " + std::to_wstring(i), body, 200, 24);
    }
    EXPECT_EQ(DrawingLayoutCount(), kDrawingLayoutCapacity);
    // The oldest went; the newest is still the same layout.
    const ComPtr<IDWriteTextLayout> newest = DrawingLayout(L"Row " + std::to_wstring(kDrawingLayoutCapacity + 9), body, 200, 24);
    EXPECT_EQ(DrawingLayout(L"Row " + std::to_wstring(kDrawingLayoutCapacity + 9), body, 200, 24).Get(), newest.Get());
    const IDWriteTextLayout* oldBefore = first.Get();
    EXPECT_NE(DrawingLayout(L"Recovered files", body, 200, 24).Get(), oldBefore);
}

}  // namespace
}  // namespace velmora::ui::win32
