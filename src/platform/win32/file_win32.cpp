/*
 * Opens or creates files, writes to them at given offsets and answers who and where an open file
 * is. A writable open ends with a check of the new handle, so that a disk or volume is let go
 * again before the caller can write to it. The handles are synchronous, so each call returns when
 * its work is done.
 */
#include <windows.h>
#include <winioctl.h>

#include <string>

#include "platform/file.h"
#include "platform/protected_fs.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32_errors.h"
#include "platform/win32/handle_win32.h"

namespace velmora::platform {
namespace {

using win32::H;

// ReadFile/WriteFile take a DWORD count; stay well below it.
constexpr std::uint64_t kMaxFileTransfer = 16u << 20;


}  // namespace

std::uint32_t File::Open(std::wstring_view path, const FileOpenOptions& options, File& out) {
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    DWORD access = GENERIC_READ;
    // Creating a file implies write access, even when the options ask for reading only.
    if (options.access == FileAccess::ReadWrite || options.disposition != FileDisposition::OpenExisting) {
        access |= GENERIC_WRITE;
    }
    DWORD disposition = OPEN_EXISTING;
    if (options.disposition == FileDisposition::CreateNew) disposition = CREATE_NEW;
    if (options.disposition == FileDisposition::CreateAlways) disposition = CREATE_ALWAYS;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (options.unbuffered) flags |= FILE_FLAG_NO_BUFFERING;
    const std::wstring native = win32::LongPathForm(path);
    // Without delete sharing, the file cannot be deleted or renamed by others while it is open.
    HANDLE h = ::CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                             flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    // Handed over before the check below, which works on out and releases the handle through it.
    out = File(reinterpret_cast<std::intptr_t>(h));
    // Disks and volumes are written only through the write gate's own handles
    // (platform/write_target.h).
    if ((access & GENERIC_WRITE) != 0 && out.IsBlockDevice()) {
        out.Close();
        return win32err::kAccessDenied;
    }
    return win32err::kSuccess;
}

// Writes in pieces of at most 16 MiB: 40 MiB go out as 16, 16 and 8. An error midway leaves the
// earlier pieces written and does not tell how many there were.
std::uint32_t File::WriteAt(std::uint64_t offset, const void* buffer, std::uint64_t length) {
    if (!IsOpen()) return win32err::kInvalidHandle;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::uint64_t done = 0;
    while (done < length) {
        const DWORD want = static_cast<DWORD>(std::min(length - done, kMaxFileTransfer));
        OVERLAPPED ov{};
        const std::uint64_t at = offset + done;
        // On a synchronous handle the OVERLAPPED record just carries the position, split into two
        // 32-bit halves.
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!::WriteFile(H(handle_), bytes + done, want, &n, &ov)) return ::GetLastError();
        // A write that succeeds with no bytes would otherwise repeat forever.
        if (n == 0) return win32err::kDiskFull;
        done += n;
    }
    return win32err::kSuccess;
}

// Serial and index together tell whether two open handles mean the same file. After an error
// identity keeps its former contents.
std::uint32_t File::GetIdentity(FileIdentity& identity) const {
    if (!IsOpen()) return win32err::kInvalidHandle;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(H(handle_), &info)) return ::GetLastError();
    identity.volumeSerial = info.dwVolumeSerialNumber;
    identity.fileIndex = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return win32err::kSuccess;
}

std::uint32_t File::GetFinalPath(std::wstring& path) const {
    path.clear();
    if (!IsOpen()) return win32err::kInvalidHandle;
    const std::uint32_t status = FinalPathOfHandle(handle_, path);
    path = win32::PlainPathForm(std::move(path));
    return status;
}

// A disk is recognised by its answer to the length query; a closed handle or any failure of the
// query counts as no disk.
bool File::IsBlockDevice() const {
    if (!IsOpen()) return false;
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    return ::DeviceIoControl(H(handle_), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned,
                             nullptr) != FALSE;
}

// Fails while a File from Open still holds the path, because such handles do not share deletion.
std::uint32_t DeleteFilePath(std::wstring_view path) {
    if (!::DeleteFileW(win32::LongPathForm(path).c_str())) return ::GetLastError();
    return win32err::kSuccess;
}

}  // namespace velmora::platform
