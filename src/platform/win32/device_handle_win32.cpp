#include <windows.h>
#include <winioctl.h>

#include <string>
#include <utility>

#include "platform/device_handle.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32/overlapped_io.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

bool DeviceHandle::IsOpen() const { return handle_ != kInvalid && handle_ != 0; }

void DeviceHandle::Close() {
    if (IsOpen()) ::CloseHandle(H(handle_));
    handle_ = kInvalid;
}

std::uint32_t DeviceHandle::Open(std::wstring_view path, bool unbuffered, DeviceHandle& out) {
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    // Image files may lie deeper than 260 characters; disk device paths pass unchanged.
    const std::wstring native = win32::LongPathForm(path);
    DWORD flags = FILE_FLAG_OVERLAPPED | (unbuffered ? FILE_FLAG_NO_BUFFERING : FILE_ATTRIBUTE_NORMAL);
    HANDLE h = ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return win32err::kSuccess;
}

std::uint32_t DeviceHandle::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    if (!IsOpen()) return win32err::kInvalidHandle;
    return win32::ReadHandleAt(H(handle_), offset, buffer, length);
}

std::uint32_t DeviceHandle::GetSize(std::uint64_t& size) const {
    size = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    LARGE_INTEGER li{};
    if (::GetFileSizeEx(H(handle_), &li)) {
        size = static_cast<std::uint64_t>(li.QuadPart);
        return win32err::kSuccess;
    }
    const DWORD error = ::GetLastError();
    // Disks and volumes have no file size; their length comes from the disk driver.
    GET_LENGTH_INFORMATION info{};
    std::uint32_t returned = 0;
    if (win32::DeviceControl(H(handle_), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned) ==
            0 &&
        returned >= sizeof(info)) {
        size = static_cast<std::uint64_t>(info.Length.QuadPart);
        return win32err::kSuccess;
    }
    return error;
}

std::uint32_t DeviceHandle::Control(std::uint32_t controlCode, const void* in, std::uint32_t inBytes, void* out,
                                    std::uint32_t outBytes, std::uint32_t* bytesReturned) const {
    if (!IsOpen()) return win32err::kInvalidHandle;
    return win32::DeviceControl(H(handle_), controlCode, in, inBytes, out, outBytes, bytesReturned);
}

}  // namespace velmora::platform
