// Conversions every Win32 source of the platform layer shares: a handle on this side holds a
// Windows HANDLE, and file times count 100-nanosecond ticks in two halves.
#pragma once

#include <windows.h>

#include <cstdint>

namespace velmora::platform::win32 {

inline HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

inline std::uint64_t FromFileTime(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace velmora::platform::win32
