#pragma once
// Linux test helpers for real read errors: a FUSE mount (tests/fuse/bad_file_fs.c) serving one
// image file that answers EIO on chosen byte ranges, and a read-only loop device over a file
// (with a chosen sector size and direct I/O, so that a loop over the FUSE file is a disk with
// exact bad sectors). Both clean up when they go, also when a check fails half-way, and leave
// nothing mounted, attached or running (the test fails where something holds on past the limit).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/byte_range.h"
#include "support/build_paths.h"
#include "support/fixtures.h"
#include "support/posix/fuse_tool_mount.h"
#include "support/scratch_mounts.h"

extern char** environ;

namespace velmora::test {

// Path of the FUSE server built with the tests; empty when libfuse3-dev was missing at build time.
inline std::string BadFileServer() { return BadFileServerPath(); }

// Bad sectors all over an area, more than single ranges could name: in [start, start + length),
// the first `count` bytes of every `period` bytes from `start` fail.
struct BadPattern {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t period = 0;
    std::uint64_t count = 0;

    // The failing byte ranges, in order.
    [[nodiscard]] std::vector<engine::ByteRange> Ranges() const {
        std::vector<engine::ByteRange> ranges;
        for (std::uint64_t at = start; at < start + length; at += period) {
            ranges.push_back({at, std::min(count, start + length - at)});
        }
        return ranges;
    }
};

class BadFileMount {
public:
    // Serves `backing` as MOUNT/`name`; reads touching `bad` or a pattern of `every` fail with
    // EIO. From the second open of the file on, `then` (when given) is served instead. The mount
    // is named after `backing` unless `fsName` names it otherwise. With `pageCache` the file is
    // served through the kernel's page cache: buffered reads reach the server as whole pages and
    // read-ahead windows, failing with any bad sector among them.
    BadFileMount(const std::filesystem::path& backing, const std::vector<engine::ByteRange>& bad,
                 const std::string& name = "disk.img", const std::filesystem::path& then = {},
                 const std::string& fsName = {}, const std::vector<BadPattern>& every = {},
                 bool pageCache = false)
        : name_(name) {
        const std::string server = BadFileServer();
        if (server.empty()) {
            error_ = "the FUSE test server was not built (libfuse3-dev missing)";
            return;
        }
        if (!std::filesystem::exists("/dev/fuse")) {
            error_ = "no /dev/fuse on this machine";
            return;
        }
        mount_ = scratch_.path() / "mnt";
        std::filesystem::create_directories(mount_);
        std::vector<std::string> args = {server, mount_.string(), name, backing.string()};
        for (const engine::ByteRange& range : bad) {
            args.push_back("--bad");
            args.push_back(std::to_string(range.offset) + ":" + std::to_string(range.length));
        }
        for (const BadPattern& pattern : every) {
            args.push_back("--bad-every");
            args.push_back(std::to_string(pattern.start) + ":" + std::to_string(pattern.length) + ":" +
                           std::to_string(pattern.period) + ":" + std::to_string(pattern.count));
        }
        if (!then.empty()) {
            args.push_back("--then");
            args.push_back(then.string());
        }
        if (!fsName.empty()) {
            args.push_back("--fsname");
            args.push_back(fsName);
        }
        if (pageCache) args.push_back("--page-cache");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            error_ = "the FUSE test server could not be started";
            return;
        }
        // Mounted once the served file appears; the server fails fast when it cannot mount. A
        // minute at most: a busy machine may take seconds to start the server and mount.
        for (int i = 0; i < 6000; ++i) {
            struct stat st {};
            if (::stat(File().c_str(), &st) == 0) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "the FUSE test server could not mount (fusermount3 from package fuse3 missing?)";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error_ = "the FUSE mount did not appear";
    }
    ~BadFileMount() {
        if (pid_ <= 0) return;
        if (!IsMountPoint(mount_)) {
            // It never mounted: nothing to wait for.
            ::kill(pid_, SIGKILL);
            (void)::waitpid(pid_, nullptr, 0);
            return;
        }
        (void)UnmountAndEndServer(mount_, pid_);
    }
    BadFileMount(const BadFileMount&) = delete;
    BadFileMount& operator=(const BadFileMount&) = delete;

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::filesystem::path File() const { return mount_ / name_; }
    // How often the served file has been opened so far.
    [[nodiscard]] unsigned Opens() const {
        std::ifstream in(mount_ / "opens");
        unsigned opens = 0;
        in >> opens;
        return opens;
    }

private:
    ScratchDir scratch_;
    std::filesystem::path mount_;
    std::string name_;
    pid_t pid_ = -1;
    std::string error_;
};

// A read-only loop device over `file` with the given logical sector size; `directIo` reads the
// file past the page cache (a loop over the FUSE file then fails exactly the bad sectors), and
// `partitions` scans its partition table. The device is held open from its attach on, and taken
// only where it is then attached to `file`: other programs attach and detach loop devices by their
// numbers all the while, and one that detaches a number it no longer owns could otherwise take the
// device from under the test, or give its number to another file between the attach and the
// test's first open. (Held open, a detach by another program only marks it; it stays the test's.)
class ReadOnlyLoopDevice {
public:
    explicit ReadOnlyLoopDevice(const std::filesystem::path& file, std::uint32_t sectorSize = 512,
                                bool directIo = false, bool partitions = false) {
        std::error_code ec;
        const std::string wanted = std::filesystem::weakly_canonical(file, ec).string();
        Argv command = {"losetup", "-r"};
        if (directIo) command.push_back("--direct-io=on");
        command.insert(command.end(), {"--sector-size", std::to_string(sectorSize)});
        if (partitions) command.push_back("-P");
        command.insert(command.end(), {"-f", "--show", file.string()});
        for (int attempt = 0; attempt < 3 && device_.empty(); ++attempt) {
            std::string out;
            if (!RunCapturing(command, out)) return;
            std::istringstream in(out);
            std::string device;
            std::getline(in, device);
            const int held = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
            if (held < 0) continue;
            if (LoopBackingFile(device) != wanted) {
                // Not this file's any more: another program's now, never to be detached here.
                ::close(held);
                continue;
            }
            device_ = device;
            held_ = held;
        }
        // Some kernels scan the table only when asked again.
        if (partitions && !device_.empty()) {
            (void)RunQuietly({"partx", "-a", device_});
        }
    }
    ~ReadOnlyLoopDevice() {
        if (held_ >= 0) ::close(held_);
        if (!device_.empty()) (void)DetachLoop(device_);
    }
    ReadOnlyLoopDevice(const ReadOnlyLoopDevice&) = delete;
    ReadOnlyLoopDevice& operator=(const ReadOnlyLoopDevice&) = delete;
    [[nodiscard]] const std::string& device() const { return device_; }

private:
    std::string device_;
    int held_ = -1;
};

}  // namespace velmora::test
