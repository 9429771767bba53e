/*
 * Works on paths in two ways: by text alone (separators, root length, full names) and by asking
 * the file system (links, kind, local or network, details of an open file). The text functions
 * accept names that don't exist. Where locality can't be determined the answer is "not local", and
 * where a path can't be checked for links it is treated as having one, so uncertainty falls on the
 * restrictive side.
 */
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/local_path.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/statfs_posix.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

// Magic numbers (statfs f_type) of network file systems.
constexpr long kNetworkFileSystems[] = {
    0x6969,                 // NFS
    0x517B,                 // SMB
    static_cast<long>(0xFF534D42),  // CIFS
    static_cast<long>(0xFE534D42),  // SMB2
    0x564C,                 // NCP
    0x73757245,             // Coda
    0x5346414F,             // AFS
    0x6B414653,             // kAFS
    0x01021997,             // 9P (v9fs)
    0x00C36400,             // Ceph
};


std::uint64_t FileTimeOf(const struct timespec& ts) {
    // FILETIME counts 100 ns ticks from 1601; the Unix epoch lies 11,644,473,600 s later.
    constexpr std::int64_t kEpochDelta = 11644473600LL;
    // The Unix epoch itself becomes 11,644,473,600 s, or 116,444,736,000,000,000 ticks. Times
    // before 1601 can't be expressed and become 0.
    const std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec) + kEpochDelta;
    if (seconds < 0) return 0;
    return static_cast<std::uint64_t>(seconds) * 10000000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace

bool posix::IsNetworkFileSystem(const struct statfs& fs) {
    for (const long magic : kNetworkFileSystems) {
        // Both sides are compared as long, so magics with the top bit set still match where long
        // has 32 bits and they turn negative.
        if (static_cast<long>(fs.f_type) == magic) return true;
    }
    return false;
}

// A Windows share path such as "\\host\share" becomes "//host/share", which LocalRootLength then
// rejects.
std::wstring ToNativeSeparators(std::wstring_view path) {
    std::wstring out(path);
    for (auto& c : out) {
        if (c == L'\\') c = L'/';
    }
    return out;
}

// "/home" gives 1; "home" and "//host/share" give 0, meaning no local root.
std::size_t LocalRootLength(std::wstring_view path) {
    if (path.empty() || path[0] != L'/') return 0;
    if (path.size() >= 2 && path[1] == L'/') return 0;  // "//host/...": implementation-defined, network style
    return 1;
}

// Paths here have no drive letters; 0 stands for none.
wchar_t DriveLetterOf(std::wstring_view) { return 0; }

std::wstring FullPathName(std::wstring_view path) {
    if (path.empty()) return {};
    std::wstring absolute;
    if (path[0] == L'/') {
        absolute = path;
    } else {
        std::string cwd(4096, '\0');
        // getcwd fails when the folder's name doesn't fit the buffer, and the result is then
        // empty.
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
        // Drops the unused zero bytes, which would otherwise become part of the path.
        cwd.resize(cwd.find('\0'));
        absolute = platform::Utf8ToWide(cwd) + L"/" + std::wstring(path);
    }
    // Resolve "." and ".." by name, as GetFullPathNameW does, without touching the file system.
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    // "/a/../b/" yields the parts "", "a", "..", "b", "": a is pushed, then popped, b stays, and
    // the empty parts vanish, which also collapses doubled slashes.
    while (start <= absolute.size()) {
        std::size_t end = absolute.find(L'/', start);
        if (end == std::wstring::npos) end = absolute.size();
        const std::wstring part = absolute.substr(start, end - start);
        if (part == L"..") {
            // A ".." at the root has nothing to remove and is ignored, so "/../x" becomes "/x".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::wstring out;
    for (const auto& part : parts) out += L"/" + part;
    if (out.empty()) out = L"/";
    // A trailing slash in the input is kept, so the example above ends as "/b/"; the root alone
    // never gets a second one.
    if (absolute.size() > 1 && absolute.back() == L'/' && out != L"/") out += L'/';
    return out;
}

// A path that doesn't exist yet is judged by its nearest existing ancestor: for "/data/new/file"
// it tries that, then "/data/new", then "/data".
bool IsOnLocalDrive(std::wstring_view path) {
    std::string native = platform::WideToUtf8(path);
    while (!native.empty()) {
        struct statfs fs {};
        if (::statfs(native.c_str(), &fs) == 0) return !posix::IsNetworkFileSystem(fs);
        // Only a missing name justifies going up a level; after another error, such as denied
        // access, the location is unknown.
        if (errno != ENOENT && errno != ENOTDIR) return false;
        const std::size_t slash = native.find_last_of('/');
        if (slash == std::string::npos) return false;
        // Keeps the slash when it is the root's own, so "/data" shortens to "/" and not to an
        // empty string.
        native.resize(slash == 0 ? 1 : slash);
        if (native == "/") {
            struct statfs root {};
            return ::statfs("/", &root) == 0 && !posix::IsNetworkFileSystem(root);
        }
    }
    return false;
}

// Checks the prefixes from the root down: "/a/b/c" is examined as "/a", "/a/b", then "/a/b/c".
// Relative and empty paths can't be checked this way and count as having a link.
PathWalk WalkPathForLinks(std::wstring_view path) {
    const std::string native = platform::WideToUtf8(path);
    if (native.empty() || native[0] != '/') return PathWalk::LinkOnTheWay;
    std::size_t next = 1;
    while (true) {
        std::size_t slash = native.find('/', next);
        const bool last = slash == std::string::npos;
        const std::string prefix = last ? native : native.substr(0, slash);
        if (!prefix.empty() && prefix != "/") {
            struct stat st {};
            if (::lstat(prefix.c_str(), &st) != 0) {
                // Missing: the open that follows reports it.
                return (errno == ENOENT || errno == ENOTDIR) ? PathWalk::Plain : PathWalk::LinkOnTheWay;
            }
            if (S_ISLNK(st.st_mode)) return PathWalk::LinkOnTheWay;
            // Only the last component needs this test: a FIFO or device in the middle makes the
            // next lstat fail with ENOTDIR.
            if (last && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return PathWalk::Special;
        }
        if (last) return PathWalk::Plain;
        next = slash + 1;
    }
}

// Follows links, so a link to a folder is a Directory and a dangling link is Missing, as is a path
// that can't be examined.
PathKind KindOfPath(std::wstring_view path) {
    const std::string native = platform::WideToUtf8(path);
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) return PathKind::Missing;
    if (S_ISDIR(st.st_mode)) return PathKind::Directory;
    if (S_ISREG(st.st_mode)) return PathKind::File;
    return PathKind::Other;
}

std::uint32_t GetFileDetails(const File& file, FileDetails& out) {
    out = {};
    if (!file.IsOpen()) return win32err::kInvalidHandle;
    // Borrowed from `file`, which keeps ownership; it must not be closed here.
    const int fd = static_cast<int>(file.NativeHandle());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return posix::LastWin32Error();
    out.lastWriteTime = FileTimeOf(st.st_mtim);
    out.isDirectory = S_ISDIR(st.st_mode);
    out.isRegular = S_ISREG(st.st_mode);
    struct statfs fs {};
    // A failed fstatfs does not fail the call; the file is just reported as not local.
    out.onLocalDrive = ::fstatfs(fd, &fs) == 0 && !posix::IsNetworkFileSystem(fs);
    return win32err::kSuccess;
}

}  // namespace velmora::platform
