/*
 * Serves language packs linked into the program and works out the user's preferred interface
 * languages from the environment. The two public functions are independent: one maps a resource id
 * to bytes, the other returns locale names in order of preference. Nothing here matches those
 * names to pack ids.
 */
#include <cstdlib>
#include <string_view>

#include "platform/language.h"
#include "platform/unicode/utf.h"

namespace velmora::platform {
namespace embedded {
// Generated at build time from resources/lang (one file per pack).
extern const unsigned char kLanguagePack201[], kLanguagePack202[], kLanguagePack203[], kLanguagePack204[],
    kLanguagePack205[], kLanguagePack206[], kLanguagePack207[], kLanguagePack208[], kLanguagePack209[];
extern const std::size_t kLanguagePack201Size, kLanguagePack202Size, kLanguagePack203Size,
    kLanguagePack204Size, kLanguagePack205Size, kLanguagePack206Size, kLanguagePack207Size,
    kLanguagePack208Size, kLanguagePack209Size;
}  // namespace embedded

namespace {

// The size is held by address because its value is defined in another translation unit; an address
// lets the table be initialized statically, whatever the order of initialization.
struct EmbeddedPack {
    int id;
    const unsigned char* bytes;
    const std::size_t* size;
};

const EmbeddedPack kPacks[] = {
    {201, embedded::kLanguagePack201, &embedded::kLanguagePack201Size},
    {202, embedded::kLanguagePack202, &embedded::kLanguagePack202Size},
    {203, embedded::kLanguagePack203, &embedded::kLanguagePack203Size},
    {204, embedded::kLanguagePack204, &embedded::kLanguagePack204Size},
    {205, embedded::kLanguagePack205, &embedded::kLanguagePack205Size},
    {206, embedded::kLanguagePack206, &embedded::kLanguagePack206Size},
    {207, embedded::kLanguagePack207, &embedded::kLanguagePack207Size},
    {208, embedded::kLanguagePack208, &embedded::kLanguagePack208Size},
    {209, embedded::kLanguagePack209, &embedded::kLanguagePack209Size},
};

// An unset variable and an empty one look the same to callers. The view points into the
// environment block, so it must be used before anything changes that variable.
std::string_view Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX" name no language.
std::string_view LanguageOfLocale(std::string_view locale) {
    // Cuts at whichever mark comes first, so "C.UTF-8" also reduces to "C" and names no language.
    const std::size_t cut = locale.find_first_of(".@");
    if (cut != std::string_view::npos) locale = locale.substr(0, cut);
    if (locale == "C" || locale == "POSIX") return {};
    return locale;
}

}  // namespace

// The span refers to the embedded array without copying, so it stays valid for the life of the
// program. An unknown id gives nullopt.
std::optional<std::span<const std::uint8_t>> LoadLanguagePack(int resourceId) {
    for (const EmbeddedPack& pack : kPacks) {
        if (pack.id == resourceId) return std::span<const std::uint8_t>(pack.bytes, *pack.size);
    }
    return std::nullopt;
}

// With LC_ALL unset, LANG=de_DE.UTF-8 and LANGUAGE=fr:en the result is fr, en, de_DE. With LANG=C
// it is empty, whatever LANGUAGE says. Repeated names are kept.
std::vector<std::wstring> PreferredUiLanguages() {
    // gettext's order: LANGUAGE (a colon-separated list) counts only when messages are not
    // in the C locale; the first of LC_ALL, LC_MESSAGES and LANG decides that locale.
    std::string_view messages = Environment("LC_ALL");
    // An empty value falls through to the next variable, just as an unset one does.
    if (messages.empty()) messages = Environment("LC_MESSAGES");
    if (messages.empty()) messages = Environment("LANG");
    const std::string_view messagesLanguage = LanguageOfLocale(messages);

    std::vector<std::wstring> tags;
    auto add = [&tags](std::string_view tag) {
        if (!tag.empty()) tags.push_back(platform::Utf8ToWide(tag));
    };
    if (!messagesLanguage.empty()) {
        std::string_view list = Environment("LANGUAGE");
        while (!list.empty()) {
            const std::size_t colon = list.find(':');
            // With no colon left, substr takes the whole remainder. Empty items, as in "fr::en",
            // and "C" are dropped by add.
            add(LanguageOfLocale(list.substr(0, colon)));
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    // The locale's own language comes last, as the fallback after the LANGUAGE list.
    add(messagesLanguage);
    return tags;
}

}  // namespace velmora::platform
