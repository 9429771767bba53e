// No program of the project, its tests, benchmarks or fuzz harnesses starts another through a shell
// command line: system() and popen() hand a string to /bin/sh, which splits a path pasted into it
// at its blanks and runs what its quotes and '$' say. A checkout in "/home/x/my files" then made
// the tools the tests run write beside the path they were given, or nowhere. Programs are started
// with argument vectors (tests/support/run_program.h, platform::RunProgram), every path one
// argument. The source tree's own lines are read, and every call of either is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/build_paths.h"

namespace velmora::test {
namespace shell_commands_test {

namespace fs = std::filesystem;

TEST(ShellCommands, NoSourceHandsACommandLineToAShell) {
    const fs::path root(SourceDir());
    ASSERT_TRUE(fs::exists(root / "src")) << root;
    // A call of system, popen or their wide forms, qualified or not; not a name that merely ends so
    // (std::system_error, SetSystem(), filesystem).
    const std::regex call(R"((^|[^A-Za-z0-9_])(std::|::)?_?w?(system|popen)\()");
    std::vector<std::string> found;
    std::size_t files = 0;
    for (const char* top : {"src", "tests", "bench", "fuzz", "tools"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp" && extension != ".c")) continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const std::size_t start = line.find_first_not_of(" \t");
                if (start == std::string::npos || line.compare(start, 2, "//") == 0) continue;
                const bool named = line.find("system") != std::string::npos || line.find("popen") != std::string::npos;
                if (named && std::regex_search(line, call)) {
                    found.push_back(fs::relative(entry.path(), root).generic_string() + ":" + std::to_string(number) +
                                    ": " + line.substr(start));
                }
            }
        }
    }
    EXPECT_GT(files, 100u) << "the source tree was not found whole under " << root;
    std::string listed;
    for (const std::string& f : found) listed += "\n  " + f;
    EXPECT_TRUE(found.empty()) << found.size() << " calls hand a command line to a shell:" << listed;
}

}  // namespace shell_commands_test
}  // namespace velmora::test
