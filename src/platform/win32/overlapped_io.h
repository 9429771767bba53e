#pragma once
// Overlapped I/O on one handle from many threads at once: each thread waits on its own event.
// Windows-only; portable code reaches these through platform::DeviceHandle.
#include <windows.h>

#include <cstdint>

namespace velmora::platform::win32 {

// Returned when the calling thread has no event: ERROR_NOT_ENOUGH_MEMORY, never 0.
inline constexpr std::uint32_t kNoThreadEventError = ERROR_NOT_ENOUGH_MEMORY;

// The calling thread's manual-reset event, made on first use and closed when the thread ends.
// Null when it could not be made; creation is then not tried again on that thread.
[[nodiscard]] HANDLE ThreadEvent();

// Reads exactly `length` bytes at `offset` with overlapped ReadFile calls of at most 16 MiB:
// 0; 38 when a transfer delivers no bytes; else the failure's error.
[[nodiscard]] std::uint32_t ReadHandleAt(HANDLE handle, std::uint64_t offset, void* buffer, std::uint64_t length);

// Overlapped DeviceIoControl waited for on the thread's event; stores the returned byte count when
// bytesReturned is not null. 0 or the error.
[[nodiscard]] std::uint32_t DeviceControl(HANDLE handle, std::uint32_t controlCode, const void* in,
                                          std::uint32_t inBytes, void* out, std::uint32_t outBytes,
                                          std::uint32_t* bytesReturned);

}  // namespace velmora::platform::win32
