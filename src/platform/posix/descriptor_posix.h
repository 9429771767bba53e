// Helpers every POSIX source of the platform layer shares: a handle on this side holds a file
// descriptor, and paths reach the system as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unicode/utf.h"

namespace velmora::platform::posix {

inline int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

inline std::string Native(std::wstring_view path) { return platform::WideToUtf8(path); }

}  // namespace velmora::platform::posix
