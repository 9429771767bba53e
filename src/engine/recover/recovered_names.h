#pragma once
// Names for recovered files and folders. Names found on a damaged disk or made up by carving can
// hold anything: characters Windows forbids, reserved device names, trailing dots, broken
// surrogate pairs, thousands of characters. Every name passes through here before the recovery
// writer creates a file or folder: made safe, kept within 200 UTF-16 units, numbered when taken,
// and checked to stay inside its folder. The rules are Windows' on every platform, so what is
// recovered on Linux can be copied to Windows as it stands. Stateless; any thread.
#include <string>
#include <string_view>

namespace velmora::engine::recover {

inline constexpr std::size_t kNameLimit = 200;
inline constexpr std::size_t kExtensionLimit = 32;  // dot included
inline constexpr std::size_t kPathLimit = 32000;
inline constexpr int kNumberingLimit = 10000;
inline constexpr wchar_t kEmptyName[] = L"unnamed";

// A safe, non-empty name of at most 200 units: control characters, " * / : < > ? \ | and lone
// surrogates become "_"; trailing dots and spaces go; "." and ".." become "_" and "__"; a
// reserved device name (CON, NUL, COM1, ...) gets "_" in front.
[[nodiscard]] std::wstring SanitizeNameComponent(std::wstring_view name);
// Cut to 200 units, keeping an extension of up to 32 units and never splitting a pair.
[[nodiscard]] std::wstring TruncateName(std::wstring name);
// "photo (2).jpg": a space and n in parentheses before the extension, within 200 units.
[[nodiscard]] std::wstring NumberedName(std::wstring name, int n);
// The name itself for n <= 1, else NumberedName.
[[nodiscard]] std::wstring NameVariant(std::wstring name, int n);
// The absolute form without long-path prefix and trailing separators; empty on failure.
[[nodiscard]] std::wstring FullTargetPath(std::wstring path);
// True when `path` lies strictly below `folder` (the folder as given; the path made full).
[[nodiscard]] bool IsInsideFolder(const std::wstring& folder, const std::wstring& path);
// A full path in `folder` (below the relative folders, which are not created) under which nothing
// exists yet, numbering the name when taken; empty when none is found, the path would be longer
// than 32,000 units, or it would leave the folder. Free only at the moment of the test: the
// caller creates the file with create-new semantics.
[[nodiscard]] std::wstring BuildOutputPath(const std::wstring& folder, std::wstring_view relative,
                                           std::wstring_view name);

}  // namespace velmora::engine::recover
