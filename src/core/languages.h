#pragma once
// The list of user-interface languages and the choice of the system's language.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_pack.h"

namespace velmora::app {

// en, de, es, fr, ja, ko, pt-PT, zh-TW, zh-CN: the order of the settings page.
[[nodiscard]] const std::vector<LanguageInfo>& AvailableLanguages();

// The entry whose code equals `code` ignoring ASCII case; null when there is none.
[[nodiscard]] const LanguageInfo* FindLanguage(std::wstring_view code);

// "de" -> "de-DE"; any code outside the list gives "en-US".
[[nodiscard]] std::wstring LocaleOfLanguage(std::wstring_view code);

// The first of the given language tags (most wanted first) that one of the packs serves, as a
// pack code; "en" when none does.
[[nodiscard]] std::wstring LanguageOfTags(std::span<const std::wstring> tags);

// LanguageOfTags of the system's preferred UI languages; logs the tags and the result at INFO.
[[nodiscard]] std::wstring SystemLanguage();

// Ordinal comparison that ignores ASCII case (codes and locale names are ASCII).
[[nodiscard]] bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b);

}  // namespace velmora::app
