/*
 * Turns the bytes of a language pack into a map from key to text. LoadLanguageResource fetches the
 * bytes by resource id, ParseLanguagePack views them as characters, and ParsePackText reads them
 * line by line. Problems are collected in a PackProblems during parsing and logged by
 * ParseLanguagePack afterwards, so ParsePackText can also be used where logging is unwanted. A bad
 * line costs only that line, and the rest of the pack is still returned.
 */
#include "core/language_pack.h"

#include <string>

#include "core/log.h"
#include "platform/language.h"
#include "platform/unicode/utf.h"

namespace velmora::app {
namespace {

bool IsPackBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimPackBlanks(std::string_view text) {
    while (!text.empty() && IsPackBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsPackBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool IsKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Refusing the empty key also rejects a line without '=', because ParsePackText hands over an
// empty view for it.
bool IsValidKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        if (!IsKeyCharacter(c)) return false;
    }
    return true;
}

std::string_view WithoutByteOrderMark(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

}  // namespace

std::string UnescapePackValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash that ends the value has no partner and is copied as it is.
        if (c == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            if (next == 'n' || next == 't' || next == '\\') {
                out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : '\\');
                // Skips the partner too, so two backslashes followed by n give one backslash and
                // an n, not a line feed.
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

std::shared_ptr<const LanguagePack> ParsePackText(std::string_view utf8, PackProblems& problems) {
    auto pack = std::make_shared<LanguagePack>();
    std::string_view rest = WithoutByteOrderMark(utf8);
    std::size_t lineNumber = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view raw = rest.substr(0, end);
        // The last line may lack a line feed. Without this case npos + 1 would wrap to 0 and the
        // same text would be read forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        ++lineNumber;
        const std::string_view line = TrimPackBlanks(raw);
        if (line.empty() || line.front() == '#') continue;
        // The first '=' splits the line and later ones belong to the text: "a.b = x=y" gives the
        // text "x=y".
        const std::size_t equals = line.find('=');
        const std::string_view key = equals == std::string_view::npos ? std::string_view()
                                                                      : TrimPackBlanks(line.substr(0, equals));
        if (!IsValidKey(key)) {
            problems.malformedLines.push_back(lineNumber);
            continue;
        }
        // Trimming comes before unescaping, so a line feed or tab written as an escape at either
        // end of the text survives. The position in equals is valid here, since a line without '='
        // was left above.
        std::wstring text = platform::Utf8ToWide(UnescapePackValue(TrimPackBlanks(line.substr(equals + 1))));
        const bool inserted = pack->insert_or_assign(std::string(key), std::move(text)).second;
        // A key that appears three times is listed twice.
        if (!inserted) problems.duplicateKeys.emplace_back(key);
    }
    return pack;
}

std::shared_ptr<const LanguagePack> ParseLanguagePack(const LanguageInfo& language,
                                                      std::span<const std::uint8_t> utf8) {
    PackProblems problems;
    const std::string_view text(reinterpret_cast<const char*>(utf8.data()), utf8.size());
    auto pack = ParsePackText(text, problems);
    for (const std::string& key : problems.duplicateKeys) {
        Log(LogLevel::Warn,
            L"Language " + language.code + L": duplicate key '" + platform::Utf8ToWide(key) + L"', the last one wins");
    }
    for (std::size_t number : problems.malformedLines) {
        Log(LogLevel::Warn, L"Language " + language.code + L": malformed line " + std::to_wstring(number) + L" ignored");
    }
    return pack;
}

std::shared_ptr<const LanguagePack> LoadLanguageResource(const LanguageInfo& language) {
    const auto bytes = platform::LoadLanguagePack(language.resourceId);
    if (!bytes) {
        Log(LogLevel::Error, L"Language resource missing for " + language.code);
        return nullptr;
    }
    return ParseLanguagePack(language, *bytes);
}

}  // namespace velmora::app
