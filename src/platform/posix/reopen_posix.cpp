/*
 * Opens a held descriptor's file again through its /proc/self/fd entry, which needs /proc to be
 * mounted.
 */
#include "platform/posix/reopen_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/posix/errno_map.h"
#include "platform/win32_errors.h"

namespace velmora::platform::posix {

// Unlike dup, this gives a separate open file with its own position and access mode.
int ReopenDescriptor(int fd, int flags) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY);
}

int OpenLocatedForReading(int located, const struct stat& st, std::uint32_t& error) {
    error = win32err::kSuccess;
    const int fd = ReopenDescriptor(located, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        error = LastWin32Error();
        return -1;
    }
    struct stat opened {};
    // Device and inode must both equal the caller's earlier stat. The new descriptor is closed on
    // a mismatch, while located stays open for its owner.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        error = win32err::kAccessDenied;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace velmora::platform::posix
