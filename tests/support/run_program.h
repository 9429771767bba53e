#pragma once
// Tools the Linux tests (and the benchmarks) run: a program and its arguments as an argument
// vector, each argument handed over as it stands. No shell reads them, so a path with blanks,
// quotes, '$' or ';' (a checkout in "/home/x/my files") stays one argument, and what a shell
// would do around the program (a working folder, a file as input or output, variables) is said
// in the options. Nothing here is meant for the Windows tests: there every call fails.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// The program first (found on PATH where it holds no '/'), then its arguments.
using Argv = std::vector<std::string>;

struct RunOptions {
    // The program's working folder; empty: this process's.
    std::filesystem::path workingDir;
    // Standard input read from this file; empty: /dev/null.
    std::filesystem::path input;
    // Standard input: these bytes (a script for sfdisk or debugfs -f -), in place of `input`.
    std::optional<std::string> inputText;
    // Standard output written to this file, made or emptied; empty: discarded, or captured by
    // RunCapturing.
    std::filesystem::path output;
    // Standard error goes where the output goes; otherwise it is discarded.
    bool errorsToOutput = false;
    // Standard output, where no file takes it and it is not captured, and standard error, where it
    // does not join the output, stay this process's own (a benchmark shows what its tools say).
    bool shown = false;
    // "NAME=value" entries set on top of this process's environment.
    std::vector<std::string> environment;
};

// Runs the program and waits for it: true when it exited with 0. Its output and its errors are
// discarded unless the options send them to a file.
[[nodiscard]] bool RunQuietly(const Argv& argv, const RunOptions& options = {});

// As RunQuietly, with the program's standard output (and its errors, with errorsToOutput) in
// `output`.
[[nodiscard]] bool RunCapturing(const Argv& argv, std::string& output, const RunOptions& options = {});

// The words joined by blanks, for a failure's message.
[[nodiscard]] std::string ArgvText(const Argv& argv);

// Whether `program` would start: a file it names with a '/', else an executable on PATH (what a
// shell's `command -v` tells).
[[nodiscard]] bool HaveProgram(const std::string& program);

}  // namespace velmora::test
