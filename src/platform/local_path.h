#pragma once
// Path forms and checks for opening files that another file names (the parents of virtual
// disks): which paths count as plain local paths, whether links lie on the way, and what a path
// or an open file is. Every function is safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/folders.h"  // NativeSeparator

namespace velmora::platform {

// A path as Windows writes it (both separators) in native form: on Windows slashes become
// backslashes; on POSIX backslashes become slashes.
[[nodiscard]] std::wstring ToNativeSeparators(std::wstring_view path);

// Length of the root of an absolute local path in native form: on Windows "C:\" (3) or
// "\\?\Volume{...}\" (through "}\"); on POSIX "/" (1). 0 for relative paths, network shares,
// device namespaces ("\\.\", "\\?\UNC\", "//host") and anything else.
[[nodiscard]] std::size_t LocalRootLength(std::wstring_view path);

// The drive letter (upper case) of a path that starts "X:", else 0 (always 0 on POSIX).
[[nodiscard]] wchar_t DriveLetterOf(std::wstring_view path);

// The absolute form of a path with "." and ".." resolved by name (GetFullPathNameW; on POSIX
// against the working folder). Empty when it cannot be made.
[[nodiscard]] std::wstring FullPathName(std::wstring_view path);

// True when the drive that holds `path` is removable, fixed or a RAM disk (Windows drive type);
// on POSIX when the file system holding the path (or its nearest existing folder) is not a
// network file system.
[[nodiscard]] bool IsOnLocalDrive(std::wstring_view path);

enum class PathWalk : std::uint8_t {
    Plain,         // no link on the way; the walk may have stopped at a missing component
    LinkOnTheWay,  // a component or the file itself is a symbolic link, a junction or another
                   // reparse point (volume mount points excepted), or its kind cannot be read
    Special,       // the file itself exists and is neither a regular file nor a folder (a device
                   // node, a pipe, a socket): opening it could block or touch hardware
};

// Looks at every component of an absolute local path from its root, the file itself included,
// without following links.
[[nodiscard]] PathWalk WalkPathForLinks(std::wstring_view path);

enum class PathKind : std::uint8_t { Missing, File, Directory, Other };

// What the path names, following links (GetFileAttributesW / stat).
[[nodiscard]] PathKind KindOfPath(std::wstring_view path);

struct FileDetails {
    std::uint64_t lastWriteTime = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
    bool isDirectory = false;
    bool isLink = false;     // a reparse point (Windows); never set on POSIX, where open follows links
    bool isRegular = false;  // a plain file: not a folder, device, pipe or socket
    bool onLocalDrive = false;  // as IsOnLocalDrive, judged from the open file itself
};

// Details of an open file; 0 or a Win32 error.
[[nodiscard]] std::uint32_t GetFileDetails(const File& file, FileDetails& out);

}  // namespace velmora::platform
