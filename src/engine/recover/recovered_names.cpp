/*
 * Turns names and folder paths taken from elsewhere into paths that Windows accepts and that stay
 * below a chosen target folder. Each path part goes through SanitizeNameComponent alone, so
 * separators inside a part become underscores and cannot add levels. BuildOutputPath joins the
 * cleaned parts, then tries numbered variants of the file name until one is not present on disk.
 * No state is kept between calls, and an empty path means failure.
 */
#include "engine/recover/recovered_names.h"

#include <algorithm>
#include <array>

#include "core/path.h"
#include "platform/folders.h"
#include "platform/local_path.h"
#include "platform/win32_errors.h"

namespace velmora::engine::recover {
namespace {

bool IsHigh(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Control characters below 0x20 count as forbidden too, besides the listed punctuation.
bool IsForbidden(wchar_t c) {
    constexpr std::wstring_view kForbidden = L"\"*/:<>?\\|";
    return c < 0x20 || kForbidden.find(c) != std::wstring_view::npos;
}

void TrimDotsAndSpaces(std::wstring& name) {
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
}

// The extension: from the last dot to the end, when that dot is not the first unit and the part
// has at most 32 units; else empty.
std::size_t ExtensionLength(std::wstring_view name) {
    const std::size_t dot = name.rfind(L'.');
    // A leading dot starts no extension, so ".profile" is all stem; "a.txt" gives 4, as the dot is
    // counted.
    if (dot == std::wstring_view::npos || dot == 0 || name.size() - dot > kExtensionLimit) return 0;
    return name.size() - dot;
}

wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return AsciiUpper(x) == AsciiUpper(y); });
}

bool IsReservedDeviceName(std::wstring_view base) {
    constexpr std::array<std::wstring_view, 6> kNames = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const std::wstring_view reserved : kNames) {
        if (EqualsIgnoringAsciiCase(base, reserved)) return true;
    }
    if (base.size() != 4) return false;
    if (!EqualsIgnoringAsciiCase(base.substr(0, 3), L"COM") && !EqualsIgnoringAsciiCase(base.substr(0, 3), L"LPT")) {
        return false;
    }
    const wchar_t last = base[3];
    // The superscript digits one, two and three count as digits here, because Windows reserves
    // those COM and LPT names as well.
    return (last >= L'0' && last <= L'9') || last == 0x00B9 || last == 0x00B2 || last == 0x00B3;
}

// The reserved-name test looks at the part before the first dot, without its trailing spaces.
bool HasReservedBase(std::wstring_view name) {
    // Both "CON.txt" and "con .tar.gz" come down to a reserved base; without a dot, the whole name
    // is tested.
    std::wstring_view base = name.substr(0, std::min(name.find(L'.'), name.size()));
    while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
    return IsReservedDeviceName(base);
}

std::wstring ShortenedAndTrimmed(std::wstring name) {
    name = TruncateName(std::move(name));
    TrimDotsAndSpaces(name);
    return name;
}

}  // namespace

std::wstring SanitizeNameComponent(std::wstring_view input) {
    // These two must be caught before trimming, which would reduce both to nothing.
    if (input == L".") return L"_";
    if (input == L"..") return L"__";
    std::wstring name(input);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        if (IsHigh(c)) {
            if (i + 1 < name.size() && IsLow(name[i + 1])) {
                ++i;  // a valid pair stays
            } else {
                // An unpaired surrogate is replaced, so the result is valid UTF-16.
                name[i] = L'_';
            }
        } else if (IsLow(c) || IsForbidden(c)) {
            name[i] = L'_';
        }
    }
    TrimDotsAndSpaces(name);
    if (name.size() > kNameLimit) name = ShortenedAndTrimmed(std::move(name));
    if (name.empty()) return kEmptyName;
    if (HasReservedBase(name)) {
        // "NUL.txt" becomes "_NUL.txt". The added unit can push a name at the limit over it, hence
        // the second shortening.
        name.insert(name.begin(), L'_');
        if (name.size() > kNameLimit) name = ShortenedAndTrimmed(std::move(name));
    }
    return name;
}

// Shortens the stem and keeps the extension, so the file type survives the cut.
std::wstring TruncateName(std::wstring name) {
    if (name.size() <= kNameLimit) return name;
    const std::size_t extensionLength = ExtensionLength(name);
    const std::wstring extension = name.substr(name.size() - extensionLength);
    const std::size_t stemLength = name.size() - extensionLength;
    std::wstring stem = name.substr(0, std::min(kNameLimit - extensionLength, stemLength));
    // The cut may fall inside a surrogate pair; the orphaned first half is dropped.
    if (!stem.empty() && IsHigh(stem.back())) stem.pop_back();
    // With an extension following, a dot or space ending the stem is not at the end of the name
    // and may stay.
    if (extensionLength == 0) TrimDotsAndSpaces(stem);
    if (stem.empty()) stem = L"_";
    return stem + extension;
}

std::wstring NumberedName(std::wstring name, int n) {
    const std::wstring suffix = L" (" + std::to_wstring(n) + L")";
    const std::size_t extensionLength = ExtensionLength(name);
    const std::wstring extension = name.substr(name.size() - extensionLength);
    std::wstring stem = name.substr(0, name.size() - extensionLength);
    // Room left for the stem: with ".jpg" and " (2)" it is kNameLimit less 8. The min keeps the
    // unsigned subtraction from wrapping when the suffix alone would overfill the name.
    const std::size_t budget = kNameLimit - extensionLength - std::min(suffix.size(), kNameLimit - extensionLength);
    if (stem.size() > budget) {
        stem.resize(budget);
        if (!stem.empty() && IsHigh(stem.back())) stem.pop_back();
    }
    return stem + suffix + extension;
}

// Variant 1 is the plain name, so numbering starts with " (2)".
std::wstring NameVariant(std::wstring name, int n) { return n <= 1 ? name : NumberedName(std::move(name), n); }

std::wstring FullTargetPath(std::wstring path) {
    path = core::StripLongPathPrefix(path);
    if (path.empty()) return {};
    const std::wstring full = platform::FullPathName(path);
    if (full.empty()) return {};
    return core::TrimTrailingSeparators(full);
}

// Expects `folder` in the form FullTargetPath returns; only `path` is converted here. The folder
// itself does not count as inside.
bool IsInsideFolder(const std::wstring& folder, const std::wstring& path) {
    if (folder.empty()) return false;
    const std::wstring full = FullTargetPath(path);
    std::wstring prefix = folder;
    // The closing separator stops "C:\out" from matching "C:\output\a.txt".
    if (!core::IsPathSeparator(prefix.back())) prefix += core::PreferredSeparator();
    return full.size() > prefix.size() && core::PathTextStartsWith(full, prefix) &&
           !core::IsPathSeparator(full[prefix.size()]);
}

// Creates and reserves nothing: until the file is made, a second call with the same arguments can
// return the same path.
std::wstring BuildOutputPath(const std::wstring& folder, std::wstring_view relative, std::wstring_view name) {
    const std::wstring full = FullTargetPath(folder);
    if (full.empty()) return {};
    std::wstring base = full;
    std::size_t at = 0;
    while (at < relative.size()) {
        std::size_t end = at;
        while (end < relative.size() && !core::IsPathSeparator(relative[end])) ++end;
        // Empty parts from doubled separators are skipped, and a ".." part becomes "__", so it
        // cannot climb out of the folder.
        if (end > at) base = core::JoinPath(base, SanitizeNameComponent(relative.substr(at, end - at)));
        at = end + 1;
    }
    const std::wstring safe = SanitizeNameComponent(name);
    for (int i = 1; i <= kNumberingLimit; ++i) {
        const std::wstring candidate = core::JoinPath(base, NameVariant(safe, i));
        if (candidate.size() > kPathLimit || !IsInsideFolder(full, candidate)) return {};
        const std::uint32_t presence = platform::PathPresence(candidate);
        // A missing parent folder also means the name is free. Every other result, errors
        // included, moves on to the next number.
        if (presence == platform::win32err::kFileNotFound || presence == platform::win32err::kPathNotFound) {
            return candidate;
        }
    }
    return {};
}

}  // namespace velmora::engine::recover
