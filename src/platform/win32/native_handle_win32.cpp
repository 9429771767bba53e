/*
 * Reads, writes, flushes, measures and resizes whatever an integer NativeHandle refers to, be it a
 * file or a disk. Every operation first passes IsUsableNativeHandle, so an empty or invalid handle
 * gives kInvalidHandle, or no action when closing. WriteNativeHandle depends on the handle's
 * current position, which SetNativeHandleSize moves, while ReadNativeHandleAt names its own offset
 * on each request. Long transfers are split into pieces.
 */
#include <windows.h>
#include <winioctl.h>

#include <algorithm>

#include "platform/native_handle.h"
#include "platform/win32_errors.h"
#include "platform/win32/handle_win32.h"

namespace velmora::platform {
namespace {

using win32::H;
// Keeps every piece at 16 MiB or less, so the cast to the 32-bit DWORD loses nothing.
constexpr std::uint64_t kMaxHandleTransfer = 16u << 20;

}  // namespace

NativeHandle EmptyNativeHandle() { return 0; }

bool IsUsableNativeHandle(NativeHandle handle) {
    // Windows reports a failed open as null in some calls and as INVALID_HANDLE_VALUE in others;
    // both are refused.
    return handle != 0 && H(handle) != INVALID_HANDLE_VALUE;
}

// The handle comes by value, so the caller's copy keeps its old number and must not be used or
// closed again.
void CloseNativeHandle(NativeHandle handle) {
    if (IsUsableNativeHandle(handle)) ::CloseHandle(H(handle));
}

// Returns success only once all bytes are written. After an error part of the data may already be
// in the file, and the amount is not reported.
std::uint32_t WriteNativeHandle(NativeHandle handle, const void* data, std::uint64_t length) {
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint64_t done = 0;
    while (done < length) {
        const DWORD want = static_cast<DWORD>(std::min(length - done, kMaxHandleTransfer));
        DWORD written = 0;
        if (!::WriteFile(H(handle), bytes + done, want, &written, nullptr)) return ::GetLastError();
        // A write that succeeds with zero bytes would repeat forever, so it ends as a full disk.
        if (written == 0) return win32err::kDiskFull;
        done += written;
    }
    return win32err::kSuccess;
}

// Reading past the end is no error: asking for 100 bytes where 30 remain gives success with got =
// 30. Callers that need the full length have to compare got.
std::uint32_t ReadNativeHandleAt(NativeHandle handle, std::uint64_t offset, void* buffer, std::uint64_t length,
                                 std::uint64_t& got) {
    got = 0;
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (got < length) {
        const DWORD want = static_cast<DWORD>(std::min(length - got, kMaxHandleTransfer));
        OVERLAPPED ov{};
        // The position is worked out anew for each piece: 40 MiB from offset 0 is requested at 0,
        // 16 and 32 MiB if each read is filled.
        const std::uint64_t at = offset + got;
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!::ReadFile(H(handle), bytes + got, want, &n, &ov)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            return error;
        }
        if (n == 0) break;
        got += n;
    }
    return win32err::kSuccess;
}

std::uint32_t FlushNativeHandle(NativeHandle handle) {
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    if (!::FlushFileBuffers(H(handle))) return ::GetLastError();
    return win32err::kSuccess;
}

std::uint32_t NativeHandleSize(NativeHandle handle, std::uint64_t& size) {
    size = 0;
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    LARGE_INTEGER value{};
    if (::GetFileSizeEx(H(handle), &value)) {
        size = static_cast<std::uint64_t>(value.QuadPart);
        return win32err::kSuccess;
    }
    // Saved before the second question can overwrite it, so a handle that is neither file nor disk
    // reports why the file size failed.
    const DWORD error = ::GetLastError();
    // Disks and volumes have no file size; their length comes from the disk driver.
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    if (::DeviceIoControl(H(handle), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned,
                          nullptr)) {
        size = static_cast<std::uint64_t>(info.Length.QuadPart);
        return win32err::kSuccess;
    }
    return error;
}

std::uint32_t SetNativeHandleSize(NativeHandle handle, std::uint64_t size) {
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends at the current position, so the position has to be set first.
    // It stays there afterwards, and a following WriteNativeHandle continues at the new end.
    if (!::SetFilePointerEx(H(handle), position, nullptr, FILE_BEGIN)) return ::GetLastError();
    if (!::SetEndOfFile(H(handle))) return ::GetLastError();
    return win32err::kSuccess;
}

}  // namespace velmora::platform
