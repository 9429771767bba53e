#pragma once
// Path utilities: the long-path form ("\\?\") every file-system call gets, the plain form shown
// and stored, and joining and splitting with both separators accepted on input. Stateless.
#include <string>
#include <string_view>

namespace velmora::core {

// "\\?\" in front; "\\server\share" becomes "\\?\UNC\server\share"; a path that already starts
// with "\\?\" is returned unchanged.
[[nodiscard]] std::wstring AddLongPathPrefix(std::wstring_view path);

// The plain form: "\\?\UNC\" (any case) becomes "\\", a leading "\\?\" is dropped.
[[nodiscard]] std::wstring StripLongPathPrefix(std::wstring_view path);

// The folder, one separator unless it already ends in one, and the part without its leading
// separators. The separator inserted is the platform's own ('\' on Windows, '/' on POSIX).
[[nodiscard]] std::wstring JoinPath(std::wstring_view folder, std::wstring_view part);

// The folder that holds the path; the drive root for "C:\x"; empty for a drive root, a bare
// name, or a path whose only separator leads it.
[[nodiscard]] std::wstring ParentPath(std::wstring_view path);

// The part after the last separator; the whole input without one; empty after a trailing one.
[[nodiscard]] std::wstring_view FileNamePart(std::wstring_view path);

}  // namespace velmora::core
