#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/file.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/errno_map.h"
#include "platform/protected_fs.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

using posix::Fd;

// Largest single pread/pwrite: Linux transfers at most 0x7ffff000 bytes per call anyway.
constexpr std::uint64_t kMaxFileTransfer = 1u << 30;

}  // namespace

std::uint32_t File::Open(std::wstring_view path, const FileOpenOptions& options, File& out) {
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    const std::string native = platform::WideToUtf8(path);
    int flags = O_CLOEXEC;
    flags |= options.access == FileAccess::ReadOnly ? O_RDONLY : O_RDWR;
    switch (options.disposition) {
        case FileDisposition::OpenExisting: break;
        case FileDisposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
        case FileDisposition::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    }
    if (options.disposition != FileDisposition::OpenExisting && options.access == FileAccess::ReadOnly) {
        flags = (flags & ~O_RDONLY) | O_RDWR;
    }
    const bool writing = (flags & O_RDWR) != 0;
    if (writing) {
        // Disks are written only through the write gate's own handles (platform/write_target.h):
        // a block device is refused here before it is opened, and again after (in case the name
        // changed in between).
        struct stat before {};
        if (::stat(native.c_str(), &before) == 0 && S_ISBLK(before.st_mode)) return win32err::kAccessDenied;
    }
    int fd = -1;
    if (options.unbuffered) {
        fd = ::open(native.c_str(), flags | O_DIRECT, 0644);
        // Some file systems (tmpfs, FUSE) refuse O_DIRECT; the buffered handle reads the same bytes.
        if (fd < 0 && errno == EINVAL) fd = ::open(native.c_str(), flags, 0644);
    } else {
        fd = ::open(native.c_str(), flags, 0644);
    }
    if (fd < 0) return posix::LastWin32Error();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || (writing && S_ISBLK(st.st_mode)))) {
        ::close(fd);
        return win32err::kAccessDenied;
    }
    out = File(fd);
    return win32err::kSuccess;
}

std::uint32_t File::WriteAt(std::uint64_t offset, const void* buffer, std::uint64_t length) {
    if (!IsOpen()) return win32err::kInvalidHandle;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t want = std::min(length - done, kMaxFileTransfer);
        if (offset + done > static_cast<std::uint64_t>(LLONG_MAX)) return win32err::kNegativeSeek;
        const ssize_t n = ::pwrite(Fd(handle_), bytes + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix::LastWin32Error();
        }
        if (n == 0) return win32err::kDiskFull;
        done += static_cast<std::uint64_t>(n);
    }
    return win32err::kSuccess;
}

std::uint32_t File::GetIdentity(FileIdentity& identity) const {
    if (!IsOpen()) return win32err::kInvalidHandle;
    struct stat st {};
    if (::fstat(Fd(handle_), &st) != 0) return posix::LastWin32Error();
    identity.volumeSerial = static_cast<std::uint64_t>(st.st_dev);
    identity.fileIndex = static_cast<std::uint64_t>(st.st_ino);
    return win32err::kSuccess;
}

std::uint32_t File::GetFinalPath(std::wstring& path) const {
    path.clear();
    if (!IsOpen()) return win32err::kInvalidHandle;
    return FinalPathOfHandle(handle_, path);
}

bool File::IsBlockDevice() const {
    struct stat st {};
    return IsOpen() && ::fstat(Fd(handle_), &st) == 0 && S_ISBLK(st.st_mode);
}

std::uint32_t DeleteFilePath(std::wstring_view path) {
    const std::string native = platform::WideToUtf8(path);
    if (::unlink(native.c_str()) != 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

}  // namespace velmora::platform
