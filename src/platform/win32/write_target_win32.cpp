/*
 * Implements TargetHandle with Win32 calls. Open turns an access mode into rights, sharing and
 * flags, checks the kind of object it got and keeps the handle as an integer. Reads and writes
 * carry their own offset, so no seek comes first. Failures come back as Win32 codes, and the
 * methods that use the handle answer kInvalidHandle when none is open. The volume and partition
 * calls share one helper that sends a control code without data.
 */
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <string>

#include "platform/win32/long_path_win32.h"
#include "platform/win32_errors.h"
#include "platform/write_target.h"
#include "platform/win32/handle_win32.h"

namespace velmora::platform {
namespace {

using win32::H;

// ReadFile and WriteFile take a DWORD count; the callers move at most 1 MiB per call anyway.
constexpr std::uint64_t kMaxWriteTransfer = 1u << 30;

// The answer picks both the path form and the object check in Open, so a new device mode must be
// listed here as well as in SpecFor.
bool IsDeviceAccess(TargetAccess access) {
    return access == TargetAccess::DeviceQuery || access == TargetAccess::DeviceRead ||
           access == TargetAccess::DeviceWrite || access == TargetAccess::VolumeWrite ||
           access == TargetAccess::VolumeLock;
}

struct OpenSpec {
    DWORD access = GENERIC_READ;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD flags = 0;
};

OpenSpec SpecFor(TargetAccess access) {
    switch (access) {
        case TargetAccess::DeviceQuery: return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0};
        case TargetAccess::DeviceRead:
            // With FILE_FLAG_NO_BUFFERING, offsets, lengths and buffer addresses must be aligned
            // to the sector size; Windows refuses misaligned transfers. ReadAt and WriteAt do not
            // align anything, so this falls to their callers.
            return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_NO_BUFFERING};
        case TargetAccess::DeviceWrite:
        case TargetAccess::VolumeWrite:
            return {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH};
        case TargetAccess::VolumeLock: return {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0};
        case TargetAccess::FileQuery:
            return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_ATTRIBUTE_NORMAL};
        case TargetAccess::FileReadDirect:
            return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_NO_BUFFERING};
        case TargetAccess::FileRead:
            return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_ATTRIBUTE_NORMAL};
        case TargetAccess::FileWrite:
            // Sharing only reads makes the open fail while another handle has write access, and
            // keeps new writers out afterwards. The handle has no right to read data, so ReadAt on
            // it fails.
            return {GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_FLAG_WRITE_THROUGH};
    }
    // The switch names every mode, so only a value outside the enum gets here; it receives the
    // read-only defaults.
    return {};
}

// A disk or volume answers the length query; a file does not.
bool AnswersDiskLength(HANDLE handle) {
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    return ::DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned,
                             nullptr) != FALSE;
}

// A synchronous transfer's position.
OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED ov{};
    // The cast keeps the low 32 bits and the next line stores the rest: 4294967808 (4 GiB + 512)
    // becomes Offset 512 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

// Suits only codes that take no input and return no data, since both buffers are null.
std::uint32_t VolumeControl(std::intptr_t handle, DWORD code) {
    if (handle == -1 || handle == 0) return win32err::kInvalidHandle;
    DWORD returned = 0;
    if (!::DeviceIoControl(H(handle), code, nullptr, 0, nullptr, 0, &returned, nullptr)) return ::GetLastError();
    return win32err::kSuccess;
}

}  // namespace

std::uint32_t TargetHandle::Open(std::wstring_view path, TargetAccess access, TargetHandle& out) {
    // The previous target is closed first, so after any failure `out` is closed and never still
    // refers to the old object.
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    const bool device = IsDeviceAccess(access);
    // Device paths go as given; image files in their long-path form (prefixed paths unchanged).
    const std::wstring native = device ? std::wstring(path) : win32::LongPathForm(path);
    const OpenSpec spec = SpecFor(access);
    HANDLE h = ::CreateFileW(native.c_str(), spec.access, spec.share, nullptr, OPEN_EXISTING, spec.flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    // File modes take plain files only: a disk or volume reached through an image path is never
    // written through a buffered file handle.
    const bool fits = ::GetFileType(h) == FILE_TYPE_DISK && (device || !AnswersDiskLength(h));
    if (!fits) {
        ::CloseHandle(h);
        return win32err::kAccessDenied;
    }
    // From here `out` owns the handle; the earlier returns leave nothing open.
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                   std::uint64_t& done) const {
    done = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    // Keeps the cast to DWORD exact: without it a length of 4 GiB + 512 would be cut to 512.
    // Exactly 1 GiB is still accepted.
    if (length > kMaxWriteTransfer) return win32err::kInvalidParameter;
    OVERLAPPED ov = At(offset);
    DWORD n = 0;
    if (!::ReadFile(H(handle_), buffer, static_cast<DWORD>(length), &n, &ov)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) return win32err::kSuccess;  // nothing past the end: done = 0
        return error;
    }
    // A read that crosses the end succeeds with fewer bytes than asked, so callers must compare
    // `done` with `length`.
    done = n;
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::WriteAt(std::uint64_t offset, const void* buffer, std::uint64_t length,
                                    std::uint64_t& done) {
    done = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    if (length > kMaxWriteTransfer) return win32err::kInvalidParameter;
    OVERLAPPED ov = At(offset);
    DWORD n = 0;
    // The handle is not opened for overlapped I/O, so the call returns only when the transfer is
    // finished and `ov` can live on the stack.
    if (!::WriteFile(H(handle_), buffer, static_cast<DWORD>(length), &n, &ov)) return ::GetLastError();
    done = n;
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::Flush() {
    if (!IsOpen()) return win32err::kInvalidHandle;
    // FlushFileBuffers needs write access, so this fails on a handle opened in a read-only mode.
    if (!::FlushFileBuffers(H(handle_))) return ::GetLastError();
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::Control(std::uint32_t code, const void* in, std::uint32_t inBytes, void* out,
                                    std::uint32_t outBytes, std::uint32_t* returned) const {
    if (returned != nullptr) *returned = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    DWORD n = 0;
    if (!::DeviceIoControl(H(handle_), code, const_cast<void*>(in), inBytes, out, outBytes, &n, nullptr)) {
        const DWORD error = ::GetLastError();
        // The count is passed on even on failure, because a call that ends with ERROR_MORE_DATA
        // has already filled part of the output.
        if (returned != nullptr) *returned = n;
        return error;
    }
    if (returned != nullptr) *returned = n;
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::FileFacts(TargetFileFacts& facts) const {
    facts = {};
    if (!IsOpen()) return win32err::kInvalidHandle;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(H(handle_), &info)) return ::GetLastError();
    facts.volumeSerial = info.dwVolumeSerialNumber;
    // Together with the volume serial this identifies the file, whatever path led to it. The
    // halves join as high * 2^32 + low: high 1 and low 5 give 4294967301.
    facts.fileIndex = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::FileSectorSizes(std::uint32_t& logical, std::uint32_t& physical) const {
    logical = 0;
    physical = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    FILE_STORAGE_INFO info{};
    if (!::GetFileInformationByHandleEx(H(handle_), FileStorageInfo, &info, sizeof(info))) return ::GetLastError();
    logical = info.LogicalBytesPerSector;
    // The two sizes can differ: a drive with 4096-byte physical sectors that emulates 512-byte
    // ones has 512 as its logical size.
    physical = info.PhysicalBytesPerSectorForPerformance;
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::BlockFacts(TargetBlockFacts& facts) const {
    facts = {};
    return win32err::kNotSupported;
}

// Windows refuses the lock while files on the volume are open elsewhere. It lasts until
// UnlockVolume or until the handle closes, so the handle must stay open for as long as the lock is
// needed.
std::uint32_t TargetHandle::LockVolume() { return VolumeControl(handle_, FSCTL_LOCK_VOLUME); }

// Windows dismounts a volume even when it is not locked, which invalidates files that others have
// open; take the lock first.
std::uint32_t TargetHandle::DismountVolume() { return VolumeControl(handle_, FSCTL_DISMOUNT_VOLUME); }

std::uint32_t TargetHandle::UnlockVolume() { return VolumeControl(handle_, FSCTL_UNLOCK_VOLUME); }

std::uint32_t TargetHandle::RefreshPartitions() { return VolumeControl(handle_, IOCTL_DISK_UPDATE_PROPERTIES); }

bool TargetHandle::RefreshNeedsPartitionsReleased() { return false; }

bool IsBlockDeviceMounted(std::uint32_t, std::uint32_t) { return false; }

// Does nothing on Windows; success here does not mean that anything was flushed.
std::uint32_t FlushFolder(std::wstring_view) { return win32err::kSuccess; }

}  // namespace velmora::platform
