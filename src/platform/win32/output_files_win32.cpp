/*
 * Supports writing output files: it opens the target folder through any links, sets times on an
 * open file and asks how much space is left. Each function returns kSuccess or the Win32 error
 * code. The folder handle passes to the caller, who has to close it.
 */
#include <windows.h>

#include <string>

#include "platform/output_files.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32_errors.h"
#include "platform/win32/handle_win32.h"

namespace velmora::platform {
namespace {

using win32::H;

// Splits the tick count into the two halves of a FILETIME, the reverse of win32::FromFileTime.
FILETIME ToFileTime(std::uint64_t value) {
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(value);
    t.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return t;
}

}  // namespace

std::uint32_t OpenFolderFollowingLinks(std::wstring_view path, NativeHandle& folder) {
    folder = EmptyNativeHandle();
    if (path.empty()) return win32err::kPathNotFound;
    const std::wstring native = win32::LongPathForm(path);
    HANDLE h = ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // The first attempt does not share deletion. Only a sharing violation leads to a second one
    // that does; other errors go straight to the caller.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
        h = ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    folder = reinterpret_cast<NativeHandle>(h);
    return win32err::kSuccess;
}

std::uint32_t SetHandleFileTimes(NativeHandle file, std::uint64_t created, std::uint64_t modified) {
    const FILETIME creation = ToFileTime(created);
    const FILETIME lastWrite = ToFileTime(modified);
    // A time of 0 means "leave as it is" and is passed as null, and the last access time is never
    // set. The handle needs the right to write attributes.
    if (!::SetFileTime(H(file), created != 0 ? &creation : nullptr, nullptr, modified != 0 ? &lastWrite : nullptr)) {
        return ::GetLastError();
    }
    return win32err::kSuccess;
}

std::uint32_t FreeBytesAvailable(std::wstring_view folder, std::uint64_t& bytes) {
    bytes = 0;
    std::wstring native = win32::LongPathForm(folder);
    // GetDiskFreeSpaceExW requires a trailing backslash on network shares, so "\\server\share" has
    // to gain one.
    if (!native.empty() && native.back() != L'\\') native += L'\\';
    ULARGE_INTEGER available{};
    // The first result counts the bytes available to the calling user, which a disk quota can make
    // smaller than the free space of the volume.
    if (!::GetDiskFreeSpaceExW(native.c_str(), &available, nullptr, nullptr)) return ::GetLastError();
    bytes = available.QuadPart;
    return win32err::kSuccess;
}

}  // namespace velmora::platform
