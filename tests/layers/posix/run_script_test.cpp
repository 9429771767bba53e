// scripts/run beside a test run: started without a display, it takes its picture and ends wine's
// background processes, and none of that may touch the wine prefix in which scripts/test runs its
// wine stage (build/wineprefix): a `wineserver -k` there ends the test programs that run at that
// moment, and a program started there is the one instance of the prefix that the tests' own
// program starts then meet. The script runs over a build folder of its own with stand-ins for
// ninja and wine's tools that write down which prefix each call was made in. Nor may the script
// leave its virtual display running once it has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/fixtures.h"
#include "support/scratch_mounts.h"

namespace velmora::test {
namespace run_script_test {

namespace fs = std::filesystem;

void WriteTool(const fs::path& folder, const std::string& name, const std::string& body) {
    const fs::path path = folder / name;
    std::ofstream(path) << "#!/usr/bin/env bash\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The command line of a process in /proc, its arguments apart by blanks; empty when the process
// has ended since it was listed (the read of its file then fails, and the stream throws).
std::string CommandLine(const fs::path& process) {
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::string line;
    try {
        line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
    for (char& c : line) c = c == '\0' ? ' ' : c;
    return line;
}

// The command lines of the processes that name `path` in one of their arguments.
std::vector<std::string> ProcessesNaming(const std::string& path) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", ec)) {
        const std::string line = CommandLine(process.path());
        if (line.find(path) != std::string::npos) found.push_back(line);
    }
    return found;
}

std::vector<std::string> Lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RunScript, WithoutADisplayItLeavesTheTestRunsPrefixAlone) {
    for (const char* font : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}) {
        if (!fs::exists(font)) VELMORA_SKIP_OR_FAIL(std::string("the fonts the wine prefix gets: ") + font);
    }
    ScratchDir scratch;
    const fs::path build = scratch.path() / "build";
    const fs::path tools = scratch.path() / "tools";
    const fs::path calls = scratch.path() / "calls.log";
    fs::create_directories(build / "mingw");
    fs::create_directories(build / "tmp");
    fs::create_directories(tools);
    std::ofstream(build / "mingw" / "build.ninja").close();  // configured: nothing to build
    // The log's path comes from the environment: a path pasted into the tools' text would be split
    // by their shell where it holds a blank.
    const std::string record = "echo \"$(basename \"$0\")|${WINEPREFIX:-}|$*\" >>\"$VELMORA_CALLS\"\n";
    WriteTool(tools, "ninja", "exit 0\n");
    WriteTool(tools, "wineboot", record + "mkdir -p \"$WINEPREFIX\"\n");
    WriteTool(tools, "wineserver", record);
    WriteTool(tools, "winepath", "echo \"${@: -1}\"\n");
    // The helper that takes the picture says it did; regedit and the rest only succeed.
    WriteTool(tools, "wine", record + "case \"$1\" in *velmora_window.exe) echo 'picture: saved'; echo 'exit: 0';; esac\n");
    // The virtual display: a server that tells its display's number and serves until it is ended.
    WriteTool(tools, "Xvfb", "echo 97 >&3\nexec 3>&-\nwhile :; do sleep 1; done\n");

    const char* path = std::getenv("PATH");
    const bool ran = RunQuietly({"env", "-u", "DISPLAY", "bash", SourceDir() + "/scripts/run", "--page", "files"},
                                {.workingDir = scratch.path(),
                                 .output = scratch.path() / "run.out",
                                 .errorsToOutput = true,
                                 .environment = {"PATH=" + tools.string() + ":" + (path != nullptr ? path : ""),
                                                 "VELMORA_BUILD_DIR=" + build.string(), "VELMORA_CALLS=" + calls.string(),
                                                 "TMPDIR=" + (build / "tmp").string()}});
    std::ifstream out(scratch.path() / "run.out");
    std::stringstream said;
    said << out.rdbuf();
    ASSERT_TRUE(ran) << said.str();
    EXPECT_NE(said.str().find("run: Velmora showed its window"), std::string::npos) << said.str();

    const std::string testsPrefix = (build / "wineprefix").string();
    bool programRun = false;
    std::string programPrefix;
    // The end of the run's own processes, after the program: on a first run the font step ends
    // the prefix's processes too, before the program starts, which says nothing of this end.
    bool serverEnded = false;
    for (const std::string& line : Lines(calls)) {
        const std::size_t bar = line.find('|');
        const std::size_t second = line.find('|', bar + 1);
        ASSERT_NE(second, std::string::npos) << line;
        const std::string tool = line.substr(0, bar);
        const std::string prefix = line.substr(bar + 1, second - bar - 1);
        const std::string arguments = line.substr(second + 1);
        EXPECT_FALSE(prefix.empty()) << line;
        EXPECT_NE(prefix, testsPrefix) << "scripts/run works in the test run's wine prefix: " << line;
        if (tool == "wine" && arguments.find("velmora_window.exe") != std::string::npos) {
            programRun = true;
            programPrefix = prefix;
        }
        serverEnded = serverEnded || (programRun && tool == "wineserver" && arguments == "-k" && prefix == programPrefix);
    }
    EXPECT_TRUE(programRun);
    EXPECT_TRUE(serverEnded) << "the run's own wine processes are not ended after the program";

    // The display's watcher ends within seconds of the script; the limit only catches one that never does.
    const auto until = std::chrono::steady_clock::now() + kReleaseLimit;
    std::vector<std::string> left = ProcessesNaming(build.string());
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        left = ProcessesNaming(build.string());
    }
    for (const std::string& process : left) ADD_FAILURE() << "still running after the script: " << process;
}

}  // namespace run_script_test
}  // namespace velmora::test
