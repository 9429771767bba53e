// scripts/test-leftovers.py after a test run: besides mounts, loop devices and processes, the
// scratch folders the tests left behind (velmora-test-*), in the run's temporary folder and in the
// Temp folder of the wine prefix in the build folder, where the tests under wine make theirs. The
// script runs over a build folder of its own; what is not a test's scratch folder stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/fixtures.h"
#include "support/run_program.h"

namespace velmora::test {
namespace leftovers_script_test {

namespace fs = std::filesystem;

TEST(LeftoversScript, ScratchFoldersLeftInTheRunsTempOrTheWinePrefixesAreFoundAndRemoved) {
    ScratchDir scratch;
    const fs::path build = scratch.path() / "build";
    const fs::path temp = build / "tmp";
    const fs::path users = build / "wineprefix" / "drive_c" / "users" / "root";
    const std::vector<fs::path> left = {temp / "velmora-test-11-0", users / "Temp" / "velmora-test-22-1",
                                        users / "AppData" / "Local" / "Temp" / "velmora-test-33-2"};
    const std::vector<fs::path> kept = {temp / "fixture-work", users / "Temp" / "other", users / "Documents" /
                                        "velmora-test-44-0"};
    for (const fs::path& folder : left) fs::create_directories(folder / "deep" / "deeper");
    for (const fs::path& folder : kept) fs::create_directories(folder);
    std::ofstream(left[1] / "deep" / "Holiday card.img") << "bytes";
    // Read-only, as wine leaves a file whose read-only attribute a test set.
    const fs::path readOnly = left[2] / "deep" / "deeper" / "settings.ini";
    std::ofstream(readOnly) << "[x]";
    fs::permissions(readOnly, fs::perms::owner_read);

    const Argv check = {"python3", SourceDir() + "/scripts/test-leftovers.py", temp.string(), build.string()};
    std::string said;
    EXPECT_FALSE(RunCapturing(check, said)) << "the run's leftovers went unreported";
    for (const fs::path& folder : left) {
        EXPECT_NE(said.find("left: " + folder.string() + " ("), std::string::npos) << said;
    }
    for (const fs::path& folder : kept) EXPECT_EQ(said.find(folder.string()), std::string::npos) << said;

    Argv clean = check;
    clean.insert(clean.begin() + 2, "--clean");
    (void)RunCapturing(clean, said);
    for (const fs::path& folder : left) EXPECT_FALSE(fs::exists(folder)) << folder;
    for (const fs::path& folder : kept) EXPECT_TRUE(fs::exists(folder)) << folder;
    EXPECT_TRUE(RunCapturing(check, said)) << said;
    EXPECT_EQ(said, "");
}

}  // namespace leftovers_script_test
}  // namespace velmora::test
