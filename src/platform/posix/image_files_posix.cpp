/*
 * Opens, identifies, writes and flushes files by native handle, and names the file system a folder
 * lies on. A handle from OpenNoFollow is a plain descriptor that passes to the caller; the other
 * handle functions borrow it, and those returning an error code reject an unusable one with
 * kInvalidHandle. Outputs are reset before any work, so a failure leaves no stale values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/image_files.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/mount_type_posix.h"
#include "platform/posix/reopen_posix.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

using posix::Fd;

constexpr std::uint64_t kMaxWrite = 0x1000000;  // 16 MiB, as on Windows
constexpr long kMsdosMagic = 0x4d44;

// FUSE servers of the FAT family, by the subtype mountinfo shows after "fuse.".
bool IsFatType(const std::string& type) {
    // The comparison is exact and case-sensitive: "fuse.vfat" is cut to "vfat" and matches, while
    // "fuse.sshfs" does not.
    static const std::array<const char*, 5> kTypes = {"vfat", "msdos", "fat", "umsdos", "fusefat"};
    std::string name = type.rfind("fuse.", 0) == 0 ? type.substr(5) : type;
    return std::any_of(kTypes.begin(), kTypes.end(), [&](const char* known) { return name == known; });
}

}  // namespace

// Works in two steps: locate the name without opening what is behind it, then reopen for reading
// only if it is a regular file. `out` stays empty on all failures.
std::uint32_t OpenNoFollow(std::wstring_view path, NoFollowAccess access, NativeHandle& out) {
    out = EmptyNativeHandle();
    if (path.empty()) return win32err::kPathNotFound;
    // O_PATH touches nothing behind the name (no FIFO waits, no device opens); a link is located
    // as itself and answers as one.
    const int located = ::open(platform::WideToUtf8(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (located < 0) return posix::LastWin32Error();
    struct stat st {};
    if (::fstat(located, &st) != 0) {
        // The error is read before close, which may overwrite errno.
        const std::uint32_t error = posix::LastWin32Error();
        ::close(located);
        return error;
    }
    // An O_PATH descriptor supports fstat but not read, which is why links, folders, FIFOs and
    // devices can be handed back in this form. Ownership moves to the caller, so it is not closed
    // here.
    if (access == NoFollowAccess::Attributes || !S_ISREG(st.st_mode)) {
        // Only located: the caller sees what it is and reads nothing from it.
        out = located;
        return win32err::kSuccess;
    }
    std::uint32_t error = win32err::kSuccess;
    // Works from the located descriptor and its stat data, so the name is not looked up a second
    // time.
    const int fd = posix::OpenLocatedForReading(located, st, error);
    ::close(located);
    if (fd < 0) return error;
    out = fd;
    return win32err::kSuccess;
}

bool IsDiskFileHandle(NativeHandle handle) {
    struct stat st {};
    return IsUsableNativeHandle(handle) && ::fstat(Fd(handle), &st) == 0 && S_ISREG(st.st_mode);
}

// Device and inode together identify a file; an inode alone repeats across file systems.
std::uint32_t QueryFileId(NativeHandle handle, std::uint64_t& volumeSerial, std::uint8_t fileId[16]) {
    volumeSerial = 0;
    std::memset(fileId, 0, 16);
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    struct stat st {};
    if (::fstat(Fd(handle), &st) != 0) return posix::LastWin32Error();
    volumeSerial = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    // Low byte first, with the upper eight bytes left zero: inode 0x0102 gives 02 01 00 and so on.
    for (int i = 0; i < 8; ++i) fileId[i] = static_cast<std::uint8_t>(inode >> (8 * i));
    return win32err::kSuccess;
}

// Performs one positioned write, leaving the file position alone. Success may cover less than
// `length`, since a request is capped at kMaxWrite and pwrite may write short; callers must
// continue from offset + written.
std::uint32_t WriteNativeHandleAt(NativeHandle handle, std::uint64_t offset, const void* data, std::uint64_t length,
                                  std::uint64_t& written) {
    written = 0;
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    const std::uint64_t want = std::min(length, kMaxWrite);
    // Subtracting on the right avoids overflow in offset + want and keeps the end of the write
    // within a signed 64-bit offset.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX) - want) return win32err::kNegativeSeek;
    while (true) {
        const ssize_t n = ::pwrite(Fd(handle), data, static_cast<std::size_t>(want), static_cast<off_t>(offset));
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same request can
            // be repeated.
            if (errno == EINTR) continue;
            return posix::LastWin32Error();
        }
        written = static_cast<std::uint64_t>(n);
        return win32err::kSuccess;
    }
}

std::uint32_t FlushNativeHandleData(NativeHandle handle) {
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    // fdatasync also writes metadata needed to read the data back, such as a new size, but may
    // leave out timestamps.
    if (::fdatasync(Fd(handle)) != 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

std::uint32_t VolumeFileSystemName(std::wstring_view folder, std::wstring& name) {
    name.clear();
    if (folder.empty()) return win32err::kPathNotFound;
    const std::string native = platform::WideToUtf8(folder);
    struct statfs fs {};
    struct stat st {};
    if (::statfs(native.c_str(), &fs) != 0 || ::stat(native.c_str(), &st) != 0) return posix::LastWin32Error();
    // Decided without the mount table. Other types need the lookup below, where FUSE servers of
    // the FAT family are folded into the same name.
    if (fs.f_type == kMsdosMagic) {
        name = L"FAT";
        return win32err::kSuccess;
    }
    const std::string type = posix::MountTypeOfDevice(st.st_dev);
    if (type.empty()) return win32err::kNotSupported;
    name = IsFatType(type) ? std::wstring(L"FAT") : platform::Utf8ToWide(type);
    return win32err::kSuccess;
}

}  // namespace velmora::platform
