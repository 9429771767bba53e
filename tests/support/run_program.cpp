/*
 * Starts a child process from an argument vector, waits for it and reduces how it ended to true or
 * false. RunQuietly and RunCapturing first let InputFile turn `inputText` into a temporary file,
 * then pass the adjusted options to StartProgram, which sets up the folder, the standard streams
 * and the environment, and end by reaping the child in ExitedWithZero. RunCapturing also drains a
 * pipe between the start and the wait. HaveProgram starts nothing and searches PATH itself. On
 * Windows the run and lookup calls just return false.
 */
#include "support/run_program.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;
#endif

namespace velmora::test {

// Words are not quoted, so an argument with a blank looks like two here: good for messages, not
// for running.
std::string ArgvText(const Argv& argv) {
    std::string text;
    for (const std::string& word : argv) text += (text.empty() ? "" : " ") + word;
    return text;
}

#ifdef _WIN32

bool RunQuietly(const Argv&, const RunOptions&) { return false; }
bool RunCapturing(const Argv&, std::string& output, const RunOptions&) {
    output.clear();
    return false;
}
bool HaveProgram(const std::string&) { return false; }

#else

namespace {

// This process's environment with the options' entries in place of those of the same names.
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& wanted) {
    std::vector<std::string> entries;
    for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
        const std::string entry = *item;
        bool replaced = false;
        for (const std::string& w : wanted) {
            const std::size_t eq = w.find('=');
            // Compares the name with its '=': "LANG=C" replaces "LANG=de" (five characters match)
            // but leaves "LANGUAGE=de". An option without '=' replaces nothing, though it is still
            // added below.
            if (eq != std::string::npos && entry.compare(0, eq + 1, w, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), wanted.begin(), wanted.end());
    return entries;
}

// Starts the program with its standard output on `outFd` (when not -1 and no output file is
// named); -1 when it cannot start. The working folder is entered first, so that the files of the
// options are found from there, as a shell's `cd DIR && program <in >out` finds them.
pid_t StartProgram(const Argv& argv, const RunOptions& options, int outFd) {
    if (argv.empty()) return -1;
    // `args` and `envp` hold bare pointers into `argv` and `environment`, which must stay alive
    // and unchanged until posix_spawnp returns. Both arrays end with a null pointer, as exec
    // expects.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> environment = ProgramEnvironment(options.environment);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string dir = options.workingDir.string();
    const std::string input = options.input.empty() ? "/dev/null" : options.input.string();
    const std::string output = options.output.string();

    // The child carries these actions out in the order they are added, so the folder change has to
    // come before the opens, and standard output has to be settled before standard error is made a
    // copy of it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (outFd >= 0) {
        // The copy made by dup2 does not close on exec, although the pipe's own descriptor does,
        // so the program keeps just its standard output.
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    } else if (!options.shown) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.errorsToOutput) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (!options.shown) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // Returns an error number instead of setting errno; 0 means the child was started.
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Reaps the child, so it may be called once for a pid. A signal can interrupt the wait, which is
// then repeated; a program ended by a signal counts as failed, like one with a nonzero exit code.
bool ExitedWithZero(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The options with `inputText` written into a file of its own, which goes with the object.
class InputFile {
public:
    explicit InputFile(const RunOptions& options) : options_(options) {
        if (!options.inputText) return;
        std::error_code ec;
        // mkstemp replaces the X's in place, so `name` afterwards holds the real path.
        std::string name = (std::filesystem::temp_directory_path(ec) / "velmora-input-XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd < 0) return;
        // Set before the writing, so that the destructor removes the file even when the text does
        // not fit on the disk.
        path_ = name;
        const std::string& text = *options.inputText;
        std::size_t done = 0;
        // write may take only part of the text: each round goes on after the bytes already taken,
        // and an interrupted call is repeated.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        ok_ = done == text.size();
        options_.input = path_;
    }
    ~InputFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A copy would remove the same file a second time, perhaps while the other object still needs
    // it.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // False when the writing stopped before the text's end; the callers then do not start the
    // program on a cut-off input.
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const RunOptions& options() const { return options_; }

private:
    RunOptions options_;
    std::string path_;
    bool ok_ = true;
};

}  // namespace

bool RunQuietly(const Argv& argv, const RunOptions& options) {
    const InputFile input(options);
    if (!input.ok()) return false;
    const pid_t pid = StartProgram(argv, input.options(), -1);
    return pid > 0 && ExitedWithZero(pid);
}

// `output` keeps what was read even when the result is false, so a failure's message can show it.
// With `options.output` set, the program writes to that file and `output` stays empty.
bool RunCapturing(const Argv& argv, std::string& output, const RunOptions& options) {
    output.clear();
    const InputFile input(options);
    if (!input.ok()) return false;
    // Both ends close on exec: another thread's program must not inherit the writing end, or the
    // reading here would wait for that program's end as well.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = StartProgram(argv, input.options(), fds[1]);
    ::close(fds[1]);
    if (pid <= 0) {
        ::close(fds[0]);
        return false;
    }
    // Read to the end before waiting: a program whose output fills the pipe would block in its
    // write and never exit. The end comes once every holder of the writing end has closed it,
    // which includes children the program leaves running; hence this process closed its own above.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    return ExitedWithZero(pid);
}

bool HaveProgram(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        // For "/a::/b" the rounds take "/a", the empty text between the colons, and "/b"; an empty
        // entry means the current folder.
        const std::size_t colon = folders.find(':', from);
        const std::string folder = folders.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
        std::error_code ec;
        // The file type is checked as well because a folder with search permission also passes
        // X_OK.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) return false;
        from = colon + 1;
    }
}

#endif

}  // namespace velmora::test
