#pragma once
// The long-path form ("\\?\", "\\?\UNC\") that every file-system call of this side receives, so
// that paths beyond 260 characters work everywhere. Mirrors velmora::core::AddLongPathPrefix,
// which the platform layer sits below.
#include <string>
#include <string_view>

namespace velmora::platform::win32 {

inline std::wstring LongPathForm(std::wstring_view path) {
    if (path.size() >= 4 && (path.substr(0, 4) == L"\\\\?\\" || path.substr(0, 4) == L"\\\\.\\")) {
        return std::wstring(path);
    }
    if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
    // Relative paths cannot take the prefix (it turns off the path parser); they go as given.
    const bool absolute = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    if (!absolute) return std::wstring(path);
    std::wstring result = L"\\\\?\\" + std::wstring(path);
    // With the prefix no parsing happens, so forward slashes must become backslashes here.
    for (wchar_t& c : result) {
        if (c == L'/') c = L'\\';
    }
    return result;
}

// The plain form of a path the system answered in long-path form ("\\?\C:\x" -> "C:\x",
// "\\?\UNC\server\share" -> "\\server\share"); other paths come back unchanged.
inline std::wstring PlainPathForm(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

}  // namespace velmora::platform::win32
