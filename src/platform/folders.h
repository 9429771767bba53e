#pragma once
// Folders and path facts: attributes, directory creation and listing, the long form of a path,
// the executable's place, the per-user and machine-wide data folders, and elevation.
// Paths are plain (no long-path prefix); the Windows side adds the prefix itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// What GetFileAttributesW tells of a path (POSIX: lstat, and stat through a link): a link or
// junction reports reparsePoint, and directory when it leads to a folder.
struct PathAttributes {
    bool exists = false;
    bool directory = false;
    bool reparsePoint = false;
};
[[nodiscard]] PathAttributes QueryPathAttributes(std::wstring_view path);
// Whether anything has this name, a dangling link included: 0 when something does, 2 or 3 when
// nothing does, else the Win32 error of the failed look (then nobody knows).
[[nodiscard]] std::uint32_t PathPresence(std::wstring_view path);

// One folder level, default security (POSIX: mode 0777 less the umask). 0, 183 when the name is
// taken, or another Win32 error.
[[nodiscard]] std::uint32_t MakeDirectory(std::wstring_view path);

// GetLongPathNameW of an existing path (8.3 names expanded); POSIX has no short names and gives
// the path back when it exists. 0 or a Win32 error (2/3 when missing).
[[nodiscard]] std::uint32_t ResolveLongPathName(std::wstring_view path, std::wstring& longPath);

// The path an existing file or folder really has, every link, junction or mount redirection on
// the way resolved (Windows: GetFinalPathNameByHandleW of a handle opened following links, in
// drive-letter form without the long-path prefix; POSIX: realpath). 0 or a Win32 error.
[[nodiscard]] std::uint32_t ResolveFinalPath(std::wstring_view path, std::wstring& finalPath);

// Full path of the running executable (GetModuleFileNameW / /proc/self/exe); empty on failure.
[[nodiscard]] std::wstring ExecutablePath();
// The per-user application-data folder: FOLDERID_LocalAppData (else %LOCALAPPDATA%);
// POSIX: $XDG_DATA_HOME when absolute, else $HOME/.local/share. Empty when unknown.
[[nodiscard]] std::wstring LocalAppDataFolder();
// The machine's common application-data folder: FOLDERID_ProgramData; POSIX: /var/lib.
[[nodiscard]] std::wstring MachineDataFolder();
// Windows: the process token reports elevation; POSIX: the effective user id is 0.
[[nodiscard]] bool IsProcessElevated();

// One entry of a folder listing; lastWriteTime in 100 ns units since 1601-01-01 UTC.
struct DirectoryEntry {
    std::wstring name;
    bool directory = false;
    bool reparsePoint = false;
    std::uint64_t lastWriteTime = 0;
};
// The entries of a folder except "." and "..". 0 or a Win32 error.
[[nodiscard]] std::uint32_t ListDirectory(std::wstring_view folder, std::vector<DirectoryEntry>& entries);

// The current time in the units of DirectoryEntry::lastWriteTime (GetSystemTimeAsFileTime).
[[nodiscard]] std::uint64_t CurrentFileTime();

}  // namespace velmora::platform

namespace velmora::platform {

// Path text rules of this platform: the separator it inserts ('\\' or '/'), whether names are
// compared ignoring case (Windows) or exactly (POSIX), and the length of a root that keeps its
// trailing separator ("C:\" = 3 on Windows, "/" = 1 on POSIX).
[[nodiscard]] wchar_t NativeSeparator();
[[nodiscard]] bool PathNamesIgnoreCase();
[[nodiscard]] std::size_t RootLengthKeepingSeparator();
// Whether two path texts name the same place: CompareStringOrdinal ignoring case on Windows,
// exact on POSIX.
[[nodiscard]] bool SamePathName(std::wstring_view a, std::wstring_view b);

}  // namespace velmora::platform
