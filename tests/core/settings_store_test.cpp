/*
 * Checks how the process-wide settings are saved, read back and announced to listeners. A save
 * writes a temporary file and renames it over the settings file, so the tests look at the folder's
 * contents as well as at the result. Failures are followed through both LastSettingsSaveError and
 * the log. The last test traces the order in which listeners run when one of them unsubscribes
 * another or updates the settings again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "log_capture.h"
#include "support/fixtures.h"

namespace velmora::app {
namespace settings_store_test {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& file) { return test::LogCapture::ReadFile(file); }

// Directory iteration has no fixed order, so the names are sorted to make them comparable. Only
// the folder's direct entries are listed.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The store is process-wide: every test starts from the defaults and leaves them behind.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { UpdateSettings(SettingsData{}); }
    void TearDown() override { UpdateSettings(SettingsData{}); }
};

TEST_F(SettingsStoreTest, SaveWritesTheFileAndLeavesNoTemporaryFile) {
    test::ScratchDir dir;
    SettingsData changed;
    changed.language = L"de";
    changed.readRetries = 0;
    UpdateSettings(changed);
    // A temporary file left by an earlier failed save is cut and reused.
    std::ofstream(dir.path() / "settings.ini.tmp") << std::string(10000, 'x');
    ASSERT_TRUE(SaveSettingsTo(dir.Wide(L"settings.ini"), dir.Wide(L"settings.ini.tmp")));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.ini"});
    const std::string text = ReadText(dir.path() / "settings.ini");
    // The whole text is compared because the leftover of 10000 bytes is longer than the settings.
    // Had it not been cut, its tail would follow the new text.
    EXPECT_EQ(text, SerialiseSettings(changed));
    EXPECT_EQ(ParseSettings(text), changed);

    changed.theme = 1;
    UpdateSettings(changed);
    // This time the settings file exists already, so the rename must replace it.
    ASSERT_TRUE(SaveSettingsTo(dir.Wide(L"settings.ini"), dir.Wide(L"settings.ini.tmp")));
    EXPECT_EQ(ParseSettings(ReadText(dir.path() / "settings.ini")).theme, 1);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.ini"});
}

TEST_F(SettingsStoreTest, FailedSaveLeavesNoTemporaryFileAndLogsTheError) {
    test::LogCapture capture;
    test::ScratchDir dir;
    // A folder in the way of the settings file makes the final rename fail after the write.
    fs::create_directory(dir.path() / "settings.ini");
    std::ofstream(dir.path() / "settings.ini" / "keep") << "x";
    EXPECT_FALSE(SaveSettingsTo(dir.Wide(L"settings.ini"), dir.Wide(L"settings.ini.tmp")));
    EXPECT_NE(LastSettingsSaveError(), 0u);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.ini"});
    EXPECT_TRUE(fs::is_directory(dir.path() / "settings.ini"));
    const std::string log = capture.FlushedApp();
    // The log line must carry the same error number that the caller can ask for afterwards.
    EXPECT_NE(log.find("Saving settings failed (error " + std::to_string(LastSettingsSaveError()) + "): "),
              std::string::npos)
        << log;
}

TEST_F(SettingsStoreTest, SaveIntoAMissingFolderFails) {
    test::ScratchDir dir;
    EXPECT_FALSE(SaveSettingsTo(dir.Wide(L"gone/settings.ini"), dir.Wide(L"gone/settings.ini.tmp")));
    EXPECT_NE(LastSettingsSaveError(), 0u);
    // The save does not create the missing folder.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
}

TEST_F(SettingsStoreTest, SaveWithoutDataRootFailsQuietly) {
    test::LogCapture capture;
    // Empty paths mean that there is no place to save to. The call still fails with an error code,
    // but unlike the failed rename above it logs nothing.
    EXPECT_FALSE(SaveSettingsTo(L"", L""));
    EXPECT_EQ(LastSettingsSaveError(), 3u);  // ERROR_PATH_NOT_FOUND
    EXPECT_EQ(capture.FlushedApp().find("Saving settings failed"), std::string::npos);
}

TEST_F(SettingsStoreTest, ReadingTakesFilesUpTo4MiB) {
    test::ScratchDir dir;
    SettingsData read;
    EXPECT_FALSE(ReadSettingsFile(dir.Wide(L"settings.ini"), read));
    std::string text = "[general]\nlogLevel=3\n";
    // Padding with line feeds brings the file to exactly 4194304 bytes; they are blank lines to
    // the parser, so logLevel is still read.
    text.resize(4 * 1024 * 1024, '\n');
    // Binary mode stops Windows from writing each line feed as two bytes, which would push the
    // file over the limit.
    std::ofstream(dir.path() / "settings.ini", std::ios::binary) << text;
    ASSERT_TRUE(ReadSettingsFile(dir.Wide(L"settings.ini"), read));
    EXPECT_EQ(read.logLevel, 3);
    // One more byte, 4194305 in all, is too much.
    std::ofstream(dir.path() / "settings.ini", std::ios::binary | std::ios::app) << "\n";
    SettingsData untouched;
    EXPECT_FALSE(ReadSettingsFile(dir.Wide(L"settings.ini"), untouched));
    // The file still says logLevel=3, so a record equal to the defaults shows that nothing of it
    // was taken over.
    EXPECT_EQ(untouched, SettingsData{});
}

TEST_F(SettingsStoreTest, ListenersSeeOldAndNewAndMayUnsubscribeDuringTheCall) {
    std::vector<std::string> calls;
    // Declared before the first listener, which captures it by reference and reads the id only
    // when called, after it has been assigned.
    int second = 0;
    const int first = SubscribeSettings([&](const SettingsData& before, const SettingsData& after) {
        calls.push_back("1:" + std::to_string(before.logLevel) + ">" + std::to_string(after.logLevel));
        UnsubscribeSettings(second);  // the copy taken for this round still calls it
    });
    second = SubscribeSettings([&](const SettingsData&, const SettingsData& after) {
        calls.push_back("2:" + std::to_string(after.logLevel));
    });
    const int third = SubscribeSettings([&](const SettingsData&, const SettingsData& after) {
        calls.push_back("3:" + std::to_string(after.logLevel));
        // A nested update notifies again with the nested values.
        if (after.logLevel == 3) {
            // The nested update sets 2, so this branch is not entered again and the recursion ends
            // after one level.
            SettingsData nested = GetSettings();
            nested.logLevel = 2;
            UpdateSettings(nested);
        }
    });
    EXPECT_EQ(first, second - 1);
    EXPECT_EQ(third, second + 1);

    SettingsData s;
    s.logLevel = 3;
    UpdateSettings(s);
    // The level goes from the default 1 to 3: listener 1 removes listener 2, which still runs in
    // this round, then listener 3 sets 2. That starts an inner round from 3 to 2, in which only 1
    // and 3 are called.
    EXPECT_EQ(calls, (std::vector<std::string>{"1:1>3", "2:3", "3:3", "1:3>2", "3:2"}));
    EXPECT_EQ(GetSettings().logLevel, 2);

    // The listeners refer to local variables of this test, so they must be gone before it ends:
    // TearDown updates the settings once more.
    UnsubscribeSettings(first);
    UnsubscribeSettings(third);
    UnsubscribeSettings(999);
    calls.clear();
    // The level changes from 2 back to 1 here, so the silence comes from having no listeners, not
    // from having no change.
    UpdateSettings(SettingsData{});
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace velmora::app
