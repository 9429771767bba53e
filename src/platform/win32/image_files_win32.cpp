/*
 * Opens files without following a final link, identifies them on their volume, writes to them at
 * explicit offsets and names the file system of a folder. Handles travel as NativeHandle integers
 * that H turns back into a HANDLE, and the functions taking one check it with IsUsableNativeHandle
 * before any system call. Outputs are reset first, so a failed call leaves no stale value behind.
 * A handle from OpenNoFollow belongs to the caller, who has to close it.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/image_files.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32_errors.h"
#include "platform/win32/handle_win32.h"

namespace velmora::platform {
namespace {

using win32::H;
// 16 MiB (16,777,216 bytes), which keeps a single request well inside the 32-bit count that
// WriteFile takes.
constexpr std::uint64_t kMaxWrite = 16u << 20;
constexpr DWORD kPathChars = 32768;

}  // namespace

std::uint32_t OpenNoFollow(std::wstring_view path, NoFollowAccess access, NativeHandle& out) {
    out = EmptyNativeHandle();
    if (path.empty()) return win32err::kPathNotFound;
    const std::wstring open = win32::LongPathForm(path);
    const bool attributes = access == NoFollowAccess::Attributes;
    const DWORD desired = attributes ? FILE_READ_ATTRIBUTES : GENERIC_READ;
    // A content open shares reading only: it fails while somebody has the file open for writing,
    // and keeps writers, renames and deletion out as long as the handle lives.
    const DWORD share = attributes ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : FILE_SHARE_READ;
    // The reparse flag covers the last component only; links in earlier components are still
    // followed. Backup semantics are what lets an Attributes open succeed on a folder, while a
    // content open of a folder fails.
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (attributes ? FILE_FLAG_BACKUP_SEMANTICS : 0);
    const HANDLE handle = ::CreateFileW(open.c_str(), desired, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    out = reinterpret_cast<NativeHandle>(handle);
    return win32err::kSuccess;
}

bool IsDiskFileHandle(NativeHandle handle) {
    // Pipes, consoles and other character devices have another type and give false.
    return IsUsableNativeHandle(handle) && ::GetFileType(H(handle)) == FILE_TYPE_DISK;
}

std::uint32_t QueryFileId(NativeHandle handle, std::uint64_t& volumeSerial, std::uint8_t fileId[16]) {
    volumeSerial = 0;
    // Clearing all 16 bytes matters for the fallback below, which fills just the first eight.
    std::memset(fileId, 0, 16);
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    FILE_ID_INFO info{};
    if (::GetFileInformationByHandleEx(H(handle), FileIdInfo, &info, sizeof info)) {
        // This serial number has 64 bits, the fallback's has 32. Identities are therefore
        // comparable only when both came by the same branch.
        volumeSerial = info.VolumeSerialNumber;
        std::memcpy(fileId, info.FileId.Identifier, 16);
        return win32err::kSuccess;
    }
    // Older systems and some file systems know no 128-bit ids: the 64-bit index identifies the
    // file on its volume there.
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!::GetFileInformationByHandle(H(handle), &basic)) return ::GetLastError();
    volumeSerial = basic.dwVolumeSerialNumber;
    const std::uint64_t index = (static_cast<std::uint64_t>(basic.nFileIndexHigh) << 32) | basic.nFileIndexLow;
    // Stores the index with its lowest byte first: 0x0102 gives fileId[0] = 0x02 and fileId[1] =
    // 0x01, the rest zero.
    for (int i = 0; i < 8; ++i) fileId[i] = static_cast<std::uint8_t>(index >> (8 * i));
    return win32err::kSuccess;
}

// Issues one WriteFile of at most 16 MiB. A caller with more data has to repeat the call, moving
// offset and data on by written: 40 MiB takes at least three calls.
std::uint32_t WriteNativeHandleAt(NativeHandle handle, std::uint64_t offset, const void* data, std::uint64_t length,
                                  std::uint64_t& written) {
    written = 0;
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    OVERLAPPED ov{};
    // The position travels in two halves: offset 0x100000005 gives Offset 5 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(length, kMaxWrite));
    if (!::WriteFile(H(handle), data, want, &n, &ov)) return ::GetLastError();
    written = n;
    return win32err::kSuccess;
}

std::uint32_t FlushNativeHandleData(NativeHandle handle) {
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    if (!::FlushFileBuffers(H(handle))) return ::GetLastError();
    return win32err::kSuccess;
}

std::uint32_t VolumeFileSystemName(std::wstring_view folder, std::wstring& name) {
    name.clear();
    if (folder.empty()) return win32err::kPathNotFound;
    const std::wstring open = win32::LongPathForm(folder);
    std::vector<wchar_t> volume(kPathChars, L'\0');
    // Finds the root of the volume that holds the folder, which may be a mount folder and not the
    // drive root. It ends in a backslash, as GetVolumeInformationW requires.
    if (!::GetVolumePathNameW(open.c_str(), volume.data(), kPathChars)) return ::GetLastError();
    wchar_t fileSystem[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationW(volume.data(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH + 1)) {
        return ::GetLastError();
    }
    name = fileSystem;
    return win32err::kSuccess;
}

}  // namespace velmora::platform
