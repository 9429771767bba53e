/*
 * Derives the application's folders from three inputs (executable folder, local data folder,
 * machine-wide root) and checks the outcome, with an empty string standing for an input that is
 * absent. Most tests pass one combination to InitAppPaths and read the result back through
 * AppPaths::Get and the path helpers. That result and the protected root are process-wide, so the
 * fixture resets both after a test and keeps its folders in a scratch directory. The last tests
 * cover the directory and path helpers on their own, and what the running system reports.
 */
#include "core/app_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/path.h"
#include "core/protected_files.h"
#include "support/fixtures.h"

namespace velmora::app {
namespace app_paths_test {

namespace fs = std::filesystem;
using core::JoinPath;

class AppPathsTest : public ::testing::Test {
protected:
    // Machine() names a folder that is not made here, so the elevated test sees whether
    // InitAppPaths makes it itself.
    void SetUp() override {
        fs::create_directories(scratch_.path() / "exe");
        fs::create_directories(scratch_.path() / "local");
    }
    // Without this reset the next test would start with a protected root and folders that point
    // into this test's scratch directory.
    void TearDown() override {
        core::SetProtectedRoot(L"");
        InitAppPaths(L"", L"", L"");
    }
    std::wstring Exe() const { return scratch_.Wide(L"exe"); }
    std::wstring Local() const { return scratch_.Wide(L"local"); }
    std::wstring Machine() const { return scratch_.Wide(L"machine"); }

    test::ScratchDir scratch_;
};

TEST_F(AppPathsTest, NotElevatedKeepsEverythingInTheUserDataRoot) {
    // Both inputs end in a separator while the expected paths do not, so this also checks that it
    // is trimmed.
    InitAppPaths(Exe() + core::PreferredSeparator(), Local() + core::PreferredSeparator(), L"");
    const AppPaths& paths = AppPaths::Get();
    EXPECT_EQ(paths.exeFolder, Exe());
    EXPECT_FALSE(paths.portable);
    EXPECT_EQ(paths.dataRoot, JoinPath(Local(), L"Velmora"));
    EXPECT_EQ(paths.logsFolder, JoinPath(paths.dataRoot, L"logs"));
    EXPECT_EQ(paths.workRoot, paths.dataRoot);
    EXPECT_FALSE(core::IsInsideProtectedRoot(paths.workRoot));
    // Empty because workRoot equals dataRoot here; in the elevated portable test the two differ
    // and the data root's own backups folder is named.
    EXPECT_EQ(DataRootBackupsFolder(), L"");
    EXPECT_EQ(SettingsFilePath(), JoinPath(paths.dataRoot, L"settings.ini"));
    EXPECT_EQ(SettingsTempPath(), JoinPath(paths.dataRoot, L"settings.ini.tmp"));
    for (const wchar_t* sub : {L"logs", L"sessions", L"backups"}) {
        EXPECT_TRUE(DirectoryExists(JoinPath(paths.dataRoot, sub))) << sub;
    }
}

TEST_F(AppPathsTest, PortableOnlyForAFileNamedPortableIni) {
    // A directory of that name must not switch portable mode on, so a mere existence check would
    // fail here.
    fs::create_directory(scratch_.path() / "exe" / "portable.ini");
    InitAppPaths(Exe(), Local(), L"");
    EXPECT_FALSE(AppPaths::Get().portable);
    fs::remove(scratch_.path() / "exe" / "portable.ini");
    // An empty file is enough: opening the stream creates it, and the temporary closes it at the
    // end of the statement.
    std::ofstream(scratch_.path() / "exe" / "portable.ini").flush();
    InitAppPaths(Exe(), Local(), L"");
    EXPECT_TRUE(AppPaths::Get().portable);
    EXPECT_EQ(AppPaths::Get().dataRoot, Exe());
    EXPECT_EQ(AppPaths::Get().logsFolder, JoinPath(Exe(), L"logs"));
}

TEST_F(AppPathsTest, PortableWhileElevatedKeepsWorkInTheMachineRoot) {
    std::ofstream(scratch_.path() / "exe" / "portable.ini").flush();
    InitAppPaths(Exe(), Local(), Machine());
    const AppPaths& paths = AppPaths::Get();
    EXPECT_EQ(paths.dataRoot, Exe());
    EXPECT_EQ(paths.workRoot, Machine());
    EXPECT_TRUE(core::IsInsideProtectedRoot(JoinPath(Machine(), L"sessions")));
    EXPECT_EQ(DataRootBackupsFolder(), JoinPath(Exe(), L"backups"));
    EXPECT_TRUE(DirectoryExists(JoinPath(Exe(), L"logs")));
    // GTEST_SKIP leaves the test at once, so the checks that do not need a secured root stand
    // before it.
    if (!core::IsSecureDirectory(Machine())) {
        GTEST_SKIP() << "the machine-wide root did not keep its protected owner and access here (wine keeps "
                        "security descriptors only in part), so its subfolders were rightly not made";
    }
    EXPECT_TRUE(DirectoryExists(JoinPath(Machine(), L"sessions")));
    EXPECT_TRUE(DirectoryExists(JoinPath(Machine(), L"backups")));
}

TEST_F(AppPathsTest, WithoutAnyFolderThereIsNoDataRootAndNoRelativeLogsFolder) {
    InitAppPaths(L"", L"", L"");
    EXPECT_EQ(AppPaths::Get().dataRoot, L"");
    EXPECT_EQ(AppPaths::Get().logsFolder, L"");
    EXPECT_EQ(SettingsFilePath(), L"");
    EXPECT_EQ(SettingsTempPath(), L"");
    EXPECT_EQ(DataRootBackupsFolder(), L"");
    // Without a local folder the executable's folder is the data root.
    InitAppPaths(Exe(), L"", L"");
    EXPECT_EQ(AppPaths::Get().dataRoot, Exe());
}

TEST_F(AppPathsTest, CreateDirectoriesMakesEveryMissingLevel) {
    const std::wstring deep = JoinPath(JoinPath(JoinPath(scratch_.Wide(), L"a"), L"b"), L"c");
    EXPECT_TRUE(CreateDirectories(deep));
    EXPECT_TRUE(DirectoryExists(deep));
    EXPECT_TRUE(CreateDirectories(deep));
    // A plain file now occupies the path, so neither it nor a folder below it can be made.
    std::ofstream(scratch_.path() / "taken").flush();
    EXPECT_FALSE(CreateDirectories(scratch_.Wide(L"taken")));
    EXPECT_FALSE(CreateDirectories(JoinPath(scratch_.Wide(L"taken"), L"below")));
    EXPECT_FALSE(CreateDirectories(L""));
    EXPECT_FALSE(DirectoryExists(scratch_.Wide(L"taken")));
}

TEST_F(AppPathsTest, TrailingSlashesAndExecutableFolder) {
    // A drive root gets no exception, and both kinds of slash go: the next line strips three
    // characters.
    EXPECT_EQ(TrimTrailingSlashes(L"C:\\"), L"C:");
    EXPECT_EQ(TrimTrailingSlashes(L"C:\\x\\/\\"), L"C:\\x");
    EXPECT_EQ(TrimTrailingSlashes(L""), L"");
    const std::wstring exe = ExecutableFolder();
    // Must stop the test when empty, since back() on an empty string is undefined.
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(DirectoryExists(exe));
    EXPECT_FALSE(core::IsPathSeparator(exe.back()));
}

TEST_F(AppPathsTest, SystemInputsFollowElevation) {
    const AppPathInputs inputs = SystemAppPathInputs();
    EXPECT_EQ(inputs.exeFolder, ExecutableFolder());
    // Holds whether or not the test process is elevated: the machine root is filled in exactly
    // when it is.
    EXPECT_EQ(inputs.machineRoot.empty(), !IsProcessElevated());
    if (!inputs.machineRoot.empty()) {
        EXPECT_EQ(std::wstring(core::FileNamePart(inputs.machineRoot)), L"Velmora");
    }
}

}  // namespace
}  // namespace velmora::app
