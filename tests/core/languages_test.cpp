/*
 * Pins the language list and the two ways of matching against it. Lookups by code ignore case but
 * need the full code, while LanguageOfTags accepts looser system tags and settles on a supported
 * language, with English as the last resort.
 */
#include "core/languages.h"

#include <gtest/gtest.h>

#include "platform/unicode/utf.h"

namespace velmora::app {
namespace languages_test {

TEST(Languages, ListOrderIdsAndLocales) {
    const auto& list = AvailableLanguages();
    // The three arrays run parallel to the list by index, so a new language needs an entry at the
    // same place in each.
    const wchar_t* codes[] = {L"en", L"de", L"es", L"fr", L"ja", L"ko", L"pt-PT", L"zh-TW", L"zh-CN"};
    const int ids[] = {201, 206, 203, 204, 207, 208, 205, 209, 202};
    const wchar_t* locales[] = {L"en-US", L"de-DE", L"es-ES", L"fr-FR", L"ja-JP",
                                L"ko-KR", L"pt-PT", L"zh-TW", L"zh-CN"};
    // Fatal, because a longer list would index past the arrays.
    ASSERT_EQ(list.size(), 9u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].code, codes[i]);
        EXPECT_EQ(list[i].resourceId, ids[i]);
        EXPECT_EQ(LocaleOfLanguage(codes[i]), locales[i]);
    }
    EXPECT_EQ(LocaleOfLanguage(L"ZH-cn"), L"zh-CN");
    // Not a listed code, hence the English locale, although LanguageOfTags maps the same tag to
    // pt-PT.
    EXPECT_EQ(LocaleOfLanguage(L"pt-BR"), L"en-US");
    EXPECT_EQ(LocaleOfLanguage(L""), L"en-US");
    ASSERT_NE(FindLanguage(L"ZH-cn"), nullptr);
    EXPECT_EQ(FindLanguage(L"ZH-cn")->code, L"zh-CN");
    EXPECT_EQ(FindLanguage(L"pt"), nullptr);
}

TEST(Languages, SystemTagsTable) {
    struct Case {
        std::vector<std::wstring> tags;
        const wchar_t* expected;
    };
    // The first tag with a supported language wins, so nl-NL is passed over for fr-BE. For Chinese
    // the script outranks the region: zh-Hant-CN gives zh-TW.
    const Case cases[] = {
        {{L"zh-Hant-CN"}, L"zh-TW"},
        {{L"zh-Hans-HK"}, L"zh-CN"},
        {{L"zh-HK"}, L"zh-TW"},
        {{L"zh_MO"}, L"zh-TW"},
        {{L"zh-SG"}, L"zh-CN"},
        {{L"zh"}, L"zh-CN"},
        {{L"pt-BR"}, L"pt-PT"},
        {{L"PT"}, L"pt-PT"},
        {{L"nl-NL", L"fr-BE"}, L"fr"},
        {{L"nl-NL"}, L"en"},
        {{}, L"en"},
        {{L" de_DE "}, L"de"},
        {{L"en-GB", L"de"}, L"en"},
        // A non-ASCII letter never matches a code by case folding.
        {{L"\u0130t"}, L"en"},
        {{L"ja-JP", L"ko"}, L"ja"},
        {{L"ko-KR"}, L"ko"},
        {{L"es-419"}, L"es"},
    };
    for (const Case& c : cases) {
        std::wstring joined;
        for (const auto& tag : c.tags) joined += tag + L";";
        SCOPED_TRACE(platform::WideToUtf8(joined));
        EXPECT_EQ(LanguageOfTags(c.tags), c.expected);
    }
}

}  // namespace
}  // namespace velmora::app
