#pragma once
// Linux test helpers that change the machine for the length of a test (they need root): a tmpfs
// mounted on a folder, an image file attached to a loop device, a device mounted on a folder.
// Each undoes itself when it goes, also when a check fails half-way; ok() tells whether it
// could be made (tests skip when not).
#include <filesystem>
#include <string>

namespace velmora::test {

// Runs a shell command with its output discarded; true when it exits with 0.
bool RunQuietly(const std::string& command);
std::string ShellQuoted(const std::string& text);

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
