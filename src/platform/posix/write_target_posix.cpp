/*
 * Opens disks, partitions and regular files by path and does positioned reads, writes and flushes
 * on them with POSIX calls, answering in Win32 error codes. Open turns the kind of access into
 * open flags, checks the type of what it reached, and only then stores the descriptor in handle_,
 * which the other methods work on; without one they mostly answer kInvalidHandle. Each transfer
 * carries its own offset, so no file position is shared between calls. A volume is held by the
 * exclusive open itself, and LockVolume only adds a look at the mount table.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/descriptor_posix.h"
#include "platform/posix/errno_map.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"
#include "platform/write_target.h"

namespace velmora::platform {
namespace {

using posix::Fd;

// Decides which file type Open accepts: a block device for these kinds, a regular file for the
// others. A device kind left out here would be refused on a real device with kAccessDenied.
bool IsDeviceAccess(TargetAccess access) {
    return access == TargetAccess::DeviceQuery || access == TargetAccess::DeviceRead ||
           access == TargetAccess::DeviceWrite || access == TargetAccess::VolumeWrite ||
           access == TargetAccess::VolumeLock;
}

// No case creates or truncates, so the target must already exist and the open leaves its content
// alone. O_CLOEXEC keeps the descriptor out of programs this process starts.
int FlagsFor(TargetAccess access) {
    // Non-blocking only for the open itself: a FIFO standing where a device or image was expected
    // must not hold the caller; the flag is cleared once the type is known.
    const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (access) {
        case TargetAccess::DeviceQuery: return base | O_RDONLY;
        case TargetAccess::DeviceRead: return base | O_RDONLY | O_DIRECT;
        // Unbuffered, but not synchronous per write: the gate flushes (fsync) once after the last
        // item and before it reads anything back, which is where the data must be on the disk; a
        // cache flush after every 16 KiB would multiply the time of a commit many times over.
        case TargetAccess::DeviceWrite: return base | O_RDWR | O_DIRECT;
        // The exclusive open is the volume's lock: the kernel refuses it while a file system or
        // another exclusive holder has the device, and refuses mounts while it is held.
        case TargetAccess::VolumeWrite: return base | O_RDWR | O_DIRECT | O_EXCL;
        case TargetAccess::VolumeLock: return base | O_RDONLY | O_EXCL;
        case TargetAccess::FileQuery: return base | O_RDONLY;
        case TargetAccess::FileReadDirect: return base | O_RDONLY | O_DIRECT;
        case TargetAccess::FileRead: return base | O_RDONLY;
        case TargetAccess::FileWrite: return base | O_WRONLY;
    }
    // Reached only by a value no case names; it then gets read access and nothing more.
    return base | O_RDONLY;
}

std::uint32_t OpenError(TargetAccess access, int error) {
    // An exclusive open of a busy device is a lock that cannot be had.
    if (error == EBUSY && (access == TargetAccess::VolumeWrite || access == TargetAccess::VolumeLock)) {
        return win32err::kSharingViolation;
    }
    return posix::Win32ErrorFromErrno(error);
}

// mountinfo escapes blanks and backslashes in paths as \NNN.
std::string DecodeOctalEscapes(const std::string& text) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For "\040" the digits give 0<<6 | 4<<3 | 0 = 32, a blank; i then skips the three digits
        // and the loop steps past the backslash. A backslash without three octal digits after it
        // is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
            out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Runs of blanks give no empty fields. Blanks inside a path are still escaped here, so decoding
// must come after the split or such a path would fall apart into several fields.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = line.find(' ', at);
        const std::size_t stop = end == std::string::npos ? line.size() : end;
        if (stop > at) fields.push_back(line.substr(at, stop - at));
        at = stop + 1;
    }
    return fields;
}

}  // namespace

// out is closed first and takes the descriptor only at the very end, so each failure after the
// open has to close fd itself.
std::uint32_t TargetHandle::Open(std::wstring_view path, TargetAccess access, TargetHandle& out) {
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    const std::string native = platform::WideToUtf8(path);
    int flags = FlagsFor(access);
    int fd = ::open(native.c_str(), flags);
    if (fd < 0 && errno == EINVAL && (flags & O_DIRECT) != 0) {
        // A file system without direct I/O (tmpfs, some FUSE file systems): the same bytes through
        // the cache; the caller keeps its alignment either way.
        flags &= ~O_DIRECT;
        fd = ::open(native.c_str(), flags);
    }
    if (fd < 0) return OpenError(access, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Taken before close, which may overwrite errno.
        const std::uint32_t error = posix::LastWin32Error();
        ::close(fd);
        return error;
    }
    // Checked on the open descriptor rather than the path, so the object checked is the one used
    // later.
    const bool fits = IsDeviceAccess(access) ? S_ISBLK(st.st_mode) : S_ISREG(st.st_mode);
    // F_SETFL ignores the access mode and O_EXCL, so this only drops O_NONBLOCK. O_DIRECT stays as
    // the successful open had it, because the fallback above cleared it in flags too.
    if (!fits || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return win32err::kAccessDenied;
    }
    out.handle_ = fd;
    return win32err::kSuccess;
}

// Makes one transfer, which may be shorter than asked: success with a smaller done, or 0 at the
// end of the data. Callers must look at done.
std::uint32_t TargetHandle::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                   std::uint64_t& done) const {
    done = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    // The result of pread is a signed size, and a larger offset would turn negative in the cast to
    // off_t.
    if (length > SSIZE_MAX || offset > static_cast<std::uint64_t>(LLONG_MAX)) return win32err::kInvalidParameter;
    for (;;) {
        const ssize_t n = ::pread(Fd(handle_), buffer, static_cast<std::size_t>(length), static_cast<off_t>(offset));
        if (n < 0) {
            // A signal came before any byte was moved, so the same call can simply be repeated.
            if (errno == EINTR) continue;
            return posix::LastWin32Error();
        }
        done = static_cast<std::uint64_t>(n);
        return win32err::kSuccess;
    }
}

// As with ReadAt, a short write is a success with a smaller done. The data is certain to be on the
// disk only after Flush.
std::uint32_t TargetHandle::WriteAt(std::uint64_t offset, const void* buffer, std::uint64_t length,
                                    std::uint64_t& done) {
    done = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    if (length > SSIZE_MAX || offset > static_cast<std::uint64_t>(LLONG_MAX)) return win32err::kInvalidParameter;
    for (;;) {
        const ssize_t n = ::pwrite(Fd(handle_), buffer, static_cast<std::size_t>(length), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix::LastWin32Error();
        }
        done = static_cast<std::uint64_t>(n);
        return win32err::kSuccess;
    }
}

std::uint32_t TargetHandle::Flush() {
    if (!IsOpen()) return win32err::kInvalidHandle;
    if (::fsync(Fd(handle_)) != 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::Control(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                                    std::uint32_t* returned) const {
    // Cleared so that a caller reading the count after the refusal finds 0, not an old value.
    if (returned != nullptr) *returned = 0;
    return win32err::kNotSupported;
}

std::uint32_t TargetHandle::FileFacts(TargetFileFacts& facts) const {
    facts = {};
    if (!IsOpen()) return win32err::kInvalidHandle;
    struct stat st {};
    if (::fstat(Fd(handle_), &st) != 0) return posix::LastWin32Error();
    // An inode number is unique only within its file system, so a file is identified by both
    // values together.
    facts.volumeSerial = static_cast<std::uint64_t>(st.st_dev);
    facts.fileIndex = static_cast<std::uint64_t>(st.st_ino);
    facts.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    facts.directory = S_ISDIR(st.st_mode);
    return win32err::kSuccess;
}

std::uint32_t TargetHandle::FileSectorSizes(std::uint32_t& logical, std::uint32_t& physical) const {
    logical = 0;
    physical = 0;
    return win32err::kNotSupported;
}

std::uint32_t TargetHandle::BlockFacts(TargetBlockFacts& facts) const {
    facts = {};
    if (!IsOpen()) return win32err::kInvalidHandle;
    const int fd = Fd(handle_);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return posix::LastWin32Error();
    if (!S_ISBLK(st.st_mode)) return win32err::kNotSupported;
    std::uint64_t size = 0;
    int sector = 0;
    int readOnly = 0;
    // The chain stops at the first failing request, so errno belongs to it, and facts stays zeroed
    // unless all three succeed.
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || ::ioctl(fd, BLKSSZGET, &sector) != 0 ||
        ::ioctl(fd, BLKROGET, &readOnly) != 0) {
        return posix::LastWin32Error();
    }
    facts.size = size;
    facts.sectorSize = sector > 0 ? static_cast<std::uint32_t>(sector) : 0;
    // st_rdev is the number of the device itself; st_dev would name the file system that holds its
    // node.
    facts.major = major(st.st_rdev);
    facts.minor = minor(st.st_rdev);
    facts.readOnly = readOnly != 0;
    return win32err::kSuccess;
}

// Takes no lock of its own: it reports whether the device is mounted at this moment. What keeps
// later mounts out is the O_EXCL of the volume kinds in Open.
std::uint32_t TargetHandle::LockVolume() {
    TargetBlockFacts facts;
    if (const std::uint32_t error = BlockFacts(facts); error != win32err::kSuccess) return error;
    return IsBlockDeviceMounted(facts.major, facts.minor) ? win32err::kSharingViolation : win32err::kSuccess;
}

// Nothing is unmounted here, and UnlockVolume releases nothing: the exclusive hold lasts as long
// as the descriptor.
std::uint32_t TargetHandle::DismountVolume() { return IsOpen() ? win32err::kSuccess : win32err::kInvalidHandle; }

std::uint32_t TargetHandle::UnlockVolume() { return IsOpen() ? win32err::kSuccess : win32err::kInvalidHandle; }

std::uint32_t TargetHandle::RefreshPartitions() {
    if (!IsOpen()) return win32err::kInvalidHandle;
    if (::ioctl(Fd(handle_), BLKRRPART) != 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

// The kernel refuses BLKRRPART as busy while a partition of the disk is in use.
bool TargetHandle::RefreshNeedsPartitionsReleased() { return true; }

bool IsBlockDeviceMounted(std::uint32_t devMajor, std::uint32_t devMinor) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string number = std::to_string(devMajor) + ":" + std::to_string(devMinor);
    std::string line;
    // Without mountinfo nothing can be told: better locked out than written under a file system.
    if (!in) return true;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        const std::vector<std::string> fields = Fields(line);
        if (fields.size() >= 3 && fields[2] == number) return true;
        // The number of optional fields varies, so the source is found from the dash. In "36 25
        // 0:32 / /data rw shared:5 - btrfs /dev/sdb1 rw" the dash is field 7 and the source field
        // 9. The number 0:32 is not the disk's, so only looking up /dev/sdb1 reveals the device.
        std::size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // Also skips a line without a dash, where the search ends at fields.size().
        if (dash + 2 >= fields.size()) continue;
        const std::string source = DecodeOctalEscapes(fields[dash + 2]);
        // Sources such as "tmpfs" or "proc" are no paths, and stat would look for them in the
        // current folder.
        if (source.empty() || source[0] != '/') continue;
        struct stat st {};
        if (::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == devMajor &&
            minor(st.st_rdev) == devMinor) {
            return true;
        }
    }
    return false;
}

// Makes created, renamed or deleted names in the folder durable, which an fsync of the file alone
// does not promise. O_DIRECTORY makes the open fail on anything but a folder.
std::uint32_t FlushFolder(std::wstring_view folder) {
    const std::string native = platform::WideToUtf8(folder);
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return posix::LastWin32Error();
    const int status = ::fsync(fd);
    const std::uint32_t error = status == 0 ? win32err::kSuccess : posix::LastWin32Error();
    ::close(fd);
    return error;
}

}  // namespace velmora::platform
