/*
 * Drives the process-wide language state through its free functions and checks what follows from a
 * switch: the texts Tr returns, the format state, the log lines and the listener calls. The
 * fixture brackets the test body with switches to English, but a switch does not undo everything.
 * A test that installs made-up packs or subscribes listeners therefore has to put the packs back
 * and unsubscribe before it ends.
 */
#include "core/language_manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/languages.h"
#include "core/locale_format.h"
#include "log_capture.h"

namespace velmora::app {
namespace language_manager_test {

// The manager is process-wide: every test starts from English.
class LanguageManagerTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a language it
    // did not expect.
    void SetUp() override { ASSERT_TRUE(SetLanguage(L"en")); }
    void TearDown() override { EXPECT_TRUE(SetLanguage(L"en")); }
};

TEST_F(LanguageManagerTest, SwitchIgnoresCaseAndRejectsUnknownCodes) {
    EXPECT_TRUE(SetLanguage(L"DE"));
    EXPECT_EQ(CurrentLanguage(), L"de");
    EXPECT_EQ(Tr("common.cancel"), L"Abbrechen");
    EXPECT_TRUE(SetLanguage(L"zH-tW"));
    // The reported code has the spelling of the language list, not that of the argument.
    EXPECT_EQ(CurrentLanguage(), L"zh-TW");
    EXPECT_EQ(Tr("engine.err.internal"), L"內部錯誤。");
    // A rejected code leaves the earlier switch fully in place, text language and number formats
    // alike.
    EXPECT_FALSE(SetLanguage(L"pt-BR"));
    EXPECT_EQ(CurrentLanguage(), L"zh-TW");
    EXPECT_EQ(CurrentFormatState()->localeName, L"zh-TW");
}

TEST_F(LanguageManagerTest, EveryLanguageLoads) {
    for (const LanguageInfo& language : AvailableLanguages()) {
        EXPECT_TRUE(SetLanguage(language.code));
        EXPECT_EQ(CurrentLanguage(), language.code);
        // Tr falls back to English and then to the key, so this catches a text that is present but
        // empty, not a missing one.
        EXPECT_FALSE(Tr("common.ok").empty());
    }
}

TEST_F(LanguageManagerTest, FallsBackToEnglishThenToTheKey) {
    auto english = std::make_shared<LanguagePack>(LanguagePack{{"only.english", L"English text"}, {"both", L"en"}});
    auto german = std::make_shared<LanguagePack>(LanguagePack{{"both", L"de"}});
    // The second argument is the fallback pack and the third the active one: "both" is found in
    // the German pack, "only.english" only in the fallback.
    LanguageManager::Instance().Install(*FindLanguage(L"de"), english, german);
    EXPECT_EQ(Tr("both"), L"de");
    EXPECT_EQ(Tr("only.english"), L"English text");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Tr("no.such.key"), L"no.such.key");
    // Placeholders are filled in whatever text the lookup yields, even when that is the key
    // itself.
    EXPECT_EQ(TrFormat("no.{0}.key", {L"x"}), L"no.x.key");
    // Size units come from the packs, else the built-in ones.
    EXPECT_EQ(CurrentFormatState()->units[0], L"B");
    // English is parsed once per run: put the real pack back for the other tests.
    const auto real = LoadLanguageResource(*FindLanguage(L"en"));
    LanguageManager::Instance().Install(*FindLanguage(L"en"), real, real);
}

// Counts matches by restarting one character after the start of the last one, so overlapping
// matches count too: "aa" occurs twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(LanguageManagerTest, ProblemsAreLoggedOnce) {
    test::LogCapture capture;
    // No other test here looks up this key, so its first lookup falls inside the capture.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Tr("test.logged.once"), L"test.logged.once");
    EXPECT_FALSE(SetLanguage(L"pt-BR"));
    const std::uint8_t pack[] = "a=1\nbroken line\na=2\n";
    // The length leaves out the literal's terminating zero, which would otherwise reach the parser
    // as one more byte after the last newline.
    const auto parsed = ParseLanguagePack(*FindLanguage(L"fr"), std::span(pack, sizeof pack - 1));
    EXPECT_EQ(parsed->at("a"), L"2");
    const std::string log = capture.FlushedApp();
    EXPECT_EQ(Count(log, "Missing translation key: test.logged.once"), 1u) << log;
    EXPECT_EQ(Count(log, "Unknown language code: pt-BR"), 1u) << log;
    EXPECT_EQ(Count(log, "Language fr: duplicate key 'a', the last one wins"), 1u) << log;
    EXPECT_EQ(Count(log, "Language fr: malformed line 2 ignored"), 1u) << log;
}

TEST_F(LanguageManagerTest, TrFormatFillsPlaceholders) {
    EXPECT_EQ(TrFormat("common.selected_summary", {L"3", L"1.50 KB"}), L"3 items selected (1.50 KB)");
    ASSERT_TRUE(SetLanguage(L"ko"));
    // The Korean text puts the number after the noun: the position comes from the pack's text, not
    // from the caller.
    EXPECT_EQ(TrFormat("common.items_count", {L"7"}), L"항목 7개");
}

TEST_F(LanguageManagerTest, ListenersRunInIdOrderAndMayUnsubscribeDuringTheCall) {
    std::vector<int> calls;
    // Declared ahead of the first listener, which captures it by reference; the id is filled in
    // once the second listener is subscribed.
    int second = 0;
    const int first = SubscribeLanguage([&] {
        calls.push_back(1);
        UnsubscribeLanguage(second);  // already copied: still runs this time
    });
    second = SubscribeLanguage([&] { calls.push_back(2); });
    int late = 0;
    const int third = SubscribeLanguage([&] {
        calls.push_back(3);
        // The guard keeps later switches from adding another listener on each call.
        if (late == 0) late = SubscribeLanguage([&] { calls.push_back(4); });
    });
    ASSERT_TRUE(SetLanguage(L"en"));  // listeners run even when nothing changed
    // The listener added during this call is not in the copied list, so 4 is missing until the
    // next switch. There 2 is gone and 4 runs last, having the newest id.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    calls.clear();
    ASSERT_TRUE(SetLanguage(L"ja"));
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 4}));
    calls.clear();
    EXPECT_FALSE(SetLanguage(L"xx"));
    EXPECT_TRUE(calls.empty());
    // The listeners hold references to locals of this test, and TearDown switches the language
    // again after those are gone, so they must be removed here.
    UnsubscribeLanguage(first);
    UnsubscribeLanguage(third);
    UnsubscribeLanguage(late);
    UnsubscribeLanguage(12345);  // unknown ids are ignored
    ASSERT_TRUE(SetLanguage(L"en"));
    EXPECT_TRUE(calls.empty());
}

TEST_F(LanguageManagerTest, LookupsFromOtherThreadsDuringSwitches) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::wstring text = Tr("common.yes");
                // A reader may see any of the languages involved, so only emptiness can be
                // checked. A failed assertion returns from the lambda and ends just that reader.
                ASSERT_FALSE(text.empty());
                ASSERT_FALSE(FormatSize(1536).empty());
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(SetLanguage(round % 2 == 0 ? L"fr" : L"zh-CN"));
    }
    // Must come before the joins: the readers loop until they see it.
    stop = true;
    for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace velmora::app
