#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "core/path.h"
#include "platform/folders.h"
#include "platform/shell.h"
#include "support/fixtures.h"
#include "support/posix/user_scratch_dir.h"

namespace velmora::core {
namespace shell_posix_test {

namespace fs = std::filesystem;

// The file:// URI of `path` as the launcher must pass it: one argument of which every byte but the
// unreserved ones and '/' is escaped, so that no blank, comma or other character of the path, in
// the test's own folder too, splits it or means anything to the program that takes it.
std::string FileUriOf(const fs::path& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : path.string()) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (unreserved || c == '/') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return uri;
}

// Records every program the shell functions start, answering a chosen exit status.
class FakeLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetLauncher([this](const platform::LaunchRequest& request) {
            calls_.push_back(request);
            return exitStatus_;
        });
        for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        platform::SetLauncher(nullptr);
        ::unsetenv("SUDO_UID");
        ::unsetenv("PKEXEC_UID");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    test::ScratchDir scratch_;
    std::vector<platform::LaunchRequest> calls_;
    int exitStatus_ = 0;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(FakeLauncher, OpenFolderStartsXdgOpenWithOneArgument) {
    fs::create_directory(scratch_.path() / "a b,c;$(x)");
    const std::wstring folder = scratch_.Wide(L"a b,c;$(x)");
    ASSERT_TRUE(ShellOpen(folder));
    ASSERT_EQ(calls_.size(), 1u);
    const platform::LaunchRequest& call = calls_[0];
    ASSERT_EQ(call.argv.size(), 2u);
    EXPECT_EQ(call.argv[0], "xdg-open");
    // The path travels as one escaped URI argument, never through a shell.
    EXPECT_EQ(call.argv[1], FileUriOf(scratch_.path() / "a b,c;$(x)"));
    EXPECT_TRUE(call.argv[1].ends_with("/a%20b%2Cc%3B%24%28x%29")) << call.argv[1];
}

TEST_F(FakeLauncher, FilesLinksAndMissingPathsNeverReachTheLauncher) {
    scratch_.WriteFile("file.txt", {1});
    fs::create_directory(scratch_.path() / "real");
    fs::create_directory_symlink(scratch_.path() / "real", scratch_.path() / "link");
    EXPECT_FALSE(ShellOpen(scratch_.Wide(L"file.txt")));
    EXPECT_FALSE(ShellOpen(scratch_.Wide(L"link")));
    EXPECT_FALSE(ShellOpen(scratch_.Wide(L"missing")));
    EXPECT_FALSE(RevealInExplorer(scratch_.Wide(L"missing")));
    EXPECT_TRUE(calls_.empty());
}

TEST_F(FakeLauncher, FailedOpenReportsFalse) {
    exitStatus_ = 4;
    EXPECT_FALSE(ShellOpen(scratch_.Wide()));
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(FakeLauncher, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
    scratch_.WriteFile("found.jpg", {1});
    ASSERT_TRUE(RevealInExplorer(scratch_.Wide(L"found.jpg")));
    ASSERT_EQ(calls_.size(), 1u);
    const auto& argv = calls_[0].argv;
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "dbus-send");
    EXPECT_EQ(argv.back(), "string:");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "org.freedesktop.FileManager1.ShowItems"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "array:string:" + FileUriOf(scratch_.path() / "found.jpg")), argv.end());

    calls_.clear();
    exitStatus_ = 1;  // no file manager on the bus: the folder is opened instead (and fails too)
    EXPECT_FALSE(RevealInExplorer(scratch_.Wide(L"found.jpg")));
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].argv[0], "xdg-open");
    EXPECT_EQ(calls_[1].argv[1], FileUriOf(scratch_.path()));
}

TEST_F(FakeLauncher, StartedThroughSudoOrPkexecRunsAsTheInvokingUser) {
    if (!platform::IsProcessElevated()) GTEST_SKIP() << "only a root process switches users";
    struct Row {
        const char* variable;
        const char* value;
        bool switches;
        std::uint32_t uid;
    };
    const Row rows[] = {
        {nullptr, nullptr, false, 0}, {"SUDO_UID", "1000", true, 1000}, {"PKEXEC_UID", "4242", true, 4242},
        {"SUDO_UID", "0", false, 0},  {"SUDO_UID", "12x", false, 0},
    };
    for (const Row& row : rows) {
        ::unsetenv("SUDO_UID");
        ::unsetenv("PKEXEC_UID");
        if (row.variable != nullptr) ::setenv(row.variable, row.value, 1);
        calls_.clear();
        ASSERT_TRUE(ShellOpen(scratch_.Wide()));
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].runAsUser, row.switches) << (row.value ? row.value : "none");
        if (row.switches) {
            EXPECT_EQ(calls_[0].uid, row.uid);
            const std::string bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + std::to_string(row.uid) + "/bus";
            EXPECT_NE(std::find(calls_[0].environment.begin(), calls_[0].environment.end(), bus),
                      calls_[0].environment.end());
        }
    }
}

TEST(RealLauncherTest, RunsAsTheRequestedUserWithAnArgumentVector) {
    if (!platform::IsProcessElevated()) GTEST_SKIP() << "only a root process switches users";
    // A folder the child's user can reach and write, wherever the test's own temporary folder lies.
    const test::UserScratchDir scratch(4242, 4242);
    ASSERT_TRUE(scratch.ok()) << "no folder could be made for uid 4242: " << scratch.path();
    // The child writes its own uid into a file named by an argument that a shell would mangle.
    const std::string out = (scratch.path() / "uid $(reboot);.txt").string();
    platform::LaunchRequest request;
    request.argv = {"sh", "-c", "id -u > \"$1\"", "sh", out};
    request.runAsUser = true;
    request.uid = 4242;
    request.gid = 4242;
    request.environment = {"VELMORA_PROBE=1"};
    EXPECT_EQ(platform::RunProgram(request), 0);
    std::ifstream in(out);
    std::string uid;
    in >> uid;
    EXPECT_EQ(uid, "4242");
    request.argv = {"velmora-no-such-program"};
    EXPECT_EQ(platform::RunProgram(request), 127);
    EXPECT_EQ(platform::RunProgram({}), -1);
}

}  // namespace
}  // namespace velmora::core
