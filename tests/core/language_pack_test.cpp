/*
 * Checks the pack parser on small texts first, then runs the packs compiled into the program
 * through the same parser. Parsing does not fail as a whole: it returns the entries it could read
 * and reports duplicate keys and malformed lines through PackProblems. For the real packs the path
 * runs from the language list over the resource id to raw bytes, then to parsed text, and the
 * first pack, English, is the reference for the others.
 */
#include "core/language_pack.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/engine_result.h"
#include "core/languages.h"
#include "platform/language.h"
#include "platform/unicode/utf.h"

namespace velmora::app {
namespace language_pack_test {

// Lets a test leave out the problem list, which ParsePackText requires. When one is given, the
// parser fills the caller's object directly.
std::shared_ptr<const LanguagePack> Parse(std::string_view text, PackProblems* problems = nullptr) {
    PackProblems local;
    return ParsePackText(text, problems != nullptr ? *problems : local);
}

TEST(LanguagePack, LineFormsTable) {
    struct Case {
        const char* line;
        const char* key;       // null: no key defined
        const wchar_t* text;
        bool malformed;
    };
    // Only the first equals sign splits a line, and blanks around key and text are trimmed, so
    // "a.b = x = y " gives "a.b" and "x = y". In the escape rows the C++ literal halves the
    // backslashes first: the parser sees c:\path and keeps the backslash, since \p is no escape,
    // while two backslashes and an n become one backslash and an n, not a line break. The split
    // literal in the last row stops the hex escape from swallowing the letter e.
    const Case cases[] = {
        {"a.b = x = y ", "a.b", L"x = y", false},
        {"a b=c", nullptr, nullptr, true},
        {"=c", nullptr, nullptr, true},
        {"no equals sign", nullptr, nullptr, true},
        {"k\xC3\xA9y=v", nullptr, nullptr, true},
        {"  # c=d", nullptr, nullptr, false},
        {"", nullptr, nullptr, false},
        {"\t Key_9-x.Y =\t", "Key_9-x.Y", L"", false},
        {"m=x\\ny", "m", L"x\ny", false},
        {"m=a\\tb", "m", L"a\tb", false},
        {"m=c:\\path", "m", L"c:\\path", false},
        {"m=\\\\n", "m", L"\\n", false},
        {"m=end\\", "m", L"end\\", false},
        {"m=Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\xA6", "m", L"Gr\u00F6\u00DFe \u2026", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PackProblems problems;
        const auto pack = Parse(c.line, &problems);
        // Comments and empty lines define no key either, but they are not problems; that is why
        // the table holds the two facts separately.
        EXPECT_EQ(problems.malformedLines.size(), c.malformed ? 1u : 0u);
        if (c.key == nullptr) {
            EXPECT_TRUE(pack->empty());
            continue;
        }
        // Fatal, because the next lines dereference begin(), which an empty pack does not allow.
        ASSERT_EQ(pack->size(), 1u);
        EXPECT_EQ(pack->begin()->first, c.key);
        EXPECT_EQ(pack->begin()->second, c.text);
    }
}

TEST(LanguagePack, ByteOrderMarkAndCrLfParseLikeLf) {
    const std::string lf = "# c\na=1\n\nb = two \nbroken\nc=3";
    const std::string crlf = "\xEF\xBB\xBF# c\r\na=1\r\n\r\nb = two \r\nbroken\r\nc=3\r\n";
    PackProblems lfProblems;
    PackProblems crlfProblems;
    // Compares all entries, so a carriage return left in a text, as in "1\r", would show up. Only
    // the second text ends with a line break, so the last line must count with or without one.
    EXPECT_EQ(*Parse(lf, &lfProblems), *Parse(crlf, &crlfProblems));
    // Lines count from 1 after the mark, comments and empty lines included.
    EXPECT_EQ(lfProblems.malformedLines, std::vector<std::size_t>{5});
    EXPECT_EQ(crlfProblems.malformedLines, std::vector<std::size_t>{5});
}

TEST(LanguagePack, DuplicateKeyIsReportedOnceAndTheLastWins) {
    PackProblems problems;
    // The other key in between shows that duplicates need not be adjacent to be noticed.
    const auto pack = Parse("k=first\nother=x\nk=second\n", &problems);
    EXPECT_EQ(pack->at("k"), L"second");
    EXPECT_EQ(problems.duplicateKeys, std::vector<std::string>{"k"});
}

// The packs compiled into the program.
struct LoadedPack {
    std::wstring code;
    std::shared_ptr<const LanguagePack> pack;
};

// Problems in a pack are recorded as failures of the calling test. A language without a pack is
// reported and skipped, so the result can be shorter than the language list.
std::vector<LoadedPack> LoadAllPacks() {
    std::vector<LoadedPack> packs;
    for (const LanguageInfo& language : AvailableLanguages()) {
        const auto bytes = platform::LoadLanguagePack(language.resourceId);
        EXPECT_TRUE(bytes.has_value()) << "no pack compiled in for " << platform::WideToUtf8(language.code);
        if (!bytes) continue;
        PackProblems problems;
        // A view into the resource bytes, which stay alive until the end of this loop round, past
        // the parsing.
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto pack = ParsePackText(text, problems);
        EXPECT_TRUE(problems.duplicateKeys.empty()) << platform::WideToUtf8(language.code);
        EXPECT_TRUE(problems.malformedLines.empty()) << platform::WideToUtf8(language.code);
        packs.push_back({language.code, std::move(pack)});
    }
    return packs;
}

// Collects the distinct numbered placeholders: "{0} of {1}, {0}" yields {0} and {1}. Braces
// without digits, such as "{name}", do not match.
std::set<std::wstring> Placeholders(const std::wstring& text) {
    static const std::wregex placeholder(L"\\{[0-9]+\\}");
    std::set<std::wstring> found;
    for (auto it = std::wsregex_iterator(text.begin(), text.end(), placeholder); it != std::wsregex_iterator(); ++it) {
        found.insert(it->str());
    }
    return found;
}

TEST(LanguagePacks, AllNineAreCompiledInCleanAndAgreeWithEnglish) {
    const auto packs = LoadAllPacks();
    // Has to be fatal and come first, since front() on an empty vector is undefined.
    ASSERT_EQ(packs.size(), 9u);
    const LanguagePack& english = *packs.front().pack;
    ASSERT_EQ(packs.front().code, L"en");
    for (const LoadedPack& loaded : packs) {
        SCOPED_TRACE(platform::WideToUtf8(loaded.code));
        std::set<std::string> keys;
        for (const auto& [key, text] : *loaded.pack) keys.insert(key);
        std::set<std::string> englishKeys;
        for (const auto& [key, text] : english) englishKeys.insert(key);
        // Comparing the key sets finds missing and surplus keys in one step.
        EXPECT_EQ(keys, englishKeys);
        for (const auto& [key, text] : english) {
            const auto translated = loaded.pack->find(key);
            // The comparison of the key sets has already reported a missing key; skipping it here
            // avoids dereferencing end().
            if (translated == loaded.pack->end()) continue;
            EXPECT_FALSE(translated->second.empty()) << key;
            for (const std::wstring& placeholder : Placeholders(text)) {
                // The position of a placeholder is free, as word order differs between languages;
                // it just has to occur somewhere in the translation.
                EXPECT_NE(translated->second.find(placeholder), std::wstring::npos)
                    << key << " lacks " << platform::WideToUtf8(placeholder);
            }
        }
    }
}

TEST(LanguagePacks, HoldTheKeysOfEveryEngineResult) {
    const auto packs = LoadAllPacks();
    // Covers the numeric codes 0 to 14; a code above that is not checked until the bound is
    // raised.
    for (int code = 0; code <= 14; ++code) {
        const char* key = engine::ErrorKey(static_cast<engine::ErrorCode>(code));
        for (const LoadedPack& loaded : packs) {
            EXPECT_TRUE(loaded.pack->contains(key)) << key << " in " << platform::WideToUtf8(loaded.code);
        }
    }
    // Pins the exact English wording, so a change to this text in the pack has to be made here as
    // well.
    EXPECT_EQ(packs.front().pack->at("engine.err.access_denied"),
              L"Access denied. Velmora needs administrator rights.");
}

TEST(LanguagePacks, UnknownResourceIdIsMissing) {
    // 200 and 210 lie just outside the ids 201 to 209 that the language list uses.
    EXPECT_FALSE(platform::LoadLanguagePack(200).has_value());
    EXPECT_FALSE(platform::LoadLanguagePack(210).has_value());
    LanguageInfo bogus{L"xx", L"xx", 299};
    // A missing resource gives a null pointer, not an empty pack.
    EXPECT_EQ(LoadLanguageResource(bogus), nullptr);
}

}  // namespace
}  // namespace velmora::app
