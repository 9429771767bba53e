#pragma once
// Linux test helpers that change the machine for the length of a test (they need root): a tmpfs
// mounted on a folder, an image file attached to a loop device, a device mounted on a folder.
// Each undoes itself when it goes, also when a check fails half-way; ok() tells whether it
// could be made (tests skip when not). A test leaves nothing mounted or attached: where that
// cannot be undone within a bounded wait, the test fails and names what held on.
#include <chrono>
#include <filesystem>
#include <string>

#include "support/run_program.h"

namespace velmora::test {

#ifndef _WIN32
// How long an unmount or a detach waits for whatever holds its mount or device to let go. Other
// programs look into mounts and open disks for a moment (a listing of volumes and their free
// space, a prober reading every disk): seconds at most, also on a busy machine.
inline constexpr std::chrono::seconds kReleaseLimit{60};

// Whether a file system is mounted on `point` (from /proc/self/mountinfo).
bool IsMountPoint(const std::filesystem::path& point);
// What keeps the mount on `point` busy: the processes with a file, a folder or a mapping below it,
// and the loop devices over its files; one per line.
std::string MountHolders(const std::filesystem::path& point);
// Unmounts what is mounted on `point`, again while it is busy. Where it stays busy past the limit
// the current test fails with what holds it, and the mount is detached lazily so that it is gone
// from the listing; false then. Where nothing but this process holds it (a source the test still
// has open, a loop device over its file that this process holds), it is detached lazily at once
// and goes as this process lets go; `leftToThisProcess` then tells so.
bool UnmountWhenFree(const std::filesystem::path& point, bool* leftToThisProcess = nullptr);
// The file a loop device is attached to as the kernel names it; empty once it is detached.
std::string LoopBackingFile(const std::string& device);
// Detaches loop device `device` and waits until the kernel has let it go: a device that some
// process holds open is only marked to be detached on its last close, and keeps its backing file
// (and the mount that file lies on) busy until then. Where this process is the one holding it, it
// goes as this process closes it, and nothing is waited for. Where it stays attached past the
// limit the current test fails with the processes that hold it; false then.
bool DetachLoop(const std::string& device);
#endif

class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& where, const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    [[nodiscard]] bool ok() const { return mounted_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& image);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    [[nodiscard]] bool ok() const { return !device_.empty(); }
    [[nodiscard]] const std::string& device() const { return device_; }

private:
    std::string device_;
};

class DeviceMount {
public:
    DeviceMount(const std::string& device, const std::filesystem::path& where);
    ~DeviceMount();
    DeviceMount(const DeviceMount&) = delete;
    DeviceMount& operator=(const DeviceMount&) = delete;
    [[nodiscard]] bool ok() const { return mounted_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

}  // namespace velmora::test
