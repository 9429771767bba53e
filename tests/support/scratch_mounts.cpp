#include "support/scratch_mounts.h"

#include <cstdlib>
#include <fstream>
#include <random>

namespace velmora::test {

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

TmpfsMount::TmpfsMount(const std::filesystem::path& where, const std::string& size) : where_(where) {
    std::error_code ignored;
    std::filesystem::create_directories(where_, ignored);
    mounted_ = RunQuietly("mount -t tmpfs -o size=" + size + " velmora-test " + ShellQuoted(where_.string()));
}

TmpfsMount::~TmpfsMount() {
    if (mounted_) static_cast<void>(RunQuietly("umount " + ShellQuoted(where_.string())));
}

LoopDevice::LoopDevice(const std::filesystem::path& image) {
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("velmora-loop-" + std::to_string(std::random_device{}()));
    if (std::system(("losetup -f --show " + ShellQuoted(image.string()) + " > " + ShellQuoted(out.string()) +
                     " 2>/dev/null").c_str()) == 0) {
        std::ifstream in(out);
        std::getline(in, device_);
    }
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
}

LoopDevice::~LoopDevice() {
    if (!device_.empty()) static_cast<void>(RunQuietly("losetup -d " + ShellQuoted(device_)));
}

DeviceMount::DeviceMount(const std::string& device, const std::filesystem::path& where) : where_(where) {
    std::error_code ignored;
    std::filesystem::create_directories(where_, ignored);
    mounted_ = RunQuietly("mount " + ShellQuoted(device) + " " + ShellQuoted(where_.string()));
}

DeviceMount::~DeviceMount() {
    if (mounted_) static_cast<void>(RunQuietly("umount " + ShellQuoted(where_.string())));
}

}  // namespace velmora::test
