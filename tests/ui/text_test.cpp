/*
 * Checks how a text gets from a translation key or literal to a measured size. The fixed text
 * engine gives 7 units per character in the default style, so expected sizes can be worked out by
 * hand, and its count of layout calls shows which measurements came from the cache. Engine, cache
 * and language are shared by the process, so tests that measure text make their own engine, and
 * the language is put back to English at the end.
 */
#include "ui/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/language_manager.h"
#include "support/ui/fixed_text_engine.h"

namespace velmora::ui {
namespace text_test {

using test::FixedTextEngine;

TEST(UiTextTest, KeyWinsOverLiteralAndEquality) {
    EXPECT_EQ(UiText(static_cast<const char*>(nullptr)).key, "");
    UiText both("common.ok");
    both.literal = L"ignored";
    EXPECT_EQ(both.Resolve(), app::Tr("common.ok"));
    EXPECT_EQ(UiText(std::wstring(L"Literal")).Resolve(), L"Literal");
    EXPECT_EQ(UiText(L"Literal"), UiText(std::wstring(L"Literal")));
    EXPECT_EQ(UiText(static_cast<const wchar_t*>(nullptr)), UiText());
    EXPECT_EQ(UiText("a.b"), UiText(std::string("a.b")));
    // The same letters as a key and as a literal are different texts, since a key is looked up and
    // a literal is shown as it stands.
    EXPECT_FALSE(UiText("a.b") == UiText(std::wstring(L"a.b")));
}

TEST(TextStyles, WeightsAndFamilies) {
    const int weights[] = {400, 400, 600, 600, 600, 600, 400, 600};
    for (int s = 0; s < 8; ++s) EXPECT_EQ(FontWeightOf(static_cast<TextStyle>(s)), weights[s]) << s;
    EXPECT_EQ(FontFamilyOf(TextStyle::Monospace), L"Consolas");  // no backend: Cascadia Mono is missing
}

TEST(TextFormatKeys, OrderedByStyleFamilyLanguageThenFlags) {
    auto key = [](int style, const wchar_t* family, const wchar_t* lang, bool wrap, bool ellipsis, int h, int v) {
        return TextFormatKey{TextSpec{static_cast<TextStyle>(style), static_cast<std::uint8_t>(h),
                                      static_cast<std::uint8_t>(v), wrap, ellipsis},
                             lang, family};
    };
    // Between neighbours one field rises while later ones fall or stay, so comparing the fields in
    // another order would fail. Style 0 with family Z, for example, comes before style 1 with
    // family A.
    const TextFormatKey ordered[] = {
        key(0, L"Z", L"zh", true, true, 2, 2),    key(1, L"A", L"zh", true, true, 2, 2),
        key(1, L"B", L"de", true, true, 2, 2),    key(1, L"B", L"en", false, true, 2, 2),
        key(1, L"B", L"en", true, false, 2, 2),   key(1, L"B", L"en", true, true, 0, 2),
        key(1, L"B", L"en", true, true, 1, 0),    key(1, L"B", L"en", true, true, 1, 1),
    };
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
        EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
    }
}

TEST(MeasureTextTest, EmptyTextHasTheHeightOfAg) {
    FixedTextEngine engine;
    const TextSpec body{};
    const SizeF ag = MeasureText(L"Ag", body, 1e30f);
    // Two characters of 7 make 14, and 14 * 1.25 = 17.5 rounds up to 18.
    EXPECT_EQ(ag, (SizeF{14, std::ceil(14 * 1.25f)}));
    EXPECT_EQ(MeasureText(L"", body, 1e30f), (SizeF{0, ag.height}));
}

TEST(MeasureTextTest, TrailingBlanksCountOnlyWithoutWrapping) {
    FixedTextEngine engine;
    EXPECT_EQ(MeasureText(L"ab  ", TextSpec{}, 1e30f).width, 28);
    TextSpec wrapping;
    wrapping.wrap = true;
    const SizeF wrapped = MeasureText(L"alpha beta gamma delta", wrapping, 50);
    EXPECT_LE(wrapped.width, 50);
    // One line is 18 high, so more than 20 means that the text wrapped.
    EXPECT_GT(wrapped.height, 20);
    EXPECT_EQ(MeasureText(L"abcdefghijklmnop", wrapping, 50).width, 50);  // one long word is cut to the limit
}

TEST(MeasureTextTest, CacheKeysOnTheExactWidth) {
    FixedTextEngine engine;
    TextSpec spec;
    (void)MeasureText(L"cached", spec, 200);
    (void)MeasureText(L"cached", spec, 200.5f);
    EXPECT_EQ(engine.LayoutCalls(), 2);
    (void)MeasureText(L"cached", spec, 1e30f);
    (void)MeasureText(L"cached", spec, std::numeric_limits<float>::infinity());
    (void)MeasureText(L"cached", spec, std::numeric_limits<float>::quiet_NaN());
    // All three count as unlimited width and share one entry. NaN needs this because it does not
    // equal itself and would miss as a raw key.
    EXPECT_EQ(engine.LayoutCalls(), 3);
    // Alignment and ellipsis do not change a measurement.
    spec.halign = 2;
    spec.ellipsis = true;
    (void)MeasureText(L"cached", spec, 200);
    EXPECT_EQ(engine.LayoutCalls(), 3);
    spec.wrap = true;
    (void)MeasureText(L"cached", spec, 200);
    EXPECT_EQ(engine.LayoutCalls(), 4);
}

TEST(MeasureTextTest, TheCacheEmptiesAtItsLimit) {
    FixedTextEngine engine;
    for (std::size_t i = 0; i < kMeasureCacheLimit; ++i) (void)MeasureText(std::to_wstring(i), TextSpec{}, 100);
    // The exact count also needs a cache that was empty at the start.
    EXPECT_EQ(MeasureCacheSize(), kMeasureCacheLimit);
    (void)MeasureText(L"one more", TextSpec{}, 100);
    // A full cache is dropped whole, not entry by entry, and then takes the new measurement.
    EXPECT_EQ(MeasureCacheSize(), 1u);
}

TEST(MeasureTextTest, WithoutAnEngineEverythingIsZero) {
    SetTextEngine(nullptr);
    EXPECT_EQ(MeasureText(L"text", TextSpec{}, 100), (SizeF{0, 0}));
}

TEST(KoreanBreaking, WordJoinersBetweenSyllablesOnly) {
    const std::wstring text = L"\xD55C\xAE00 \xD14C\xC2A4";
    // U+2060 forbids a break, so the line can still wrap at the blank but not inside a word.
    EXPECT_EQ(InsertKoreanWordJoiners(text), L"\xD55C\x2060\xAE00 \xD14C\x2060\xC2A4");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(InsertKoreanWordJoiners(L"a\xD55C" L"b"), L"a\x2060\xD55C\x2060" L"b");
    EXPECT_EQ(InsertKoreanWordJoiners(L"ab\x3000\xD55C"), L"ab\x3000\xD55C");
    // Joiners already present are not doubled, so a second pass changes nothing.
    EXPECT_EQ(InsertKoreanWordJoiners(L"\xD55C\x2060\xAE00"), L"\xD55C\x2060\xAE00");
    EXPECT_TRUE(IsHangul(0x1100) && IsHangul(0x318F) && IsHangul(0xA960) && IsHangul(0xD7FF));
    EXPECT_FALSE(IsHangul(0x3129) || IsHangul(0xD800));

    TextSpec wrap;
    wrap.wrap = true;
    ASSERT_TRUE(app::SetLanguage(L"ko"));
    EXPECT_EQ(TextForLayout(text, wrap), InsertKoreanWordJoiners(text));
    EXPECT_EQ(TextForLayout(text, TextSpec{}), text);  // not wrapping
    ASSERT_TRUE(app::SetLanguage(L"ja"));
    EXPECT_EQ(TextForLayout(text, wrap), text);
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

}  // namespace
}  // namespace velmora::ui
