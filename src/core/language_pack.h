#pragma once
// Language packs: the text format, the parser and the loader of the packs compiled into the
// program. A pack maps dotted keys ("common.ok") to the texts of one language.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// Keys compare as bytes; lookups take a string view without building a string.
using LanguagePack = std::map<std::string, std::wstring, std::less<>>;

struct LanguageInfo {
    std::wstring code;        // "en", "pt-PT", ...
    std::wstring nativeName;  // "Deutsch (Deutschland)"
    int resourceId = 0;       // 201..209
};

// What the parser found wrong with a pack text; the pack is usable regardless.
struct PackProblems {
    std::vector<std::string> duplicateKeys;  // in order of appearance; the last value won
    std::vector<std::size_t> malformedLines;  // 1-based, counted after the byte-order mark
};

// Parses a pack text without logging anything.
[[nodiscard]] std::shared_ptr<const LanguagePack> ParsePackText(std::string_view utf8, PackProblems& problems);

// Parses a pack text and logs one WARN line per duplicate key and per malformed line.
[[nodiscard]] std::shared_ptr<const LanguagePack> ParseLanguagePack(const LanguageInfo& language,
                                                                    std::span<const std::uint8_t> utf8);

// The pack compiled in under the language's resource id; null, with an ERROR line, when the
// program holds none.
[[nodiscard]] std::shared_ptr<const LanguagePack> LoadLanguageResource(const LanguageInfo& language);

// "\n" -> line feed, "\t" -> tab, "\\" -> backslash; any other backslash stays as it is.
[[nodiscard]] std::string UnescapePackValue(std::string_view value);

}  // namespace velmora::app
