/*
 * Opens disks, volumes and files for reading and serves positioned reads, sizes and control
 * requests from the handle. OpenSource also judges what was opened, by the handle and not by the
 * path, and lets go of what is neither a regular file nor a disk. ReopenUncached gives a second
 * object an unbuffered handle with a cached one beside it, which ReadAt falls back on. The methods
 * that fill an output object close it first, so a failed open leaves it closed.
 */
#include <windows.h>
#include <winioctl.h>

#include <string>
#include <utility>

#include "platform/device_handle.h"
#include "platform/local_path.h"
#include "platform/protected_fs.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32/overlapped_io.h"
#include "platform/win32_errors.h"
#include "platform/win32/handle_win32.h"

namespace velmora::platform {
namespace {

using win32::H;

using win32::FromFileTime;

// Something must follow the four-character prefix; the bare prefix is not taken as a device.
bool IsDevicePath(std::wstring_view path) {
    return path.size() > 4 && path.substr(0, 4) == L"\\\\.\\";
}

// The disk length query answers only on disks, partitions and volumes, never on a file.
bool AnswersDiskLength(HANDLE handle, std::uint64_t& size) {
    GET_LENGTH_INFORMATION info{};
    std::uint32_t returned = 0;
    // An answer shorter than the structure counts as none, so size is set only from a complete
    // record.
    if (win32::DeviceControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned) != 0 ||
        returned < sizeof(info)) {
        return false;
    }
    size = static_cast<std::uint64_t>(info.Length.QuadPart);
    return true;
}

}  // namespace

// On success out holds the open handle. A link or folder ends in kNotSupported with out closed,
// but facts.kind still tells which it was.
std::uint32_t DeviceHandle::OpenSource(std::wstring_view path, const SourceOpenOptions& options, DeviceHandle& out,
                                       SourceNodeFacts& facts) {
    out.Close();
    facts = {};
    if (path.empty()) return win32err::kPathNotFound;
    const std::wstring native = win32::LongPathForm(path);
    // Backup semantics let a folder open, so that it is judged by its handle like anything else.
    DWORD flags = FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS;
    // With this flag a link is opened itself and is refused below as a Link; without it the open
    // follows the link to its target.
    if (options.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Delete sharing is left out, so others cannot delete or rename the file while this handle is
    // open.
    HANDLE h = ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    // From here out owns the handle, so the failures below release it through out.Close().
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    // Pipes, consoles and serial ports could hold a read forever.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        out.Close();
        return win32err::kNotSupported;
    }
    // Disks are settled before the file query, which serves files and folders. A device path that
    // gives no disk length goes on to be judged as a file.
    if (IsDevicePath(path) && AnswersDiskLength(h, facts.size)) {
        facts.kind = SourceNodeKind::BlockDevice;
        facts.onLocalDrive = true;
        return win32err::kSuccess;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        // Read before Close, whose CloseHandle call could replace the thread's last error.
        const DWORD error = ::GetLastError();
        out.Close();
        return error;
    }
    facts.lastWriteTime = FromFileTime(info.ftLastWriteTime);
    facts.volumeSerial = info.dwVolumeSerialNumber;
    // The halves join into one 64-bit number: high 1 and low 2 give 0x100000002.
    facts.fileIndex = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Tested before the folder attribute because a folder link carries both and must count as a
    // link.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        facts.kind = SourceNodeKind::Link;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts.kind = SourceNodeKind::Directory;
    } else {
        facts.kind = SourceNodeKind::File;
    }
    if (facts.kind != SourceNodeKind::File) {
        out.Close();
        return win32err::kNotSupported;
    }
    // Local: a drive-letter final path on a removable, fixed or RAM drive, or a file on a volume
    // without a drive letter that still has a volume GUID name.
    std::wstring final;
    // rfind with position 0 tests the beginning only; a path still starting with two backslashes
    // has no drive letter to ask about.
    if (out.FinalPath(final) == win32err::kSuccess && !final.empty() && final.rfind(L"\\\\", 0) != 0) {
        facts.onLocalDrive = IsOnLocalDrive(final);
    } else {
        // Only whether the call succeeds matters and the text is dropped. For a name longer than
        // the buffer it returns the needed size, which is not 0 either.
        std::wstring guid(1024, L'\0');
        facts.onLocalDrive = ::GetFinalPathNameByHandleW(h, guid.data(), 1024, VOLUME_NAME_GUID) != 0;
    }
    return win32err::kSuccess;
}

// Swaps the handle for an unbuffered one on the same file. Afterwards offset, length and buffer
// address must be aligned to the volume's sectors.
std::uint32_t DeviceHandle::UseUnbufferedReads() {
    if (!IsOpen()) return win32err::kInvalidHandle;
    // ReOpenFile works from the open handle, not from a path, so a file put under the same name
    // meanwhile is not picked up.
    HANDLE direct = ::ReOpenFile(H(handle_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
    if (direct == INVALID_HANDLE_VALUE) return ::GetLastError();
    ::CloseHandle(H(handle_));
    // The old handle is given up only once the new one exists; after a failure the object goes on
    // reading as before.
    handle_ = reinterpret_cast<std::intptr_t>(direct);
    return win32err::kSuccess;
}

// Gives out both handles or neither and leaves this object's own handle as it was. The output must
// be a different object, since it is closed before this one is checked.
std::uint32_t DeviceHandle::ReopenUncached(DeviceHandle& out) const {
    out.Close();
    if (!IsOpen()) return win32err::kInvalidHandle;
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE direct = ::ReOpenFile(H(handle_), GENERIC_READ, kShare, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
    if (direct == INVALID_HANDLE_VALUE) return ::GetLastError();
    HANDLE cached = ::ReOpenFile(H(handle_), GENERIC_READ, kShare, FILE_FLAG_OVERLAPPED);
    if (cached == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(direct);
        return error;
    }
    out.handle_ = reinterpret_cast<std::intptr_t>(direct);
    out.cachedHandle_ = reinterpret_cast<std::intptr_t>(cached);
    return win32err::kSuccess;
}

// The text is brought to its plain form whatever the status, so callers must check the status
// before they use it.
std::uint32_t DeviceHandle::FinalPath(std::wstring& path) const {
    path.clear();
    if (!IsOpen()) return win32err::kInvalidHandle;
    const std::uint32_t status = FinalPathOfHandle(handle_, path);
    path = win32::PlainPathForm(std::move(path));
    return status;
}

// Both 0 and kInvalid count as closed.
bool DeviceHandle::IsOpen() const { return handle_ != kInvalid && handle_ != 0; }

// Resetting both fields makes a second Close harmless and keeps a handle from being closed twice.
void DeviceHandle::Close() {
    if (IsOpen()) ::CloseHandle(H(handle_));
    handle_ = kInvalid;
    if (cachedHandle_ != kInvalid && cachedHandle_ != 0) ::CloseHandle(H(cachedHandle_));
    cachedHandle_ = kInvalid;
}

// Unlike OpenSource it does not look at what was opened, and without backup semantics a folder
// fails to open.
std::uint32_t DeviceHandle::Open(std::wstring_view path, bool unbuffered, DeviceHandle& out) {
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    // Image files may lie deeper than 260 characters; disk device paths pass unchanged.
    const std::wstring native = win32::LongPathForm(path);
    // An overlapped handle keeps no file position, which is why reads name their offset. The
    // unbuffered choice brings the sector alignment rule with it.
    DWORD flags = FILE_FLAG_OVERLAPPED | (unbuffered ? FILE_FLAG_NO_BUFFERING : FILE_ATTRIBUTE_NORMAL);
    HANDLE h = ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return win32err::kSuccess;
}

std::uint32_t DeviceHandle::CopyToFile(std::uint64_t, std::uint64_t, ::velmora::platform::NativeHandle,
                                       std::uint64_t& copied) const {
    // The overlapped reads and the caller's writes serve every source here.
    copied = 0;
    return win32err::kNotSupported;
}

// Only kInvalidParameter leads to the cached handle; other errors go straight back. Open sets no
// cached handle, so there a misaligned unbuffered read reports its error to the caller.
std::uint32_t DeviceHandle::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    if (!IsOpen()) return win32err::kInvalidHandle;
    const std::uint32_t status = win32::ReadHandleAt(H(handle_), offset, buffer, length);
    // An uncached file refuses transfers not aligned to its volume's sectors (a 512-byte read on a
    // 4096-byte-sector volume); the cached handle beside it reads the same bytes.
    if (status == win32err::kInvalidParameter && cachedHandle_ != kInvalid && cachedHandle_ != 0) {
        return win32::ReadHandleAt(H(cachedHandle_), offset, buffer, length);
    }
    return status;
}

std::uint32_t DeviceHandle::GetSize(std::uint64_t& size) const {
    size = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    LARGE_INTEGER li{};
    if (::GetFileSizeEx(H(handle_), &li)) {
        size = static_cast<std::uint64_t>(li.QuadPart);
        return win32err::kSuccess;
    }
    // Kept so that, when the length query fails as well, the caller gets the reason of the file
    // size query.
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
