#pragma once
// Keeps the system from showing a dialog box while a thread touches a drive without media or a
// vanished device (SetThreadErrorMode on Windows; nothing to do on POSIX).
#include <cstdint>

namespace velmora::platform {

class ThreadErrorModeScope {
public:
    ThreadErrorModeScope();
    ~ThreadErrorModeScope();
    ThreadErrorModeScope(const ThreadErrorModeScope&) = delete;
    ThreadErrorModeScope& operator=(const ThreadErrorModeScope&) = delete;

private:
    [[maybe_unused]] std::uint32_t previousMode_ = 0;
    [[maybe_unused]] std::uint8_t changed_ = 0;
};

}  // namespace velmora::platform
