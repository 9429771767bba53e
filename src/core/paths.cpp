/*
 * Splits, joins and re-prefixes path text without asking the file system whether anything exists;
 * only the separator JoinPath inserts comes from the platform layer. Both slash kinds separate on
 * input, while the "\\?\" prefixes are matched with backslashes only. FileNamePart returns a view
 * into the caller's text, which must outlive it.
 */
#include "core/paths.h"

#include "platform/local_path.h"

namespace velmora::core {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Ordinal comparison that ignores ASCII case, enough for the "\\?\UNC\" marker.
bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        wchar_t a = text[i], b = prefix[i];
        if (a >= L'a' && a <= L'z') a = static_cast<wchar_t>(a - 32);
        if (b >= L'a' && b <= L'z') b = static_cast<wchar_t>(b - 32);
        if (a != b) return false;
    }
    return true;
}

}  // namespace

std::wstring AddLongPathPrefix(std::wstring_view path) {
    if (StartsWith(path, L"\\\\?\\")) return std::wstring(path);
    if (StartsWith(path, L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
    return L"\\\\?\\" + std::wstring(path);
}

std::wstring StripLongPathPrefix(std::wstring_view path) {
    // Checked before the shorter prefix, which would also match and leave "UNC\srv\sh" of a
    // network path.
    if (StartsWithIgnoringCase(path, L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(path.substr(8));
    if (StartsWith(path, L"\\\\?\\")) return std::wstring(path.substr(4));
    return std::wstring(path);
}

std::wstring JoinPath(std::wstring_view folder, std::wstring_view part) {
    while (!part.empty() && IsSeparator(part.front())) part.remove_prefix(1);
    if (folder.empty()) return std::wstring(part);
    std::wstring out(folder);
    // The empty folder has returned above, so back() has a character to read.
    if (!IsSeparator(out.back())) out += platform::NativeSeparator();
    out += part;
    return out;
}

std::wstring ParentPath(std::wstring_view path) {
    while (path.size() > 3 && IsSeparator(path.back())) path.remove_suffix(1);
    if (path.empty()) return {};
    const std::size_t last = path.find_last_of(L"\\/");
    if (last == std::wstring_view::npos) return {};
    // "C:\a\" is first trimmed to "C:\a", whose separator at 2 leads here and gives "C:\"; the
    // general cut would give "C:".
    if (last == 2 && path.size() > 3 && path[1] == L':') return std::wstring(path.substr(0, 3));
    if ((path.size() == 2 || path.size() == 3) && path[1] == L':') return {};
    return std::wstring(path.substr(0, last));
}

std::wstring_view FileNamePart(std::wstring_view path) {
    const std::size_t last = path.find_last_of(L"\\/");
    // After a trailing separator last + 1 equals the size, which substr accepts, giving an empty
    // view.
    return last == std::wstring_view::npos ? path : path.substr(last + 1);
}

}  // namespace velmora::core
