#pragma once
// An OS handle as the portable layers see it: a HANDLE on Windows, a file descriptor on POSIX,
// carried as an integer. Only the platform layer knows what it is; everyone else owns it through
// velmora::core::UniqueHandle and uses the functions below.
#include <cstdint>

namespace velmora::platform {

using NativeHandle = std::intptr_t;

// The value of an owner that holds nothing (null on Windows, -1 on POSIX).
[[nodiscard]] NativeHandle EmptyNativeHandle();
// False for the empty value and for the failure value of an open call (INVALID_HANDLE_VALUE / -1).
[[nodiscard]] bool IsUsableNativeHandle(NativeHandle handle);
// Closes a usable handle; any other value is left alone.
void CloseNativeHandle(NativeHandle handle);

// Writes all bytes at the file's current position (appending when opened for append only).
[[nodiscard]] std::uint32_t WriteNativeHandle(NativeHandle handle, const void* data, std::uint64_t length);
// Reads up to `length` bytes at `offset`; `got` tells how many arrived (0 at the end).
[[nodiscard]] std::uint32_t ReadNativeHandleAt(NativeHandle handle, std::uint64_t offset, void* buffer,
                                               std::uint64_t length, std::uint64_t& got);
// Pushes written data to the disk (FlushFileBuffers / fsync).
[[nodiscard]] std::uint32_t FlushNativeHandle(NativeHandle handle);
[[nodiscard]] std::uint32_t NativeHandleSize(NativeHandle handle, std::uint64_t& size);
// Cuts or extends the file to `size` bytes and leaves the position at the new end.
[[nodiscard]] std::uint32_t SetNativeHandleSize(NativeHandle handle, std::uint64_t size);

}  // namespace velmora::platform
