/*
 * Runs whole-buffer reads and writes, flushes and size calls on a descriptor carried in a
 * NativeHandle, and returns win32err codes. The functions that return such a code check the
 * handle's range first, then make the system call and translate errno at once. Writing and
 * resizing work with the descriptor's own position, whereas reading takes an explicit offset and
 * leaves that position alone.
 */
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/native_handle.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/errno_map.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

using posix::Fd;
constexpr std::uint64_t kMaxHandleTransfer = 1u << 30;

}  // namespace

NativeHandle EmptyNativeHandle() { return -1; }

// A descriptor is a non-negative int, so the upper bound keeps the cast from cutting a wider value
// down to some other open descriptor.
bool IsUsableNativeHandle(NativeHandle handle) { return handle >= 0 && handle <= INT_MAX; }

void CloseNativeHandle(NativeHandle handle) {
    if (IsUsableNativeHandle(handle)) ::close(Fd(handle));
}

std::uint32_t WriteNativeHandle(NativeHandle handle, const void* data, std::uint64_t length) {
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint64_t done = 0;
    while (done < length) {
        // A short write is normal, so the loop goes on from done. 2.5 GiB takes at least three
        // calls: 1, 1 and 0.5 GiB.
        const ssize_t n = ::write(Fd(handle), bytes + done, std::min(length - done, kMaxHandleTransfer));
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix::LastWin32Error();
        }
        // No progress without an error would otherwise loop forever.
        if (n == 0) return win32err::kDiskFull;
        done += static_cast<std::uint64_t>(n);
    }
    return win32err::kSuccess;
}

std::uint32_t ReadNativeHandleAt(NativeHandle handle, std::uint64_t offset, void* buffer, std::uint64_t length,
                                 std::uint64_t& got) {
    got = 0;
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (got < length) {
        // off_t is signed, so an offset above LLONG_MAX would turn negative. The test runs again
        // in each round because got moves the offset forward.
        if (offset + got > static_cast<std::uint64_t>(LLONG_MAX)) return win32err::kNegativeSeek;
        const ssize_t n = ::pread(Fd(handle), bytes + got, std::min(length - got, kMaxHandleTransfer),
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix::LastWin32Error();
        }
        // End of file is a success with got below length, so callers must compare the two. After
        // an error, got still holds the bytes read before it.
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    return win32err::kSuccess;
}

std::uint32_t FlushNativeHandle(NativeHandle handle) {
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    if (::fsync(Fd(handle)) != 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

std::uint32_t NativeHandleSize(NativeHandle handle, std::uint64_t& size) {
    size = 0;
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    struct stat st {};
    if (::fstat(Fd(handle), &st) != 0) return posix::LastWin32Error();
    if (S_ISBLK(st.st_mode)) {
        // A disk or partition has no file size; its length comes from the block layer.
        std::uint64_t bytes = 0;
        if (::ioctl(Fd(handle), BLKGETSIZE64, &bytes) != 0) return posix::LastWin32Error();
        size = bytes;
        return win32err::kSuccess;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return win32err::kSuccess;
}

std::uint32_t SetNativeHandleSize(NativeHandle handle, std::uint64_t size) {
    if (!IsUsableNativeHandle(handle)) return win32err::kInvalidHandle;
    if (size > static_cast<std::uint64_t>(LLONG_MAX)) return win32err::kInvalidParameter;
    if (::ftruncate(Fd(handle), static_cast<off_t>(size)) != 0) return posix::LastWin32Error();
    // ftruncate does not move the position; this puts it at the new end, where the next
    // WriteNativeHandle continues.
    if (::lseek(Fd(handle), static_cast<off_t>(size), SEEK_SET) < 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

}  // namespace velmora::platform
