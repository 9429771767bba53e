/*
 * Turns path text into the prefixed form and back, splits and joins it, and hands folders and
 * files to the desktop shell. The platform layer supplies the separator, name comparison, long
 * names and file attributes. LongPathName ends in plain, trimmed form, so its results compare
 * directly under SamePathText. RevealInExplorer falls back to ShellOpen on the ParentPath, which
 * makes its own checks before opening anything.
 */
#include "core/path.h"

#include "core/text.h"
#include "platform/folders.h"
#include "platform/shell.h"

namespace velmora::core {
namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kUncLongPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

// The long-path markers are ASCII; their letters match in either case.
bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && ToLowerInvariant(a) == ToLowerInvariant(b);
}

std::size_t LastSeparator(std::wstring_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (IsPathSeparator(path[i - 1])) return i - 1;
    }
    return std::wstring_view::npos;
}

}  // namespace

wchar_t PreferredSeparator() { return platform::NativeSeparator(); }

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring AddLongPathPrefix(std::wstring_view path) {
    // Tested before the plain double backslash, which this prefix also begins with: otherwise
    // "\\?\C:\a" would come out as "\\?\UNC\?\C:\a".
    if (path.size() >= 4 && path.substr(0, 4) == kLongPrefix) return std::wstring(path);
    // "\\.\PhysicalDrive0" and other device names are already beyond the path parser; read as a
    // server name they would turn into the network path "\\?\UNC\.\PhysicalDrive0".
    if (path.size() >= 4 && path.substr(0, 4) == kDevicePrefix) return std::wstring(path);
    if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') {
        return std::wstring(kUncLongPrefix) + std::wstring(path.substr(2));
    }
    return std::wstring(kLongPrefix) + std::wstring(path);
}

std::wstring StripLongPathPrefix(std::wstring_view path) {
    // The longer marker goes first; the test for "\\?\" alone would match too and leave
    // "UNC\srv\sh", a relative path.
    if (path.size() >= 8 && EqualIgnoringCase(path.substr(0, 8), kUncLongPrefix)) {
        return L"\\\\" + std::wstring(path.substr(8));
    }
    if (path.size() >= 4 && path.substr(0, 4) == kLongPrefix) return std::wstring(path.substr(4));
    return std::wstring(path);
}

std::wstring JoinPath(std::wstring_view folder, std::wstring_view part) {
    while (!part.empty() && IsPathSeparator(part.front())) part.remove_prefix(1);
    if (folder.empty()) return std::wstring(part);
    std::wstring result;
    result.reserve(folder.size() + 1 + part.size());
    result.append(folder);
    if (!IsPathSeparator(result.back())) result.push_back(PreferredSeparator());
    result.append(part);
    return result;
}

std::wstring TrimTrailingSeparators(std::wstring path) {
    // Cutting "C:\" down to "C:" would change its meaning to the current folder on that drive.
    const std::size_t keep = platform::RootLengthKeepingSeparator();
    while (path.size() > keep && IsPathSeparator(path.back())) path.pop_back();
    return path;
}

std::wstring ParentPath(std::wstring_view input) {
    const std::wstring path = TrimTrailingSeparators(std::wstring(input));
    if (path.empty()) return {};
    const std::size_t last = LastSeparator(path);
    if (last == std::wstring::npos) return {};
    // For "C:\x" the last separator is at 2, and the cut at the end would give "C:"; three
    // characters keep the root's backslash.
    if (last == 2 && path.size() > 3 && path[1] == L':') return path.substr(0, 3);
    if ((path.size() == 2 || path.size() == 3) && path[1] == L':') return {};
    // A POSIX absolute path whose only separator leads it lives in the root "/"; the root
    // itself has no parent. (On Windows "\x" has no parent by text.)
    if (last == 0 && PreferredSeparator() == L'/' && path[0] == L'/' && path.size() > 1) return L"/";
    return path.substr(0, last);
}

namespace {

// The length of the part of `path` that nothing lies above (see IsPathRoot), without the separator
// that may follow it; 0 for a relative path.
std::size_t RootLength(std::wstring_view path) {
    const auto separatorAt = [&](std::size_t i) { return i < path.size() && IsPathSeparator(path[i]); };
    const auto componentEnd = [&](std::size_t from) {
        while (from < path.size() && !IsPathSeparator(path[from])) ++from;
        return from;
    };
    if (separatorAt(0) && separatorAt(1)) {
        std::size_t server = 2;
        if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && separatorAt(3)) {
            const std::wstring_view unc = path.substr(4, 3);
            // An ordinary component after the prefix ends the root: "\\?\C:\x" gives 6. "UNC"
            // counts as the marker only when a separator or the end follows, so "\\?\UNCLE" is an
            // ordinary name too.
            if (!EqualIgnoringCase(unc, L"UNC") || (path.size() > 7 && !separatorAt(7))) return componentEnd(4);
            // For a bare "\\?\UNC" this lies one past the length of 7, and componentEnd hands it
            // back unchanged, so the result can exceed the path's size; IsPathRoot only compares
            // with it and never indexes by it.
            server = 8;
        }
        const std::size_t serverEnd = componentEnd(server);
        // "\\srv\sh\x" has the server end at 5 and the share end at 8, so 8 is returned; without a
        // share the server's end is the root.
        return separatorAt(serverEnd) ? componentEnd(serverEnd + 1) : serverEnd;
    }
    const bool letter = !path.empty() && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    if (letter && path.size() >= 2 && path[1] == L':') return 2;
    return separatorAt(0) ? 1 : 0;
}

}  // namespace

bool IsPathRoot(std::wstring_view path) {
    const std::size_t root = RootLength(path);
    std::size_t end = path.size();
    while (end > root && IsPathSeparator(path[end - 1])) --end;
    // "C:\" shrinks to 2, equal to its root, while "C:\x" stays at 4. An empty path has end and
    // root both 0, and the first test rules it out.
    return end > 0 && end <= root;
}

std::wstring_view FileNamePart(std::wstring_view path) {
    const std::size_t last = LastSeparator(path);
    if (last == std::wstring_view::npos) return path;
    return path.substr(last + 1);
}

std::wstring LongPathName(const std::wstring& path) {
    std::wstring result = StripLongPathPrefix(path);
    std::wstring resolved;
    if (platform::ResolveLongPathName(result, resolved) == 0 && !resolved.empty()) {
        result = StripLongPathPrefix(resolved);
    }
    return TrimTrailingSeparators(std::move(result));
}

bool SamePathText(std::wstring_view a, std::wstring_view b) { return platform::SamePathName(a, b); }

bool PathTextStartsWith(std::wstring_view path, std::wstring_view prefix) {
    // No component boundary is checked: "C:\ab" starts with "C:\a". A caller asking whether a path
    // lies inside a folder has to end the prefix with a separator, as IsInsideProtectedRoot does.
    return path.size() >= prefix.size() && SamePathText(path.substr(0, prefix.size()), prefix);
}

bool ShellOpenUnelevated(const std::wstring& path) { return platform::ShellOpenUnelevated(path); }

bool ShellOpen(const std::wstring& path) {
    if (path.empty()) return false;
    const platform::PathAttributes attributes = platform::QueryPathAttributes(path);
    // Only a real folder: files, junctions, links and missing paths are never handed to the shell.
    if (!attributes.exists || !attributes.directory || attributes.reparsePoint) return false;
    if (ShellOpenUnelevated(StripLongPathPrefix(path))) return true;
    return platform::ShellOpenDirect(path);
}

bool RevealInExplorer(const std::wstring& path) {
    if (!platform::QueryPathAttributes(path).exists) return false;
    if (platform::ShellRevealItem(path)) return true;
    // For a drive root the parent is empty, and ShellOpen answers false.
    return ShellOpen(ParentPath(path));
}

}  // namespace velmora::core
