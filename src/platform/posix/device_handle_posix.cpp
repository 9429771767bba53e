#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "platform/device_handle.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/reopen_posix.h"
#include "platform/posix/statfs_posix.h"
#include "platform/posix/time_posix.h"
#include "platform/protected_fs.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

constexpr std::uint64_t kMaxDeviceTransfer = 0x1000000;  // 16 MiB per pread, as on Windows
constexpr std::intptr_t kNone = -1;

using posix::Fd;

void CloseFd(std::intptr_t& handle) {
    if (handle != kNone) {
        ::close(Fd(handle));
        handle = kNone;
    }
}

std::uint32_t PreadAll(int fd, std::uint64_t offset, std::uint8_t* bytes, std::uint64_t length) {
    std::uint64_t done = 0;
    while (done < length) {
        if (offset > static_cast<std::uint64_t>(LLONG_MAX) - done) return win32err::kNegativeSeek;
        const std::uint64_t want = std::min(length - done, kMaxDeviceTransfer);
        const ssize_t n = ::pread(fd, bytes + done, static_cast<std::size_t>(want), static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix::LastWin32Error();
        }
        if (n == 0) return win32err::kHandleEof;
        done += static_cast<std::uint64_t>(n);
    }
    return win32err::kSuccess;
}

SourceNodeKind KindOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return SourceNodeKind::File;
    if (S_ISBLK(st.st_mode)) return SourceNodeKind::BlockDevice;
    if (S_ISDIR(st.st_mode)) return SourceNodeKind::Directory;
    if (S_ISLNK(st.st_mode)) return SourceNodeKind::Link;
    return SourceNodeKind::Other;
}

}  // namespace

std::uint32_t DeviceHandle::OpenSource(std::wstring_view path, const SourceOpenOptions& options, DeviceHandle& out,
                                       SourceNodeFacts& facts) {
    out.Close();
    facts = {};
    if (path.empty()) return win32err::kPathNotFound;
    const std::string native = platform::WideToUtf8(path);
    // O_PATH touches nothing behind the name: no FIFO waits for a writer, no device is opened, and
    // with O_NOFOLLOW a link is opened as itself. The kind is judged before any real open.
    const int located = ::open(native.c_str(), O_PATH | O_CLOEXEC | (options.noFollow ? O_NOFOLLOW : 0));
    if (located < 0) return posix::LastWin32Error();
    struct stat st {};
    if (::fstat(located, &st) != 0) {
        const std::uint32_t error = posix::LastWin32Error();
        ::close(located);
        return error;
    }
    facts.kind = KindOf(st);
    facts.lastWriteTime = posix::FileTimeFromTimespec(st.st_mtim);
    facts.volumeSerial = static_cast<std::uint64_t>(st.st_dev);
    facts.fileIndex = static_cast<std::uint64_t>(st.st_ino);
    if (facts.kind == SourceNodeKind::BlockDevice) {
        facts.deviceMajor = major(st.st_rdev);
        facts.deviceMinor = minor(st.st_rdev);
    }
    if (facts.kind != SourceNodeKind::File && facts.kind != SourceNodeKind::BlockDevice) {
        ::close(located);
        return win32err::kNotSupported;
    }
    std::uint32_t error = win32err::kSuccess;
    const int fd = posix::OpenLocatedForReading(located, st, error);
    ::close(located);
    if (fd < 0) return error;
    out.handle_ = fd;
    struct statfs fs {};
    facts.onLocalDrive = ::fstatfs(fd, &fs) == 0 && !posix::IsNetworkFileSystem(fs);
    const std::uint32_t sized = out.GetSize(facts.size);
    if (sized != win32err::kSuccess) {
        out.Close();
        return sized;
    }
    return win32err::kSuccess;
}

std::uint32_t DeviceHandle::UseUnbufferedReads() {
    if (!IsOpen()) return win32err::kInvalidHandle;
    if (cachedHandle_ != kNone) return win32err::kSuccess;
    // O_DIRECT where the file system takes it (block devices, ext4, xfs); tmpfs and some FUSE
    // file systems refuse it, and then the cached descriptor serves every read.
    const int direct = posix::ReopenDescriptor(Fd(handle_), O_RDONLY | O_DIRECT);
    if (direct < 0) return posix::LastWin32Error();
    cachedHandle_ = handle_;
    handle_ = direct;
    return win32err::kSuccess;
}

std::uint32_t DeviceHandle::ReopenUncached(DeviceHandle& out) const {
    out.Close();
    if (!IsOpen()) return win32err::kInvalidHandle;
    // Opened anew from the cached descriptor where there is one: the same file either way.
    const int from = Fd(cachedHandle_ != kNone ? cachedHandle_ : handle_);
    const int direct = posix::ReopenDescriptor(from, O_RDONLY | O_DIRECT);
    if (direct < 0) return posix::LastWin32Error();
    const int cached = posix::ReopenDescriptor(from, O_RDONLY);
    if (cached < 0) {
        const std::uint32_t error = posix::LastWin32Error();
        ::close(direct);
        return error;
    }
    out.handle_ = direct;
    out.cachedHandle_ = cached;
    return win32err::kSuccess;
}

std::uint32_t DeviceHandle::FinalPath(std::wstring& path) const {
    path.clear();
    if (!IsOpen()) return win32err::kInvalidHandle;
    return FinalPathOfHandle(handle_, path);
}

bool DeviceHandle::IsOpen() const { return handle_ != kInvalid; }

void DeviceHandle::Close() {
    CloseFd(handle_);
    CloseFd(cachedHandle_);
    copyMethod_.store(0);
}

std::uint32_t DeviceHandle::Open(std::wstring_view path, bool unbuffered, DeviceHandle& out) {
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    const std::string native = platform::WideToUtf8(path);
    const int cached = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (cached < 0) return posix::LastWin32Error();
    struct stat st {};
    if (::fstat(cached, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(cached);
        return win32err::kAccessDenied;
    }
    out.handle_ = cached;
    if (!unbuffered) return win32err::kSuccess;
    // O_DIRECT where the file system takes it (block devices, ext4, xfs); tmpfs and some FUSE
    // file systems refuse it, and then the cached descriptor serves every read.
    const int direct = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (direct >= 0) {
        out.cachedHandle_ = out.handle_;
        out.handle_ = direct;
    }
    return win32err::kSuccess;
}

std::uint32_t DeviceHandle::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    if (!IsOpen()) return win32err::kInvalidHandle;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t status = PreadAll(Fd(handle_), offset, bytes, length);
    // O_DIRECT refuses (EINVAL) transfers its device finds misaligned, e.g. a 512-byte read on a
    // 4096-byte-sector disk; the cached descriptor reads the same bytes.
    if (status == win32err::kInvalidParameter && cachedHandle_ != kInvalid) {
        return PreadAll(Fd(cachedHandle_), offset, bytes, length);
    }
    return status;
}

namespace {

enum : std::uint8_t { kCopyFileRange = 0, kSendFile = 1 };

// The errors by which the kernel refuses a method for this pair of files (other file systems,
// no support, a target it cannot write that way) rather than failing a read or a write.
bool RefusesMethod(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP ||
           error == EBADF;
}

}  // namespace

std::uint32_t DeviceHandle::CopyToFile(std::uint64_t offset, std::uint64_t length,
                                       ::velmora::platform::NativeHandle target,
                                       std::uint64_t& copied) const {
    copied = 0;
    if (!IsOpen() || !IsUsableNativeHandle(target)) return win32err::kInvalidHandle;
    // Reads that bypass the cache were chosen for a failing disk: its bytes go through the read
    // engine, never around it.
    if (cachedHandle_ != kNone) return win32err::kNotSupported;
    while (copied < length) {
        if (offset > static_cast<std::uint64_t>(LLONG_MAX) - copied) return win32err::kNegativeSeek;
        const std::uint8_t method = copyMethod_.load(std::memory_order_relaxed);
        const auto want = static_cast<std::size_t>(std::min(length - copied, kMaxDeviceTransfer));
        off_t from = static_cast<off_t>(offset + copied);
        const ssize_t n = method == kCopyFileRange
                              ? ::copy_file_range(Fd(handle_), &from, Fd(target), nullptr, want, 0)
                              : ::sendfile(Fd(target), Fd(handle_), &from, want);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return win32err::kHandleEof;
        if (errno == EINTR) continue;
        if (copied == 0 && RefusesMethod(errno)) {
            // copy_file_range refuses a target on another file system (most often): sendfile,
            // which takes any, serves this call and the ones after. A target sendfile refuses
            // too is the caller's to write; the next target may take it.
            if (method == kSendFile) return win32err::kNotSupported;
            copyMethod_.store(kSendFile, std::memory_order_relaxed);
            continue;
        }
        return posix::LastWin32Error();
    }
    return win32err::kSuccess;
}

std::uint32_t DeviceHandle::GetSize(std::uint64_t& size) const {
    size = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    struct stat st {};
    if (::fstat(Fd(handle_), &st) != 0) return posix::LastWin32Error();
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(Fd(handle_), BLKGETSIZE64, &bytes) != 0) return posix::LastWin32Error();
        size = bytes;
        return win32err::kSuccess;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return win32err::kSuccess;
}

std::uint32_t DeviceHandle::Control(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                                    std::uint32_t* bytesReturned) const {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    return win32err::kNotSupported;
}

}  // namespace velmora::platform
