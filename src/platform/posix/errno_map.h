#pragma once
#include <cstdint>

namespace velmora::platform::posix {

// The nearest Win32 error code for an errno value (table in errno_map.cpp).
[[nodiscard]] std::uint32_t Win32ErrorFromErrno(int error);

// Win32ErrorFromErrno(errno), read at the call.
[[nodiscard]] std::uint32_t LastWin32Error();

}  // namespace velmora::platform::posix
