#pragma once
// Paths: the long-path form for file-system calls and the plain form for people, joining and
// splitting with both separators, the long (non-8.3) form, and handing folders and files to the
// desktop shell. Stateless; safe on any thread (the shell functions belong on the UI thread).
#include <string>
#include <string_view>

namespace velmora::core {

// The separator this platform inserts: a backslash on Windows, a slash on POSIX. Both are
// accepted on input everywhere.
[[nodiscard]] wchar_t PreferredSeparator();
[[nodiscard]] bool IsPathSeparator(wchar_t c);

// "C:\a" -> "\\?\C:\a"; "\\srv\sh" -> "\\?\UNC\srv\sh"; prefixed and device ("\\.\") paths unchanged.
[[nodiscard]] std::wstring AddLongPathPrefix(std::wstring_view path);
// "\\?\UNC\srv\sh" (marker in any case) -> "\\srv\sh"; "\\?\C:\a" -> "C:\a"; else unchanged.
[[nodiscard]] std::wstring StripLongPathPrefix(std::wstring_view path);
// The folder, one separator, the part without its leading separators; an empty folder gives the part.
[[nodiscard]] std::wstring JoinPath(std::wstring_view folder, std::wstring_view part);
// The containing folder: "C:\x" -> "C:\", "C:\" -> "", "x" -> "". On POSIX "/x" -> "/".
[[nodiscard]] std::wstring ParentPath(std::wstring_view path);
// Whether nothing lies above the path to walk up to: a drive's root ("C:\", "C:"), a network
// share's ("\\server\share", also "\\?\UNC\server\share"), a prefixed path's first
// component ("\\?\C:\"), or the root folder ("\", "/"); trailing separators aside. The text
// parent of a share's root is no folder, and that of "\\server" would be the current drive's root.
[[nodiscard]] bool IsPathRoot(std::wstring_view path);
// The view after the last separator; empty when the path ends with one.
[[nodiscard]] std::wstring_view FileNamePart(std::wstring_view path);
// Without trailing separators while longer than 3 characters (a drive root keeps its own).
[[nodiscard]] std::wstring TrimTrailingSeparators(std::wstring path);
// The plain long form of an existing path (8.3 names expanded), without trailing separators;
// a path that cannot be resolved comes back as given, in plain form without trailing separators.
[[nodiscard]] std::wstring LongPathName(const std::wstring& path);
// Whether two plain paths name the same place by text: ordinal and case-insensitive on Windows,
// exact on POSIX (whose file systems tell letter cases apart).
[[nodiscard]] bool SamePathText(std::wstring_view a, std::wstring_view b);
// Whether `path` starts with `prefix` under the rule of SamePathText.
[[nodiscard]] bool PathTextStartsWith(std::wstring_view path, std::wstring_view prefix);

// Opens a plain path with the desktop shell's ordinary rights, never this process's elevated ones.
[[nodiscard]] bool ShellOpenUnelevated(const std::wstring& path);
// Opens a real folder (not a file, link, junction or missing path) in the file manager.
[[nodiscard]] bool ShellOpen(const std::wstring& path);
// Shows a file or folder selected in its folder; falls back to opening the parent folder.
[[nodiscard]] bool RevealInExplorer(const std::wstring& path);

}  // namespace velmora::core
