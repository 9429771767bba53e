/*
 * Opens, checks, creates, renames and deletes files and folders while refusing a link as the last
 * part of the name. Work on a file goes through an open parent folder plus a leaf name, so
 * replacing the folder's path does not redirect it. OpenFileBelowFolder yields the file handle;
 * RenameOpenFile and DeleteOpenFile later take that handle with the same folder and leaf, and
 * first compare the name with the open file. Handles returned through output parameters belong to
 * the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/access_rights.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/time_posix.h"
#include "platform/protected_fs.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

using posix::Fd;
using posix::Native;

// A link met where a real entry was expected reads as a refusal, as a reparse point does on Windows.
std::uint32_t OpenError() {
    // With O_NOFOLLOW a link fails with ELOOP, or with ENOTDIR when O_DIRECTORY is set too. errno
    // must still be that of the failed open, so no other call may come in between.
    if (errno == ELOOP || errno == ENOTDIR) return win32err::kAccessDenied;
    return posix::LastWin32Error();
}

// Inode numbers are unique only within one device, so both fields must match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name `leaf` inside `folder` still leads to the open file `file` (and is not a link).
bool NameStillLeadsTo(NativeHandle file, NativeHandle folder, const std::string& leaf) {
    struct stat open {};
    struct stat named {};
    if (::fstat(Fd(file), &open) != 0) return false;
    if (::fstatat(Fd(folder), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return SameFile(open, named);
}

// kGenericAll counts as both read and write. Append alone gives O_WRONLY with O_APPEND, read plus
// append gives O_RDWR with O_APPEND, and write plus append drops O_APPEND so that writes can land
// anywhere.
int OpenFlagsFor(std::uint32_t desired) {
    const bool read = (desired & (access::kGenericRead | access::kFileReadData | access::kGenericAll)) != 0;
    const bool write = (desired & (access::kGenericWrite | access::kFileWriteData | access::kGenericAll)) != 0;
    const bool append = (desired & access::kFileAppendData) != 0;
    int flags = 0;
    if (write || append) {
        flags = read ? O_RDWR : O_WRONLY;
        // Append-only access (log files): every write lands at the end, as FILE_APPEND_DATA does.
        if (append && !write) flags |= O_APPEND;
    } else {
        flags = O_RDONLY;
    }
    return flags;
}

// Splits a path at its last slash into an opened parent folder and the leaf name.
std::uint32_t OpenParentOf(const std::string& path, int& parentFd, std::string& leaf) {
    // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b".
    // "/a/" leaves an empty leaf and is refused below.
    const std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    if (parent.empty()) parent = "/";
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return win32err::kInvalidName;
    // O_NOFOLLOW covers only the last part of the parent path; links further up are still
    // followed. On success the caller must close parentFd.
    parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd < 0) return OpenError();
    return win32err::kSuccess;
}

}  // namespace

std::uint32_t QueryHandleFacts(NativeHandle handle, HandleFacts& facts) {
    facts = {};
    struct stat st {};
    if (::fstat(Fd(handle), &st) != 0) return posix::LastWin32Error();
    facts.directory = S_ISDIR(st.st_mode);
    facts.reparsePoint = S_ISLNK(st.st_mode);
    facts.linkCount = static_cast<std::uint32_t>(st.st_nlink);
    facts.lastWriteTime = posix::FileTimeFromTimespec(st.st_mtim);
    return win32err::kSuccess;
}

std::uint32_t FinalPathOfHandle(NativeHandle handle, std::wstring& path) {
    path.clear();
    const std::string link = "/proc/self/fd/" + std::to_string(Fd(handle));
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return posix::LastWin32Error();
    // readlink cuts a long target without an error, so a completely filled buffer is taken as cut
    // off. The longest accepted target is 4095 bytes.
    if (static_cast<std::size_t>(n) >= target.size()) return win32err::kInsufficientBuffer;
    target.resize(static_cast<std::size_t>(n));
    // A deleted entry reads "<path> (deleted)": no longer the place that was asked for.
    if (target.empty() || target.front() != '/') return win32err::kFileNotFound;
    path = platform::Utf8ToWide(target);
    return win32err::kSuccess;
}

std::uint32_t OpenFolderForCheck(std::wstring_view path, bool, NativeHandle& folder) {
    folder = EmptyNativeHandle();
    if (path.empty()) return win32err::kPathNotFound;
    const int fd = ::open(Native(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OpenError();
    folder = fd;
    return win32err::kSuccess;
}

bool HasTrustedSecurity(NativeHandle handle) {
    struct stat st {};
    if (::fstat(Fd(handle), &st) != 0) return false;
    // The owner must be root, and neither group nor others may write: mode 0755 passes, 0775 does
    // not. A failed fstat counts as a no.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::uint32_t CreateFolder(std::wstring_view path, bool protectedDescriptor) {
    if (path.empty()) return win32err::kPathNotFound;
    // The umask narrows the mode further: 0777 under umask 022 becomes 0755.
    if (::mkdir(Native(path).c_str(), protectedDescriptor ? 0700 : 0777) == 0) return win32err::kSuccess;
    // mkdir reports EEXIST for whatever holds the name, even a file or a link, so this result does
    // not prove that a folder is there.
    if (errno == EEXIST) return win32err::kAlreadyExists;
    return posix::LastWin32Error();
}

std::uint32_t TakeOverFolder(std::wstring_view path) {
    // Owner and mode are both changed through one descriptor, so they hit the same folder even if
    // the path is replaced in between.
    const int fd = ::open(Native(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OpenError();
    std::uint32_t result = win32err::kSuccess;
    // When fchown fails, fchmod is not tried. When only fchmod fails, the new owner stays.
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) result = posix::LastWin32Error();
    ::close(fd);
    return result;
}

std::uint32_t OpenFileBelowFolder(NativeHandle folder, std::wstring_view, std::wstring_view leafName,
                                  std::uint32_t desired, std::uint32_t, std::uint32_t disposition,
                                  bool protectedDescriptor, NativeHandle& file, bool& created) {
    file = EmptyNativeHandle();
    created = false;
    const std::string leaf = Native(leafName);
    // A slash or ".." would let openat leave the given folder.
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
        return win32err::kInvalidName;
    }
    // O_NONBLOCK: a pipe planted under the name must not hang the open; cleared once checked.
    const int flags = OpenFlagsFor(desired) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const mode_t mode = protectedDescriptor ? 0600 : 0644;
    int fd = -1;
    const bool mayCreate = disposition == access::kCreateNew || disposition == access::kOpenAlways ||
                           disposition == access::kCreateAlways;
    if (mayCreate) {
        // O_EXCL first: it never follows a link and tells whether this call made the file. A file
        // it made is a new regular file: nothing to check, nothing that could block.
        fd = ::openat(Fd(folder), leaf.c_str(), (flags & ~O_NONBLOCK) | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            created = true;
            file = fd;
            return win32err::kSuccess;
        }
        // For kOpenAlways and kCreateAlways an existing name is no failure; control goes on to the
        // plain open below, and created stays false. kCreateNew stops here with kFileExists.
        if (errno != EEXIST || disposition == access::kCreateNew) {
            return errno == EEXIST ? win32err::kFileExists : OpenError();
        }
    }
    if (fd < 0) {
        fd = ::openat(Fd(folder), leaf.c_str(), flags);
        if (fd < 0) return OpenError();
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        // Devices, pipes and folders are never the program's files (and must not block an open).
        ::close(fd);
        return win32err::kAccessDenied;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file = fd;
    return win32err::kSuccess;
}

bool CreatesThroughOpenFolder() { return true; }

std::uint32_t RenameOpenFile(NativeHandle file, NativeHandle folder, std::wstring_view leafName,
                             std::wstring_view newPath) {
    const std::string leaf = Native(leafName);
    if (!IsUsableNativeHandle(folder) || leaf.empty()) return win32err::kInvalidHandle;
    // The rename works on a name, not on the handle, so the name must first be shown to lead to
    // the open file.
    if (!NameStillLeadsTo(file, folder, leaf)) return win32err::kAccessDenied;
    int targetFolder = -1;
    std::string targetLeaf;
    const std::uint32_t opened = OpenParentOf(Native(newPath), targetFolder, targetLeaf);
    if (opened != win32err::kSuccess) return opened;
    std::uint32_t result = win32err::kSuccess;
    // renameat replaces an existing target file in one step, and it fails when the target lies on
    // another file system.
    if (::renameat(Fd(folder), leaf.c_str(), targetFolder, targetLeaf.c_str()) != 0) result = posix::LastWin32Error();
    ::close(targetFolder);
    return result;
}

std::uint32_t DeleteOpenFile(NativeHandle file, NativeHandle folder, std::wstring_view leafName) {
    const std::string leaf = Native(leafName);
    if (!IsUsableNativeHandle(folder) || leaf.empty()) return win32err::kInvalidHandle;
    if (!NameStillLeadsTo(file, folder, leaf)) return win32err::kAccessDenied;
    // With flags 0 only non-folders are removed. The content lives on until the last descriptor to
    // it is closed.
    if (::unlinkat(Fd(folder), leaf.c_str(), 0) != 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

}  // namespace velmora::platform
