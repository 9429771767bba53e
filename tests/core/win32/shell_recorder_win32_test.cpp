// The desktop shell's calls through the recorder, as the window tests under wine need them: a
// folder goes to the unelevated shell first and to the plain open when that fails; a file is
// revealed; files and missing paths never reach the shell.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/path.h"
#include "platform/shell.h"
#include "support/fixtures.h"

namespace velmora::core {
namespace shell_recorder_win32_test {

class ShellRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetShellRecorder([this](std::string_view call, std::wstring_view path) {
            calls.emplace_back(std::string(call), std::wstring(path));
            return answer;
        });
    }
    void TearDown() override { platform::SetShellRecorder({}); }

    velmora::test::ScratchDir scratch;
    std::vector<std::pair<std::string, std::wstring>> calls;
    bool answer = true;
};

TEST_F(ShellRecorderTest, FoldersOpenFilesAreRevealedOthersNeverReachTheShell) {
    scratch.WriteFile("file.txt", {1});
    const std::wstring folder = scratch.Wide();
    ASSERT_TRUE(ShellOpen(folder));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "open-unelevated");

    calls.clear();
    answer = false;  // the unelevated shell refuses: the plain open is tried, and its answer counts
    EXPECT_FALSE(ShellOpen(folder));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, "open");

    calls.clear();
    answer = true;
    EXPECT_TRUE(RevealInExplorer(scratch.Wide(L"file.txt")));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "reveal");
    EXPECT_EQ(calls[0].second, scratch.Wide(L"file.txt"));

    calls.clear();
    EXPECT_FALSE(ShellOpen(scratch.Wide(L"file.txt")));
    EXPECT_FALSE(ShellOpen(scratch.Wide(L"missing")));
    EXPECT_TRUE(calls.empty());
}

}  // namespace shell_recorder_win32_test
}  // namespace velmora::core
