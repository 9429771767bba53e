#pragma once
// FUSE file systems for Linux tests, served by a process of the test's own (the project's FUSE
// test server, or a tool such as fusefat or ntfs-3g kept in the foreground), so that the test can
// wait for its end: over a plain file the kernel tells such a server of the unmount only by
// closing its device, and the server may still be writing the image it serves, or running, after
// `umount` returned. A test leaves no mount and no server behind: the unmount is tried again while
// something looks into the mount, and what stays is a failure of the test, with what held it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_mounts.h"

extern char** environ;

namespace velmora::test {

// Starts `args` (a path to the program first) with its output discarded; -1 when it cannot start.
inline pid_t SpawnQuietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Whether child `pid` ended within `limit` (it is reaped then).
inline bool EndedWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Unmounts `point` (again while busy) and waits for its server, child `pid`, to end. A server
// that outlives its unmount fails the test and is killed. True when both went as they should.
// Where only this process still holds the mount (a loop device over its file that a page of the
// test still has open), the server serves it until this process lets go, and ends then.
inline bool UnmountAndEndServer(const std::filesystem::path& point, pid_t pid) {
    bool leftToThisProcess = false;
    const bool unmounted = UnmountWhenFree(point, &leftToThisProcess);
    if (pid <= 0 || leftToThisProcess) return unmounted;
    if (EndedWithin(pid, kReleaseLimit)) return unmounted;
    ADD_FAILURE() << "the FUSE server of " << point.string() << " (pid " << pid << ") still runs "
                  << kReleaseLimit.count() << " s after its unmount";
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    return false;
}

// A FUSE tool that mounts `point` and serves it until it is unmounted, run in the foreground as a
// child of the test: fusefat with -f, ntfs-3g with -o no_detach.
class FuseToolMount {
public:
    FuseToolMount(const std::vector<std::string>& args, const std::filesystem::path& point) : point_(point) {
        pid_ = SpawnQuietly(args);
        if (pid_ < 0) {
            error_ = args.front() + " could not be started";
            return;
        }
        // Mounted once the mount point shows in the mount table; a tool that cannot mount ends. A
        // minute at most: a busy machine may take seconds to start it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!IsMountPoint(point_)) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = args.front() + " could not mount " + point_.string();
                return;
            }
            if (std::chrono::steady_clock::now() >= limit) {
                ::kill(pid_, SIGKILL);
                (void)::waitpid(pid_, nullptr, 0);
                pid_ = -1;
                error_ = "the mount of " + args.front() + " did not appear on " + point_.string();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FuseToolMount() { (void)Unmount(); }
    FuseToolMount(const FuseToolMount&) = delete;
    FuseToolMount& operator=(const FuseToolMount&) = delete;

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

    // Unmounts and waits for the tool to end, having written all it will to its image: true when
    // both happened (the test fails otherwise). Later calls do nothing.
    bool Unmount() {
        if (pid_ <= 0) return error_.empty();
        const bool done = UnmountAndEndServer(point_, pid_);
        pid_ = -1;
        return done;
    }

private:
    std::filesystem::path point_;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace velmora::test
