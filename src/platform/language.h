#pragma once
// The language packs compiled into the program and the user's preferred UI languages.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::platform {

// The bytes of the pack compiled in under `resourceId` (201..209), valid for the life of the
// process; nullopt when the program holds no such pack (FindResourceW / LoadResource /
// LockResource failed on Windows).
[[nodiscard]] std::optional<std::span<const std::uint8_t>> LoadLanguagePack(int resourceId);

// The user's preferred UI languages, most wanted first, in the form the system reports them:
// Windows' GetUserPreferredUILanguages (MUI_LANGUAGE_NAME), on Linux the entries of LANGUAGE
// followed by the locale of messages (LC_ALL, else LC_MESSAGES, else LANG) without encoding
// and modifier. Empty when nothing is known.
[[nodiscard]] std::vector<std::wstring> PreferredUiLanguages();

}  // namespace velmora::platform
