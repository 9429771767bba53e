/*
 * Answers folder and path questions through POSIX calls, in the shape Windows callers expect: wide
 * paths in, Win32 error codes or FILETIME ticks out. Paths are turned into native strings before a
 * system call, and names that come back are widened from UTF-8. The functions share no state, so
 * they need no set order of calls. Most of the error-returning ones clear their output first,
 * which leaves it empty when they fail.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "platform/folders.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/time_posix.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

using posix::Native;

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

wchar_t NativeSeparator() { return L'/'; }
bool PathNamesIgnoreCase() { return false; }
// The root is the single "/", and its separator has to stay when a path is trimmed.
std::size_t RootLengthKeepingSeparator() { return 1; }
bool SamePathName(std::wstring_view a, std::wstring_view b) { return a == b; }

// A default-constructed result means nothing was found; an empty path and a failed lstat both end
// there.
PathAttributes QueryPathAttributes(std::wstring_view path) {
    PathAttributes attributes;
    if (path.empty()) return attributes;
    const std::string native = Native(path);
    struct stat st {};
    // lstat looks at the name itself, so a link whose target is gone still exists here.
    if (::lstat(native.c_str(), &st) != 0) return attributes;
    attributes.exists = true;
    if (S_ISLNK(st.st_mode)) {
        // Like a Windows link to a folder: a reparse point that also reports the directory bit.
        attributes.reparsePoint = true;
        struct stat target {};
        // Following the link is what fills in the directory bit; a dangling link fails this stat
        // and stays a non-directory.
        attributes.directory = ::stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    } else {
        attributes.directory = S_ISDIR(st.st_mode);
    }
    return attributes;
}

// Uses lstat, so a dangling link counts as present.
std::uint32_t PathPresence(std::wstring_view path) {
    if (path.empty()) return win32err::kPathNotFound;
    struct stat st {};
    if (::lstat(Native(path).c_str(), &st) != 0) return posix::LastWin32Error();
    return win32err::kSuccess;
}

// Creates one level only: a missing parent is reported as an error. The process umask takes bits
// away from 0777, so 022 gives 0755.
std::uint32_t MakeDirectory(std::wstring_view path) {
    if (path.empty()) return win32err::kPathNotFound;
    if (::mkdir(Native(path).c_str(), 0777) == 0) return win32err::kSuccess;
    // CreateDirectoryW's answer for a taken name.
    if (errno == EEXIST) return win32err::kAlreadyExists;
    return posix::LastWin32Error();
}

// There are no short 8.3 aliases to expand here, so an existing path is its own long form and
// comes back unchanged.
std::uint32_t ResolveLongPathName(std::wstring_view path, std::wstring& longPath) {
    longPath.clear();
    if (path.empty()) return win32err::kPathNotFound;
    struct stat st {};
    if (::lstat(Native(path).c_str(), &st) != 0) return posix::LastWin32Error();
    longPath.assign(path);
    return win32err::kSuccess;
}

// Follows links and removes "." and "..", which requires the whole path to exist.
std::uint32_t ResolveFinalPath(std::wstring_view path, std::wstring& finalPath) {
    finalPath.clear();
    if (path.empty()) return win32err::kPathNotFound;
    // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(Native(path).c_str(), nullptr), &std::free);
    if (!resolved) return posix::LastWin32Error();
    finalPath = platform::Utf8ToWide(resolved.get());
    return win32err::kSuccess;
}

std::wstring ExecutablePath() {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    // readlink neither terminates the text nor reports truncation, so a result that fills all 4096
    // bytes may be cut off and is given up as empty.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return platform::Utf8ToWide(target);
}

std::wstring LocalAppDataFolder() {
    // The XDG base-directory rules: a relative XDG_DATA_HOME is invalid and ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return platform::Utf8ToWide(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return platform::Utf8ToWide(std::string(home) + "/.local/share");
    return {};
}

std::wstring MachineDataFolder() { return L"/var/lib"; }

// Tests the effective user, so a set-user-ID root program counts as elevated.
bool IsProcessElevated() { return ::geteuid() == 0; }

std::uint32_t ListDirectory(std::wstring_view folder, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    const std::string native = Native(folder);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(native.c_str()));
    if (!dir) return posix::LastWin32Error();
    // The descriptor still belongs to the DIR and must not be closed separately.
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Looking up relative to the open directory avoids rebuilding full paths. An entry that
        // can't be examined, for instance one deleted since readdir returned it, is left out
        // without failing the listing.
        if (::fstatat(dirFd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DirectoryEntry entry;
        entry.name = platform::Utf8ToWide(name);
        entry.reparsePoint = S_ISLNK(st.st_mode);
        // Links are not followed here: a link to a folder has reparsePoint set and directory
        // clear, while QueryPathAttributes sets both.
        entry.directory = S_ISDIR(st.st_mode);
        entry.lastWriteTime = posix::FileTimeFromTimespec(st.st_mtim);
        entries.push_back(std::move(entry));
    }
    return win32err::kSuccess;
}

// Goes through the same conversion as lastWriteTime in ListDirectory, so the two can be compared
// directly.
std::uint64_t CurrentFileTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return posix::FileTimeFromTimespec(now);
}

}  // namespace velmora::platform
