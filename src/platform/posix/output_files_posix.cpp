/*
 * Opens folders by path, stamps modification times on open files and measures free space. Paths
 * are turned into UTF-8 before the system call, and failures come back as translated errno values.
 * Output parameters are reset first, so a failed call leaves an empty handle or zero bytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/output_files.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/time_posix.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

// File time counts 100 ns ticks. 25000000 ticks give 2 whole seconds, and the remaining 5000000
// ticks become 500000000 ns. The subtraction is signed, so times before 1970 come out as negative
// seconds.
timespec TimespecFromFileTime(std::uint64_t fileTime) {
    timespec t{};
    const std::uint64_t seconds = fileTime / 10000000ull;
    t.tv_sec = static_cast<time_t>(static_cast<std::int64_t>(seconds) -
                                   static_cast<std::int64_t>(posix::kEpochDifferenceSeconds));
    t.tv_nsec = static_cast<long>((fileTime % 10000000ull) * 100);
    return t;
}

}  // namespace

std::uint32_t OpenFolderFollowingLinks(std::wstring_view path, NativeHandle& folder) {
    folder = EmptyNativeHandle();
    if (path.empty()) return win32err::kPathNotFound;
    const int fd = ::open(platform::WideToUtf8(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return posix::LastWin32Error();
    folder = fd;
    return win32err::kSuccess;
}

std::uint32_t SetHandleFileTimes(NativeHandle file, std::uint64_t, std::uint64_t modified) {
    // Zero means the time is to be left as it is.
    if (modified == 0) return win32err::kSuccess;
    timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT keeps the access time unchanged.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = TimespecFromFileTime(modified);
    if (::futimens(static_cast<int>(file), times) != 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

std::uint32_t FreeBytesAvailable(std::wstring_view folder, std::uint64_t& bytes) {
    bytes = 0;
    struct statvfs vfs {};
    if (::statvfs(platform::WideToUtf8(folder).c_str(), &vfs) != 0) return posix::LastWin32Error();
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // The product is capped at the largest 64-bit value instead of wrapping. With a unit of 4096,
    // 1000 blocks give 4096000 bytes, and any count above 2^52 - 1 gives the cap.
    bytes = unit != 0 && blocks > ~std::uint64_t{0} / unit ? ~std::uint64_t{0} : blocks * unit;
    return win32err::kSuccess;
}

}  // namespace velmora::platform
