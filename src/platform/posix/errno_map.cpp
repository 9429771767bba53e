#include "platform/posix/errno_map.h"

#include <cerrno>

#include "platform/win32_errors.h"

namespace velmora::platform::posix {
namespace {

namespace e = win32err;

struct ErrnoRow {
    int error;
    std::uint32_t win32;
};

// The one errno -> Win32 table. Where several Win32 codes could fit, the one Windows itself
// reports for the same situation on a disk or file handle is chosen:
// - EIO is what Linux gives for an unreadable sector; Windows reports ERROR_CRC (23) there,
//   so salvaging reads treat both alike (retry, then zero-fill).
// - ENODEV, ENXIO and ENOMEDIUM mean the device or medium went away: they map to codes that
//   the engine's device-lost test knows, so read loops stop instead of salvaging nothing.
// - ESTALE (a vanished network file) maps to ERROR_NETNAME_DELETED for the same reason.
constexpr ErrnoRow kTable[] = {
    {0, e::kSuccess},
    {EPERM, e::kAccessDenied},
    {ENOENT, e::kFileNotFound},
    {ESRCH, e::kInvalidParameter},
    {EINTR, e::kGenFailure},
    {EIO, e::kCrc},
    {ENXIO, e::kDeviceNotConnected},
    {E2BIG, e::kInvalidParameter},
    {EBADF, e::kInvalidHandle},
    {EAGAIN, e::kBusy},
    {ENOMEM, e::kNotEnoughMemory},
    {EACCES, e::kAccessDenied},
    {EFAULT, e::kInvalidParameter},
    {EBUSY, e::kBusy},
    {EEXIST, e::kFileExists},
    {EXDEV, e::kNotSameDevice},
    {ENODEV, e::kDevNotExist},
    {ENOTDIR, e::kPathNotFound},
    {EISDIR, e::kAccessDenied},  // CreateFileW on a folder without backup semantics
    {EINVAL, e::kInvalidParameter},
    {ENFILE, e::kTooManyOpenFiles},
    {EMFILE, e::kTooManyOpenFiles},
    {ENOTTY, e::kInvalidFunction},
    {ETXTBSY, e::kSharingViolation},
    {EFBIG, e::kFileTooLarge},
    {ENOSPC, e::kDiskFull},
    {ESPIPE, e::kSeek},
    {EROFS, e::kWriteProtect},
    {EPIPE, e::kBrokenPipe},
    {ENAMETOOLONG, e::kFilenameExcedRange},
    {ENOSYS, e::kInvalidFunction},
    {ENOTEMPTY, e::kDirNotEmpty},
    {ELOOP, e::kCantResolveFilename},
    {EOVERFLOW, e::kFileTooLarge},
    {ENOTSUP, e::kNotSupported},
    {ETIMEDOUT, e::kTimeout},
    {ESTALE, e::kNetNameDeleted},
    {ENOMEDIUM, e::kNoMediaInDrive},
    {EMEDIUMTYPE, e::kNotReady},
    {EDQUOT, e::kDiskFull},
};

}  // namespace

std::uint32_t Win32ErrorFromErrno(int error) {
    for (const ErrnoRow& row : kTable) {
        if (row.error == error) return row.win32;
    }
    // EOPNOTSUPP equals ENOTSUP on Linux; kept out of the table so it cannot shadow it.
    if (error == EOPNOTSUPP) return e::kNotSupported;
    return e::kGenFailure;
}

std::uint32_t LastWin32Error() { return Win32ErrorFromErrno(errno); }

}  // namespace velmora::platform::posix
