// The text of settings.ini: INI lines read leniently (unknown lines are skipped, wrong values
// leave the field alone, numbers are clamped) and written in one fixed layout with CR LF.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/languages.h"
#include "core/settings.h"
#include "platform/unicode/utf.h"

namespace velmora::app {
namespace {

constexpr std::size_t kMaxFormatIds = 1024;
constexpr std::size_t kMaxFormatIdLength = 32;
constexpr std::uint64_t kAccumulationCeiling = 0x0CCCCCCCCCCCCCC2ull;

bool IsSettingsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSettingsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSettingsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Well-formed UTF-8 survives the codec's round trip unchanged; anything else comes back with
// U+FFFD in place of the bad bytes.
bool IsWellFormedUtf8(std::string_view text) { return platform::WideToUtf8(platform::Utf8ToWide(text)) == text; }

// No folder name holds a control character; a value with one (a CR left inside by a bare-CR line
// end, a NUL) is damage, and keeping it would not survive the next save.
bool HasControlCharacter(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::wstring TextValue(std::string_view value) {
    return IsWellFormedUtf8(value) && !HasControlCharacter(value) ? platform::Utf8ToWide(value) : std::wstring();
}

std::wstring LanguageValue(std::string_view value) {
    if (!IsWellFormedUtf8(value)) return {};
    const std::wstring code = platform::Utf8ToWide(value);
    // Brazilian Portuguese users get the Portuguese pack rather than the system's language.
    if (EqualsIgnoringAsciiCase(code, L"pt-BR")) return L"pt-PT";
    const LanguageInfo* language = FindLanguage(code);
    return language != nullptr ? language->code : std::wstring();
}

void ApplyTheme(std::string_view value, std::uint8_t& theme) {
    const std::string word = AsciiLower(value);
    if (word == "system") theme = 0;
    if (word == "light") theme = 1;
    if (word == "dark") theme = 2;
}

void ApplyChunk(std::string_view value, std::int32_t& chunk) {
    std::int32_t parsed = chunk;
    ParseSettingsInt(value, parsed, 1, 8);
    chunk = (parsed == 1 || parsed == 2 || parsed == 4 || parsed == 8) ? parsed : 4;
}

void ApplyRatio(std::string_view value, float& ratio) {
    std::int32_t thousandths = 740;
    ParseSettingsInt(value, thousandths, 300, 900);
    ratio = static_cast<float>(thousandths) / 1000.0f;
}

void ApplyKey(SettingsData& s, const std::string& section, const std::string& key, std::string_view value) {
    if (section == "general") {
        if (key == "language") s.language = LanguageValue(value);
        else if (key == "theme") ApplyTheme(value, s.theme);
        else if (key == "expertmode") ParseSettingsBool(value, s.expertMode);
        else if (key == "loglevel") ParseSettingsInt(value, s.logLevel, 0, 3);
    } else if (section == "recovery") {
        if (key == "recoverdir") s.recoverDir = TextValue(value);
        else if (key == "readretries") ParseSettingsInt(value, s.readRetries, 0, 5);
        else if (key == "readchunkmib") ApplyChunk(value, s.readChunkMiB);
    } else if (section == "files") {
        if (key == "deepscanformats") s.deepScanFormats = ParseFormatList(value);
        else if (key == "freespaceonly") ParseSettingsBool(value, s.freeSpaceOnly);
        else if (key == "keepcorrupt") ParseSettingsBool(value, s.keepCorrupt);
        else if (key == "bruteforce") ParseSettingsBool(value, s.bruteForce);
        else if (key == "previewratio") ApplyRatio(value, s.previewRatio);
        else if (key == "previewcollapsed") ParseSettingsBool(value, s.previewCollapsed);
    } else if (section == "window") {
        if (key == "x") ParseSettingsInt(value, s.windowX, -32767, 32767);
        else if (key == "y") ParseSettingsInt(value, s.windowY, -32767, 32767);
        else if (key == "width") ParseSettingsInt(value, s.windowWidth, 0, 32767);
        else if (key == "height") ParseSettingsInt(value, s.windowHeight, 0, 32767);
        else if (key == "maximized") ParseSettingsBool(value, s.windowMaximized);
    }
}

// A line break inside a value would end its line and let the rest read as keys of their own; no
// folder or code the program stores holds one, so such a value is written as empty.
std::string LineValue(const std::wstring& value) {
    std::string utf8 = platform::WideToUtf8(value);
    if (HasControlCharacter(utf8)) return {};
    return utf8;
}

const char* Word(bool value) { return value ? "true" : "false"; }

const char* ThemeWord(std::uint8_t theme) {
    if (theme == 1) return "light";
    if (theme == 2) return "dark";
    return "system";
}

// Thousandths of the ratio, clamped to 0.3..0.9. A ratio that is not a number cannot be
// clamped, so it is written as the default.
std::int32_t RatioThousandths(float ratio) {
    if (std::isnan(ratio)) return 740;
    const float clamped = std::clamp(ratio, 0.3f, 0.9f);
    return static_cast<std::int32_t>(clamped * 1000.0f + 0.5f);
}

}  // namespace

void ParseSettingsBool(std::string_view value, bool& field) {
    const std::string word = AsciiLower(value);
    if (word == "true" || word == "1" || word == "yes" || word == "on") field = true;
    if (word == "false" || word == "0" || word == "no" || word == "off") field = false;
}

void ParseSettingsInt(std::string_view value, std::int32_t& field, std::int32_t lowest, std::int32_t highest) {
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty()) return;
    std::uint64_t magnitude = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return;
        // Past the ceiling more digits cannot bring the value back into any 32-bit range.
        if (magnitude < kAccumulationCeiling) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const auto number = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    field = static_cast<std::int32_t>(std::clamp<std::int64_t>(number, lowest, highest));
}

bool IsValidFormatId(std::string_view id) {
    if (id.empty() || id.size() > kMaxFormatIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

std::vector<std::string> ParseFormatList(std::string_view value) {
    std::vector<std::string> ids;
    while (ids.size() < kMaxFormatIds) {
        const std::size_t comma = value.find(',');
        const std::string id = AsciiLower(Trim(value.substr(0, comma)));
        if (IsValidFormatId(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return ids;
}

SettingsData ParseSettings(std::string_view utf8) {
    SettingsData settings;
    if (utf8.size() > 2 && utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    std::string section;
    while (!utf8.empty()) {
        const std::size_t end = utf8.find('\n');
        const std::string_view line = Trim(utf8.substr(0, end));
        utf8 = end == std::string_view::npos ? std::string_view() : utf8.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // A broken section line ends the previous section too: its keys must not land there.
            section = line.back() == ']' && line.size() >= 2 ? AsciiLower(Trim(line.substr(1, line.size() - 2)))
                                                             : std::string();
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key = AsciiLower(Trim(line.substr(0, equals)));
        if (key.empty() || section.empty()) continue;
        ApplyKey(settings, section, key, Trim(line.substr(equals + 1)));
    }
    return settings;
}

std::string SerialiseSettings(const SettingsData& s) {
    std::string formats;
    for (const std::string& id : s.deepScanFormats) {
        if (!IsValidFormatId(id)) continue;
        if (!formats.empty()) formats += ',';
        formats += id;
    }
    std::string text;
    auto line = [&text](std::string_view content) {
        text += content;
        text += "\r\n";
    };
    auto entry = [&line](std::string_view key, const std::string& value) { line(std::string(key) + "=" + value); };
    using std::to_string;
    line("; Velmora settings (UTF-8). Unknown or invalid values fall back to their defaults.");
    line("[general]");
    entry("language", LineValue(s.language));
    entry("theme", ThemeWord(s.theme));
    entry("expertMode", Word(s.expertMode));
    entry("logLevel", to_string(s.logLevel));
    line("");
    line("[recovery]");
    entry("recoverDir", LineValue(s.recoverDir));
    entry("readRetries", to_string(s.readRetries));
    entry("readChunkMiB", to_string(s.readChunkMiB));
    line("");
    line("[files]");
    entry("deepScanFormats", formats);
    entry("freeSpaceOnly", Word(s.freeSpaceOnly));
    entry("keepCorrupt", Word(s.keepCorrupt));
    entry("bruteForce", Word(s.bruteForce));
    entry("previewRatio", to_string(RatioThousandths(s.previewRatio)));
    entry("previewCollapsed", Word(s.previewCollapsed));
    line("");
    line("[window]");
    entry("x", to_string(s.windowX));
    entry("y", to_string(s.windowY));
    entry("width", to_string(s.windowWidth));
    entry("height", to_string(s.windowHeight));
    entry("maximized", Word(s.windowMaximized));
    return text;
}

}  // namespace velmora::app
