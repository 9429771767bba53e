// Folders reached through a link above the program's own folders (/home leading to /var/home, a
// redirected profile): logs and settings must still be written; a link in the place of the
// program's own folder is still refused, and the refusal is logged with the path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../log_capture.h"
#include "core/app_paths.h"
#include "core/log.h"
#include "core/logger.h"
#include "core/path.h"
#include "core/protected_files.h"
#include "core/settings.h"
#include "platform/access_rights.h"
#include "platform/unicode/utf.h"

namespace velmora::app {
namespace app_paths_link_test {

namespace fs = std::filesystem;

TEST(AppPathsLinkTest, DataRootBehindALinkedAncestorStillTakesLogsAndSettings) {
    test::ScratchDir scratch;
    fs::create_directories(scratch.path() / "var" / "home" / "user" / "local");
    fs::create_directories(scratch.path() / "exe");
    fs::create_directory_symlink(scratch.path() / "var" / "home", scratch.path() / "home");
    // The same folder with the link resolved: home leads to var/home. The expected paths use this
    // form although InitAppPaths is given the one through the link.
    const fs::path real = scratch.path() / "var" / "home" / "user" / "local" / "Velmora";

    InitAppPaths(test::ToWide(scratch.path() / "exe"), test::ToWide(scratch.path() / "home" / "user" / "local"), L"");
    const AppPaths& paths = AppPaths::Get();
    EXPECT_EQ(paths.dataRoot, test::ToWide(real));
    EXPECT_EQ(paths.logsFolder, test::ToWide(real / "logs"));

    // There is no LogCapture here, so the test itself clears any clock or level left on the shared
    // logger.
    Logger::Instance().SetClock({});
    Logger::Instance().SetMinimumLevel(0);
    Logger::Instance().Open(paths.logsFolder);
    Log(LogLevel::Info, L"reached the log through a linked profile");
    // The INFO line is still buffered; closing writes it out before the file is read.
    Logger::Instance().Close();
    EXPECT_NE(test::LogCapture::ReadAllIn(real / "logs", "app_").find("reached the log through a linked profile"),
              std::string::npos);

    EXPECT_TRUE(SaveSettings()) << LastSettingsSaveError();
    EXPECT_TRUE(fs::exists(real / "settings.ini"));
    // The paths are process-wide, so they are reset before the scratch folder disappears.
    InitAppPaths(L"", L"", L"");
}

TEST(AppPathsLinkTest, ALinkInPlaceOfTheFolderIsRefusedAndTheRefusalLogged) {
    // Must exist before the refused call, so that the logger is open when the refusal is reported.
    test::LogCapture capture;
    test::ScratchDir scratch;
    fs::create_directories(scratch.path() / "elsewhere");
    fs::create_directory_symlink(scratch.path() / "elsewhere", scratch.path() / "Velmora");
    const std::wstring folder = scratch.Wide(L"Velmora");
    // The link is passed as the containing folder itself, not as something above it. With
    // kOpenAlways, following it would create the file in "elsewhere", which the check below rules
    // out.
    const core::UniqueHandle handle =
        core::CreateProtectedFile(core::JoinPath(folder, L"settings.ini.tmp"), folder,
                                  platform::access::kGenericWrite | platform::access::kDelete, 0,
                                  platform::access::kOpenAlways);
    EXPECT_FALSE(handle.IsValid());
    // Windows error 5 is access denied, and this build reports the same number.
    EXPECT_EQ(core::LastProtectedError(), 5u);
    EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere" / "settings.ini.tmp"));
    // Flushes first, then looks for both the level and the folder's path in UTF-8.
    const std::string log = capture.FlushedApp();
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find(platform::WideToUtf8(folder)), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::app
