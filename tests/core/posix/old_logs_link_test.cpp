/*
 * Checks that the clean-up of old application logs removes nothing through symbolic links, whether
 * the log itself or its folder is the link. Both calls must report 0, and the files behind the
 * links must still be there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../log_capture.h"
#include "core/logger.h"
#include "platform/folders.h"

namespace velmora::app {
namespace old_logs_link_test {

namespace fs = std::filesystem;

TEST(OldLogsPosixTest, SymbolicLinksAndLinkedFoldersAreLeftAlone) {
    test::LogCapture capture;
    test::ScratchDir elsewhere;
    elsewhere.WriteFile("target", {'k'});
    fs::create_directories(capture.Folder());
    fs::create_symlink(elsewhere.path() / "target", capture.Folder() / "app_20240101.log");
    // An old log whose folder is reached through a link is not touched either.
    std::ofstream(elsewhere.path() / "app_20240102.log") << "x";
    fs::last_write_time(elsewhere.path() / "app_20240102.log",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));
    fs::create_directory_symlink(elsewhere.path(), capture.Folder() / "linked");
    const std::uint64_t now = platform::CurrentFileTime();
    EXPECT_EQ(RemoveOldApplicationLogs(capture.WideFolder(), now), 0u);
    // Here the file behind the link has a matching name and is 60 days old, so only the linked
    // folder in the path can account for the 0.
    EXPECT_EQ(RemoveOldApplicationLogs(capture.WideFolder() + L"/linked", now), 0u);
    EXPECT_TRUE(fs::is_symlink(capture.Folder() / "app_20240101.log"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "target"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "app_20240102.log"));
}

}  // namespace
}  // namespace velmora::app
