/*
 * Two kinds of function work in turn here: decoders turn stored bytes or marked-up text into
 * UTF-16 units, and normalizers turn such units into one short display line. FindXmlElementText
 * cuts out an element's content and hands it to DecodeXmlText, which copies the plain runs through
 * AppendRun and sends each reference through DecodeEntity and AppendCodePoint. JoinWithDash builds
 * on NormalizeMediaTitle. Each function builds its own string and no state is kept between calls,
 * so the order of calls matters only to the caller. A wchar_t is treated as one UTF-16 unit
 * throughout.
 */
#include "engine/formats/metadata_text.h"

#include <array>

#include "core/text.h"

namespace velmora::engine::formats {
namespace {

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Cutting by unit count can fall between the halves of a surrogate pair. Only the high half can be
// left alone by that, so testing the last unit is enough.
void DropTrailingHighSurrogate(std::wstring& text) {
    if (!text.empty() && IsHighSurrogate(static_cast<std::uint32_t>(text.back()))) text.pop_back();
}

// NUL counts as a blank here, so it separates words instead of ending the title.
bool IsTitleBlank(std::uint32_t unit) {
    return unit <= 0x20 || (unit >= 0x7F && unit <= 0xA0) || unit == 0x3000 || unit == 0xFEFF || unit == 0xFFFD;
}

// Zero is left out because NormalizeMediaTitle stops at it before asking. U+0080 to U+009F are
// kept as text, unlike in IsTitleBlank.
bool IsMediaBlank(std::uint32_t unit) {
    return (unit >= 0x01 && unit <= 0x20) || unit == 0x7F || unit == 0xA0 || unit == 0xFEFF;
}

struct NamedEntity {
    std::string_view name;
    std::uint32_t codePoint;
};
constexpr std::array<NamedEntity, 16> kEntities{{
    {"amp", 0x26},     {"lt", 0x3C},      {"gt", 0x3E},      {"quot", 0x22},
    {"apos", 0x27},    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"hellip", 0x2026}, {"rsquo", 0x2019},
    {"lsquo", 0x2018}, {"rdquo", 0x201D}, {"ldquo", 0x201C}, {"middot", 0xB7},
}};

int DigitValue(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // The base test refuses hex letters in a decimal reference: 'a' gives 10, which is not below
    // 10.
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// "#65", "#x41", "amp" (the text between '&' and ';'); false when it names nothing.
bool DecodeEntity(std::string_view name, std::uint32_t& codePoint) {
    if (!name.empty() && name[0] == '#') {
        unsigned base = 10;
        std::size_t i = 1;
        if (name.size() > 1 && (name[1] == 'x' || name[1] == 'X')) {
            base = 16;
            i = 2;
        }
        if (i >= name.size()) return false;
        std::uint32_t value = 0;
        for (; i < name.size(); ++i) {
            const int digit = DigitValue(name[i], base);
            if (digit < 0) return false;
            value = value * base + static_cast<std::uint32_t>(digit);
            // Testing after each digit also prevents overflow: the value going into the next round
            // is at most 0x10FFFF, and 0x10FFFF * 16 + 15 fits in 32 bits. Zero and surrogates
            // pass here and become U+FFFD in AppendCodePoint.
            if (value >= 0x110000) return false;
        }
        codePoint = value;
        return true;
    }
    for (const NamedEntity& entity : kEntities) {
        if (entity.name == name) {
            codePoint = entity.codePoint;
            return true;
        }
    }
    return false;
}

void AppendRun(std::wstring& out, std::string_view run, bool utf8) {
    if (run.empty()) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(run.data());
    out += utf8 ? core::Utf8BytesToWide(bytes, run.size(), false) : core::CodePageToWide(bytes, run.size(), 28591);
}

}  // namespace

std::wstring NormalizeTitle(std::wstring_view text) {
    std::wstring out;
    bool pending = false;
    for (const wchar_t c : text) {
        const auto unit = static_cast<std::uint32_t>(c);
        if (IsTitleBlank(unit)) {
            // A blank is only remembered, and only once there is output. Leading blanks thus
            // vanish, and trailing ones are never written because no later character calls for the
            // space.
            pending = !out.empty();
            continue;
        }
        // The limit is tested before the pending space is written, so 99 units, a space and one
        // more character give 101.
        if (out.size() >= kTitleUnits) break;
        if (pending) out += L' ';
        out += c;
        pending = false;
    }
    DropTrailingHighSurrogate(out);
    return out;
}

std::wstring NormalizeMediaTitle(std::wstring_view text) {
    std::wstring out;
    bool pending = false;
    for (const wchar_t c : text) {
        const auto unit = static_cast<std::uint32_t>(c);
        if (unit == 0) break;
        if (IsMediaBlank(unit)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += L' ';
        out += c;
        pending = false;
        if (out.size() >= kTitleUnits) break;
    }
    DropTrailingHighSurrogate(out);
    return out;
}

std::wstring JoinWithDash(std::wstring_view artist, std::wstring_view title) {
    // Both parts are normalized first so that one made of blanks counts as missing. The joined
    // text is normalized again to bring it back under the limit; an artist that already fills 100
    // units leaves no room for the title.
    const std::wstring a = NormalizeMediaTitle(artist);
    const std::wstring t = NormalizeMediaTitle(title);
    if (t.empty()) return {};
    if (a.empty()) return t;
    return NormalizeMediaTitle(a + L" - " + t);
}

void AppendCodePoint(std::wstring& out, std::uint32_t c) {
    if ((c >= 0x0001 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFF)) {
        out += static_cast<wchar_t>(c);
    } else if (c >= 0x10000 && c <= 0x10FFFF) {
        // Twenty bits remain, ten for each half. U+1F600 becomes 0xF600, which gives 0xD83D and
        // 0xDE00.
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (c >> 10));
        out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<wchar_t>(0xFFFD);
    }
}

std::wstring DecodeXmlText(std::string_view text, bool utf8) {
    std::wstring out;
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            ++i;
            continue;
        }
        AppendRun(out, text.substr(runStart, i - runStart), utf8);
        const std::size_t remaining = text.size() - i - 1;
        // The ';' must be among the 12 bytes after the '&', so a name has at most 11 characters
        // and a stray '&' costs only a short search.
        const std::string_view window = text.substr(i + 1, remaining < 12 ? remaining : 12);
        const std::size_t semicolon = window.find(';');
        std::uint32_t codePoint = 0;
        if (semicolon != std::string_view::npos && DecodeEntity(window.substr(0, semicolon), codePoint)) {
            AppendCodePoint(out, codePoint);
            // Steps over '&', the name and ';': for "&amp;" the semicolon is at 3 and i moves by
            // 5. Decoded output is not read again, so "&amp;lt;" yields the text "&lt;".
            i += semicolon + 2;
        } else {
            // Not a reference: the '&' stays and what follows is read as text again.
            out += L'&';
            ++i;
        }
        runStart = i;
    }
    AppendRun(out, text.substr(runStart), utf8);
    return out;
}

std::wstring FindXmlElementText(std::string_view xml, std::string_view tag) {
    const std::string open = "<" + std::string(tag);
    std::size_t from = 0;
    while (true) {
        const std::size_t hit = xml.find(open, from);
        if (hit == std::string_view::npos) return {};
        const std::size_t after = hit + open.size();
        if (after >= xml.size()) return {};
        const char next = xml[after];
        // The name must end here, or a search for "title" would also stop at "<titles>".
        if (next == '\t' || next == '\n' || next == '\r' || next == ' ' || next == '/' || next == '>') {
            const std::size_t close = xml.find('>', after);
            // An empty-element tag ends the search; later elements of the same name are not tried.
            if (close == std::string_view::npos || xml[close - 1] == '/') return {};
            const std::size_t end = xml.find('<', close + 1);
            if (end == std::string_view::npos) return {};
            return DecodeXmlText(xml.substr(close + 1, end - close - 1), true);
        }
        from = after;  // a longer tag name: look further
    }
}

std::wstring Latin1ToWide(const std::uint8_t* bytes, std::uint64_t count) {
    std::wstring out;
    if (bytes == nullptr) return out;
    for (std::uint64_t i = 0; i < count && bytes[i] != 0; ++i) out += static_cast<wchar_t>(bytes[i]);
    return out;
}

std::wstring Utf16ToWide(const std::uint8_t* bytes, std::uint64_t count, bool bigEndian) {
    std::wstring out;
    if (bytes == nullptr) return out;
    std::wstring units;
    // Writing the test as i + 1 < count drops an odd last byte and keeps a count of 0 from
    // wrapping.
    for (std::uint64_t i = 0; i + 1 < count; i += 2) {
        const std::uint32_t unit = bigEndian ? (std::uint32_t{bytes[i]} << 8 | bytes[i + 1])
                                             : (std::uint32_t{bytes[i + 1]} << 8 | bytes[i]);
        if (unit == 0) break;
        units += static_cast<wchar_t>(unit);
    }
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(units[i]);
        if (IsHighSurrogate(unit)) {
            // Only a complete pair is copied. After a lone high half just that unit is replaced,
            // and the next one is judged by itself.
            if (i + 1 < units.size() && IsLowSurrogate(static_cast<std::uint32_t>(units[i + 1]))) {
                out += units[i];
                out += units[i + 1];
                ++i;
            } else {
                out += static_cast<wchar_t>(0xFFFD);
            }
        } else if (IsLowSurrogate(unit)) {
            out += static_cast<wchar_t>(0xFFFD);
        } else {
            out += units[i];
        }
    }
    return out;
}

std::wstring Utf8ZToWide(const std::uint8_t* bytes, std::uint64_t count) {
    if (bytes == nullptr || count == 0) return {};
    return core::Utf8BytesToWide(bytes, static_cast<std::size_t>(count), true);
}

}  // namespace velmora::engine::formats
