/*
 * Holds the table of interface languages and maps language tags to one of its codes.
 * SystemLanguage reads the system's preferred tags and LanguageOfTags tries them in order through
 * LanguageOfTag, which looks at subtags, so "de-AT" reaches the German pack. FindLanguage and
 * LocaleOfLanguage instead compare a whole code. A new language has to be entered in
 * AvailableLanguages, kLocales and LanguageOfTag, which must agree on its code.
 */
#include "core/languages.h"

#include "core/log.h"
#include "core/text.h"
#include "platform/language.h"

namespace velmora::app {
namespace {

wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

struct LanguageLocale {
    const wchar_t* code;
    const wchar_t* locale;
};

// A code without a row here gets "en-US" from LocaleOfLanguage, with no message.
constexpr LanguageLocale kLocales[] = {
    {L"en", L"en-US"}, {L"zh-CN", L"zh-CN"}, {L"es", L"es-ES"}, {L"fr", L"fr-FR"}, {L"pt-PT", L"pt-PT"},
    {L"de", L"de-DE"}, {L"ja", L"ja-JP"},    {L"ko", L"ko-KR"}, {L"zh-TW", L"zh-TW"},
};

// Lower-cased, non-ASCII characters as '?', split into subtags at '-' and '_'.
std::vector<std::wstring> Subtags(std::wstring_view tag) {
    // Starting with one empty part keeps parts.front() in LanguageOfTag valid even for an empty
    // tag.
    std::vector<std::wstring> parts(1);
    for (wchar_t c : core::TrimWide(tag)) {
        if (c == L'-' || c == L'_') {
            parts.emplace_back();
            continue;
        }
        // The '?' matches none of the subtags compared later, so a tag with a non-ASCII character
        // in its primary part is not recognised.
        parts.back().push_back(static_cast<unsigned>(c) > 0x7F ? L'?' : AsciiLower(c));
    }
    return parts;
}

// The pack code that serves one tag, or empty.
std::wstring LanguageOfTag(std::wstring_view tag) {
    const std::vector<std::wstring> parts = Subtags(tag);
    const std::wstring& primary = parts.front();
    if (primary == L"zh") {
        bool hant = false;
        bool hans = false;
        bool traditionalRegion = false;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            hant = hant || parts[i] == L"hant";
            hans = hans || parts[i] == L"hans";
            traditionalRegion = traditionalRegion || parts[i] == L"tw" || parts[i] == L"hk" || parts[i] == L"mo";
        }
        // A script subtag outweighs the region: "zh-HK" gives zh-TW, but "zh-Hans-HK" gives zh-CN.
        // Plain "zh" also gives zh-CN.
        return hant || (traditionalRegion && !hans) ? L"zh-TW" : L"zh-CN";
    }
    // There is one Portuguese pack, so "pt-BR" is served by it too.
    if (primary == L"pt") return L"pt-PT";
    for (const wchar_t* code : {L"de", L"ja", L"ko", L"es", L"fr", L"en"}) {
        if (primary == code) return code;
    }
    return {};
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

const std::vector<LanguageInfo>& AvailableLanguages() {
    // Built once on first use and never changed, so the pointers FindLanguage returns into it stay
    // valid while the program runs.
    static const std::vector<LanguageInfo> languages = {
        {L"en", L"English", 201},
        {L"de", L"Deutsch (Deutschland)", 206},
        {L"es", L"Español (España)", 203},
        {L"fr", L"Français (France)", 204},
        {L"ja", L"日本語", 207},
        {L"ko", L"한국어", 208},
        {L"pt-PT", L"Português (Portugal)", 205},
        {L"zh-TW", L"繁體中文", 209},
        {L"zh-CN", L"简体中文", 202},
    };
    return languages;
}

const LanguageInfo* FindLanguage(std::wstring_view code) {
    for (const LanguageInfo& language : AvailableLanguages()) {
        if (EqualsIgnoringAsciiCase(language.code, code)) return &language;
    }
    return nullptr;
}

std::wstring LocaleOfLanguage(std::wstring_view code) {
    for (const LanguageLocale& entry : kLocales) {
        if (EqualsIgnoringAsciiCase(entry.code, code)) return entry.locale;
    }
    return L"en-US";
}

std::wstring LanguageOfTags(std::span<const std::wstring> tags) {
    for (const std::wstring& tag : tags) {
        std::wstring code = LanguageOfTag(tag);
        // The order of the tags decides: for "it-IT", "fr-CA", "de-DE" the first is not served and
        // the result is "fr".
        if (!code.empty()) return code;
    }
    return L"en";
}

std::wstring SystemLanguage() {
    const std::vector<std::wstring> tags = platform::PreferredUiLanguages();
    std::wstring result = LanguageOfTags(tags);
    std::wstring joined;
    for (const std::wstring& tag : tags) {
        if (!joined.empty()) joined += L", ";
        joined += tag;
    }
    Log(LogLevel::Info, L"System UI languages [" + joined + L"] -> " + result);
    return result;
}

}  // namespace velmora::app
