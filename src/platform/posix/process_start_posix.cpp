#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process_start.h"
#include "platform/unicode/utf.h"

namespace velmora::platform {
namespace {

// The lock file of a single-instance name: in the user's own runtime folder, else in the shared
// temporary folder under a name that carries the user's id (one instance per user, as per
// session on Windows). A '/' in the name cannot leave the folder.
std::string InstanceLockPath(const std::wstring& name) {
    std::string leaf = WideToUtf8(name);
    for (char& c : leaf) {
        if (c == '/') c = '_';
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + leaf + ".lock";
    return "/tmp/" + leaf + "-" + std::to_string(getuid()) + ".lock";
}

}  // namespace

void RestrictLibrarySearchToSystem() {}

std::vector<std::wstring> ProgramArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::wstring> arguments;
    std::size_t start = 0;
    bool own = true;  // the first is the program's own name
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        if (!own) arguments.push_back(Utf8ToWide(std::string_view(all).substr(start, end - start)));
        own = false;
        start = end + 1;
    }
    return arguments;
}

SingleInstance::SingleInstance(const std::wstring& name) {
    const int fd = ::open(InstanceLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    handle_ = fd;
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) heldElsewhere_ = errno == EWOULDBLOCK;
}

SingleInstance::~SingleInstance() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void BringWindowForward(const std::wstring&) {}

std::uint32_t EnterComApartment() { return 0; }

void LeaveComApartment() {}

void EndProcessNow(int code) { ::_exit(code); }

std::optional<std::wstring> EnvironmentVariable(const std::wstring& name) {
    const char* value = std::getenv(WideToUtf8(name).c_str());
    if (value == nullptr) return std::nullopt;
    return Utf8ToWide(value);
}

}  // namespace velmora::platform
