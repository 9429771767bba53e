#include "support/scratch_mounts.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::test {

TmpfsMount::TmpfsMount(const std::filesystem::path& where, const std::string& size) : where_(where) {
    std::error_code ignored;
    std::filesystem::create_directories(where_, ignored);
    mounted_ = RunQuietly({"mount", "-t", "tmpfs", "-o", "size=" + size, "velmora-test", where_.string()});
}

TmpfsMount::~TmpfsMount() {
#ifndef _WIN32
    if (mounted_) static_cast<void>(UnmountWhenFree(where_));
#endif
}

LoopDevice::LoopDevice(const std::filesystem::path& image) {
    std::string out;
    if (RunCapturing({"losetup", "-f", "--show", image.string()}, out)) {
        std::istringstream in(out);
        std::getline(in, device_);
    }
}

LoopDevice::~LoopDevice() {
#ifndef _WIN32
    if (!device_.empty()) static_cast<void>(DetachLoop(device_));
#endif
}

DeviceMount::DeviceMount(const std::string& device, const std::filesystem::path& where) : where_(where) {
    std::error_code ignored;
    std::filesystem::create_directories(where_, ignored);
    mounted_ = RunQuietly({"mount", device, where_.string()});
}

DeviceMount::~DeviceMount() {
#ifndef _WIN32
    if (mounted_) static_cast<void>(UnmountWhenFree(where_));
#endif
}

#ifndef _WIN32
namespace {

namespace fs = std::filesystem;

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \NNN.
std::string DecodeMountPath(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                decoded += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

// The path as mountinfo and /proc name it: the folder holding it resolved (a link in the
// temporary folder's path), the last part as it stands, so that nothing inside a mount that may
// hang is looked at.
std::string KernelPath(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
    return (ec ? absolute : parent / absolute.filename()).lexically_normal().string();
}

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Link(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

struct Holder {
    long pid = 0;
    std::string text;  // "pid N (name): what it holds;"
};

// The processes whose working or root folder, executable, open files or mappings satisfy `held`.
std::vector<Holder> ProcessesHolding(const std::function<bool(const std::string&)>& held) {
    std::vector<Holder> holders;
    std::error_code ec;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::vector<std::string> what;
        for (const char* link : {"cwd", "root", "exe"}) {
            const std::string target = Link(process.path() / link);
            if (!target.empty() && held(target)) what.push_back(std::string(link) + " " + target);
        }
        std::error_code fdError;
        for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            const std::string target = Link(fd.path());
            if (!target.empty() && held(target)) what.push_back("fd " + fd.path().filename().string() + " " + target);
        }
        std::ifstream maps(process.path() / "maps");
        std::string line;
        while (std::getline(maps, line)) {
            const std::size_t slash = line.find('/');
            if (slash != std::string::npos && held(line.substr(slash))) {
                what.push_back("maps " + line.substr(slash));
                break;
            }
        }
        if (what.empty()) continue;
        std::string text = "pid " + pid + " (" + FirstLine(process.path() / "comm") + "):";
        for (const std::string& w : what) text += " " + w + ";";
        holders.push_back({std::stol(pid), text});
    }
    return holders;
}

std::string HoldersText(const std::vector<Holder>& holders) {
    std::string text;
    for (const Holder& holder : holders) text += "\n  " + holder.text;
    return text.empty() ? "nothing seen" : text;
}

bool AllThisProcess(const std::vector<Holder>& holders) {
    return std::all_of(holders.begin(), holders.end(), [](const Holder& h) { return h.pid == ::getpid(); });
}

std::vector<Holder> DeviceHolders(const std::string& device) {
    return ProcessesHolding([&](const std::string& path) { return path == device; });
}

// The loop devices attached to a file at or below `folder`.
std::vector<std::string> LoopsOver(const std::string& folder) {
    std::vector<std::string> loops;
    std::error_code ec;
    for (const fs::directory_entry& block : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = block.path().filename().string();
        if (name.rfind("loop", 0) != 0) continue;
        const std::string backing = FirstLine(block.path() / "loop" / "backing_file");
        if (!backing.empty() && IsAtOrBelow(backing, folder)) loops.push_back("/dev/" + name);
    }
    return loops;
}

// A loop device already detached as far as the kernel goes, to be let go as the last process
// holding it closes it, where that process is this one: a page or a source of the test that
// still holds the disk it read, which goes with the test. Nothing can be waited for there.
bool DetachDueOnOwnClose(const std::string& device) {
    const std::string name = fs::path(device).filename().string();
    if (FirstLine(fs::path("/sys/block") / name / "loop" / "autoclear") != "1") return false;
    const std::vector<Holder> holders = DeviceHolders(device);
    return !holders.empty() && AllThisProcess(holders);
}

// Whether only this process keeps the mount on `folder` busy: its own files there, or loop
// devices over its files that are let go as this process closes them.
bool HeldOnlyByThisProcess(const std::string& folder) {
    const std::vector<Holder> holders = ProcessesHolding([&](const std::string& path) { return IsAtOrBelow(path, folder); });
    const std::vector<std::string> loops = LoopsOver(folder);
    if (holders.empty() && loops.empty()) return false;
    return AllThisProcess(holders) && std::all_of(loops.begin(), loops.end(), DetachDueOnOwnClose);
}

void Pause(std::chrono::milliseconds& pause) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
}

}  // namespace

bool IsMountPoint(const fs::path& point) {
    const std::string wanted = KernelPath(point);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint;
        if (fields >> id >> parent >> numbers >> root >> mountPoint && DecodeMountPath(mountPoint) == wanted) return true;
    }
    return false;
}

std::string MountHolders(const fs::path& point) {
    const std::string folder = KernelPath(point);
    std::string text = HoldersText(ProcessesHolding([&](const std::string& path) { return IsAtOrBelow(path, folder); }));
    for (const std::string& loop : LoopsOver(folder)) {
        text += "\n  loop device " + loop + " over " + LoopBackingFile(loop) + ", held open by:" +
                HoldersText(DeviceHolders(loop));
    }
    return text;
}

bool UnmountWhenFree(const fs::path& point, bool* leftToThisProcess) {
    if (leftToThisProcess != nullptr) *leftToThisProcess = false;
    const auto limit = std::chrono::steady_clock::now() + kReleaseLimit;
    auto ownCheck = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause(10);
    while (IsMountPoint(point)) {
        if (RunQuietly({"umount", point.string()})) continue;
        // Held by nothing but this process, it stays busy until this process lets go: detached
        // from the tree now, it goes as this process closes what it holds there.
        if (std::chrono::steady_clock::now() >= ownCheck) {
            if (HeldOnlyByThisProcess(KernelPath(point))) {
                static_cast<void>(RunQuietly({"umount", "-l", point.string()}));
                if (leftToThisProcess != nullptr) *leftToThisProcess = true;
                return true;
            }
            ownCheck = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        if (std::chrono::steady_clock::now() >= limit) {
            ADD_FAILURE() << point.string() << " is still mounted and busy after " << kReleaseLimit.count()
                          << " s of unmounting; held by: " << MountHolders(point);
            static_cast<void>(RunQuietly({"umount", "-l", point.string()}));
            return false;
        }
        Pause(pause);
    }
    return true;
}

std::string LoopBackingFile(const std::string& device) {
    const std::string name = fs::path(device).filename().string();
    return FirstLine(fs::path("/sys/block") / name / "loop" / "backing_file");
}

// Detaches `device` if it is still attached to `backing`. The device is opened first and asked
// through that descriptor: while it is open it cannot be detached and given to another program's
// file in between, so that no other program's device is ever detached by its number. (With this
// descriptor open, the kernel only marks the device, and detaches it as the descriptor closes,
// unless another process still holds it open.)
static void DetachIfStill(const std::string& device, const std::string& backing) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (LoopBackingFile(device) == backing) static_cast<void>(::ioctl(fd, LOOP_CLR_FD, 0));
    ::close(fd);
}

bool DetachLoop(const std::string& device) {
    const std::string backing = LoopBackingFile(device);
    if (backing.empty()) return true;
    // Another program may attach the freed number at once: the device is let go once it no
    // longer names this file, whatever it names then. While it still names it, it is asked again:
    // a detach was seen to return without effect, neither done nor left for the last close, on a
    // machine where other programs kept opening every loop device.
    const auto limit = std::chrono::steady_clock::now() + kReleaseLimit;
    auto again = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause(5);
    while (LoopBackingFile(device) == backing) {
        if (std::chrono::steady_clock::now() >= again) {
            DetachIfStill(device, backing);
            if (DetachDueOnOwnClose(device)) return true;
            again = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            continue;
        }
        if (std::chrono::steady_clock::now() >= limit) {
            ADD_FAILURE() << device << " over " << backing << " is still attached " << kReleaseLimit.count()
                          << " s after it was detached; held open by: " << HoldersText(DeviceHolders(device));
            return false;
        }
        Pause(pause);
    }
    return true;
}

#endif

}  // namespace velmora::test
