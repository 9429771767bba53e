/*
 * Turns the raw header block of a mail message into fields, and those fields into a title.
 * ParseMailHeaders walks the lines once and fills a MailHeaders with values that are still
 * encoded. MailTitle then decodes the subject through DecodeHeaderValue, which hands each encoded
 * word to DecodeEncodedWord and from there to the charset functions; when no subject is left it
 * falls back on ParseMailDate. Nothing is kept between calls, so the one order that matters is to
 * parse the block before asking for its title.
 */
#include "engine/formats/mail/mail_text.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "engine/formats/dated_names.h"
#include "engine/formats/metadata_text.h"
#include "platform/codepage.h"
#include "platform/utf8_check.h"

namespace velmora::engine::formats::mail {
namespace {

constexpr std::size_t kMaxLines = 2000;
constexpr std::size_t kMaxNameLength = 76;
constexpr std::size_t kKeptValueLimit = 4095;  // a kept value grows while it is at most this long
constexpr std::size_t kDecodedUnits = 4096;
// A word whose closing "?=" lies beyond this many bytes is left as plain text, which also bounds
// the search started at each '='.
constexpr std::size_t kEncodedWordWindow = 1024;
constexpr std::size_t kCodePageBytes = 4096;

// Folds ASCII letters only and ignores the locale, so bytes of UTF-8 or other charsets pass
// unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimLeadingBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}
std::string_view TrimWhite(std::string_view s) {
    while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
    return s;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Characters outside the alphabet, the '=' padding among them, are skipped, and fewer than 8 bits
// left at the end are dropped. "TWE=" gives the values 19, 22 and 4, so 18 bits: the two bytes
// "Ma" and 2 bits unused.
std::string DecodeBase64(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = Base64Value(c);
        if (v < 0) continue;
        // At most 12 bits are pending after this step; older ones may run off the top, as the mask
        // below takes just the oldest eight of the pending ones.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::string DecodeQuoted(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // In the Q encoding an underscore stands for a space, whatever the charset.
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            // "=E9" gives 14 * 16 + 9 = 233. The bytes stay undecoded here, since one character
            // may span several of them.
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            // An '=' without two hex digits after it also lands here and is kept as it stands.
            out.push_back(c);
        }
    }
    return out;
}

std::wstring BytesToWide(std::string_view bytes) {
    return Latin1ToWide(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Plain header text: UTF-8 when it is well-formed, else one unit per byte.
std::wstring PlainText(std::string_view bytes) {
    const bool utf8 = platform::IsWellFormedUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return utf8 ? platform::Utf8ToWide(bytes) : BytesToWide(bytes);
}

// Reads 1 to `most` decimal digits at `at`; false when there is none.
bool ReadNumber(std::string_view s, std::size_t& at, std::size_t most, std::uint32_t& value) {
    const std::size_t begin = at;
    // Digits past `most` stay unread: with a limit of 2, "123" gives 12 and `at` rests on the 3.
    // Callers ask for at most 4 digits, so the value cannot overflow.
    value = 0;
    while (at < s.size() && at - begin < most && IsDigit(s[at])) value = value * 10 + static_cast<std::uint32_t>(s[at++] - '0');
    return at > begin;
}

// The result tells whether there was any blank, which lets ParseMailDate insist on one between
// fields.
bool SkipBlanks(std::string_view s, std::size_t& at) {
    const std::size_t begin = at;
    while (at < s.size() && IsBlank(s[at])) ++at;
    return at > begin;
}

// The position plus one is the month number, so the order must stay.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
    return text.size() >= lowerPrefix.size() && EqualsNoCase(text.substr(0, lowerPrefix.size()), lowerPrefix);
}

bool ParseMailHeaders(const std::uint8_t* data, std::uint64_t length, std::uint64_t start, MailHeaders& headers) {
    if (data == nullptr || start > length) return false;
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    // Filled locally and moved to the caller's object at the empty line, so `headers` is untouched
    // whenever false is returned.
    MailHeaders h;
    bool core[5] = {};  // From, Date, Subject, To, Message-ID
    bool seenSubject = false, seenDate = false, seenType = false;
    // The field in `h` that continuation lines extend, or null while the current header's value is
    // not kept.
    std::string* kept = nullptr;
    std::size_t pos = start;
    for (std::size_t lines = 0;; ++lines) {
        // Continuation lines count too, and the closing empty line must be among these lines.
        if (lines >= kMaxLines) return false;
        std::size_t end = pos;
        std::size_t lineEnd = 0;
        for (;;) {
            // Data that ends before the empty line fails, even if each line so far was good.
            if (end >= text.size()) return false;
            const auto c = static_cast<std::uint8_t>(text[end]);
            if (c == '\n') {
                lineEnd = end;
                break;
            }
            if (c == '\r') {
                if (end + 1 >= text.size() || text[end + 1] != '\n') return false;
                // `lineEnd` stays on the CR to keep it out of the line, while `end` moves to the
                // LF so the next line starts after it. For "A: b" with CRLF at offset 0 they are 4
                // and 5, and `pos` becomes 6.
                lineEnd = end;
                ++end;
                break;
            }
            // Bytes from 0x80 up are let through, since headers may hold raw 8-bit text; PlainText
            // settles its encoding later.
            if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
            ++end;
        }
        const std::string_view line = text.substr(pos, lineEnd - pos);
        pos = end + 1;
        if (line.empty()) {
            if (h.headerCount == 0) return false;
            h.bodyOffset = pos;
            h.coreCount = static_cast<std::int32_t>(std::count(std::begin(core), std::end(core), true));
            headers = std::move(h);
            return true;
        }
        // A line of blanks alone is a continuation, not the end of the block, and adds one space
        // to a kept value.
        if (IsBlank(line.front())) {
            if (h.headerCount == 0) return false;
            // The size is tested before the append, so a value can pass the limit by one line;
            // later lines are then dropped.
            if (kept != nullptr && kept->size() <= kKeptValueLimit) {
                kept->push_back(' ');
                kept->append(TrimWhite(line));
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > kMaxNameLength) return false;
        const std::string_view name = line.substr(0, colon);
        for (const char c : name) {
            // A space fails as well, so "Subject : x" is no header line.
            if (static_cast<std::uint8_t>(c) < 0x21 || static_cast<std::uint8_t>(c) > 0x7E) return false;
        }
        const std::string_view value = TrimWhite(TrimLeadingBlanks(line.substr(colon + 1)));
        ++h.headerCount;
        // Reset for every header, or the folded lines of an ignored or repeated one would be glued
        // to the value kept before it.
        kept = nullptr;
        if (EqualsNoCase(name, "From")) {
            h.hasFrom = core[0] = true;
        } else if (EqualsNoCase(name, "Date")) {
            h.hasDate = core[1] = true;
            // A flag is used instead of testing for empty text, so a first Date that is empty
            // still wins over later ones.
            if (!seenDate) {
                seenDate = true;
                h.dateText.assign(value);
                kept = &h.dateText;
            }
        } else if (EqualsNoCase(name, "Subject")) {
            core[2] = true;
            if (!seenSubject) {
                seenSubject = true;
                h.subject.assign(value);
                kept = &h.subject;
            }
        } else if (EqualsNoCase(name, "To")) {
            core[3] = true;
        } else if (EqualsNoCase(name, "Message-ID")) {
            h.hasMessageId = core[4] = true;
        } else if (EqualsNoCase(name, "X-Mozilla-Status")) {
            // Left out of `core`, so it does not raise coreCount; the mbox module accepts it where
            // no core header is found.
            h.mozillaStatus = true;
        } else if (EqualsNoCase(name, "Content-Type")) {
            if (!seenType) {
                seenType = true;
                h.contentType.assign(value);
                kept = &h.contentType;
            }
        }
    }
}

std::uint32_t CharsetToCodePage(std::string_view name) {
    std::string n(name);
    for (char& c : n) c = LowerAscii(c);
    struct Named {
        std::string_view name;
        std::uint32_t codePage;
    };
    // Plain ASCII shares 28591 with Latin-1, so stray bytes above 0x7F under that label still give
    // one unit each.
    static constexpr Named kNamed[] = {
        {"utf-8", 65001},     {"utf8", 65001},        {"us-ascii", 28591}, {"iso-8859-1", 28591},
        {"latin1", 28591},    {"gb2312", 936},        {"gbk", 936},        {"x-gbk", 936},
        {"gb18030", 54936},   {"big5", 950},          {"big5-hkscs", 950}, {"shift_jis", 932},
        {"shift-jis", 932},   {"sjis", 932},          {"windows-31j", 932}, {"euc-jp", 20932},
        {"iso-2022-jp", 50220}, {"euc-kr", 949},      {"ks_c_5601-1987", 949}, {"koi8-r", 20866},
        {"koi8-u", 21866},
    };
    for (const Named& k : kNamed) {
        if (n == k.name) return k.codePage;
    }
    constexpr std::string_view kIso = "iso-8859-";
    if (n.size() > kIso.size() && n.size() <= kIso.size() + 2 && n.compare(0, kIso.size(), kIso) == 0) {
        std::uint32_t number = 0;
        for (std::size_t i = kIso.size(); i < n.size(); ++i) {
            if (!IsDigit(n[i])) return 0;
            number = number * 10 + static_cast<std::uint32_t>(n[i] - '0');
        }
        // "iso-8859-15" gives 28590 + 15 = 28605; part numbers 0 and 17 upward are unknown.
        return number >= 1 && number <= 16 ? 28590 + number : 0;
    }
    constexpr std::string_view kWindows = "windows-125";
    if (n.size() == kWindows.size() + 1 && n.compare(0, kWindows.size(), kWindows) == 0 && n.back() >= '0' &&
        n.back() <= '8') {
        // "windows-1252" ends in '2' and gives 1250 + 2 = 1252.
        return 1250 + static_cast<std::uint32_t>(n.back() - '0');
    }
    return 0;
}

std::wstring DecodeCharsetBytes(std::string_view bytes, std::uint32_t codePage) {
    if (codePage == 65001) return platform::Utf8ToWide(bytes);
    // 0 would mean the machine's own code page: never guess that for mail.
    if (codePage == 28591 || codePage == 0) return BytesToWide(bytes);
    const std::string_view head = bytes.substr(0, std::min(bytes.size(), kCodePageBytes));
    std::wstring out;
    if (!head.empty() &&
        platform::DecodeCodePage(codePage, reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), out)) {
        return out;
    }
    // The fallback takes all the bytes, not just the head offered to the decoder.
    return BytesToWide(bytes);
}

std::uint64_t DecodeEncodedWord(std::string_view text, std::wstring& out) {
    text = text.substr(0, std::min(text.size(), kEncodedWordWindow));
    if (text.size() < 8 || text[0] != '=' || text[1] != '?') return 0;
    const std::size_t charsetEnd = text.find('?', 2);
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() || text[charsetEnd + 2] != '?') return 0;
    const char encoding = LowerAscii(text[charsetEnd + 1]);
    if (encoding != 'b' && encoding != 'q') return 0;
    const std::size_t payloadStart = charsetEnd + 3;
    // The search starts behind the '?' that follows the encoding letter. In "=?x?q?=41?=" that '?'
    // and the '=' of "=41" would otherwise pass for the end.
    const std::size_t payloadEnd = text.find("?=", payloadStart);
    if (payloadEnd == std::string_view::npos) return 0;
    std::string_view charset = text.substr(2, charsetEnd - 2);
    charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
    const std::string_view payload = text.substr(payloadStart, payloadEnd - payloadStart);
    const std::string bytes = encoding == 'b' ? DecodeBase64(payload) : DecodeQuoted(payload);
    const std::uint32_t codePage = CharsetToCodePage(charset);
    // An unknown charset is treated like unencoded header text. `out` is first touched here, so a
    // return of 0 leaves it as it was.
    out += codePage != 0 ? DecodeCharsetBytes(bytes, codePage) : PlainText(bytes);
    return payloadEnd + 2;
}

std::wstring DecodeHeaderValue(std::string_view raw) {
    std::wstring out;
    std::string plain;
    bool afterWord = false;
    const auto flush = [&] {
        if (plain.empty()) return;
        const bool blankOnly = std::all_of(plain.begin(), plain.end(), IsBlank);
        // Blanks right after a word are dropped when this runs because another word follows; any
        // other text between the two is kept with its blanks.
        if (!(afterWord && blankOnly)) {
            out += PlainText(plain);
            afterWord = false;
        }
        plain.clear();
    };
    // Only decoded text counts toward the limit: plain bytes are gathered to the next encoded
    // word or the end, since a run cut at a byte count may split a UTF-8 sequence and then fall
    // back to byte-for-byte text as a whole. A raw value is bounded by its header block.
    std::size_t at = 0;
    while (at < raw.size() && out.size() < kDecodedUnits) {
        if (raw[at] == '=') {
            // Decoded aside, because the plain text gathered before the word must reach `out`
            // first, and whether there is a word is known only after the call.
            std::wstring word;
            const std::uint64_t used = DecodeEncodedWord(raw.substr(at), word);
            if (used != 0) {
                flush();
                out += word;
                afterWord = true;
                at += used;
                continue;
            }
        }
        plain.push_back(raw[at++]);
    }
    afterWord = false;  // what is left is flushed as it stands
    flush();
    // The loop tests the size between steps, so the last word or plain run may have gone past the
    // limit.
    if (out.size() > kDecodedUnits) out.resize(kDecodedUnits);
    return out;
}

bool ParseMailDate(std::string_view text, std::int64_t& seconds) {
    text = TrimWhite(text);
    // A weekday is recognised by a comma among the first five characters, as in "Tue,"; its name
    // is not checked.
    const std::size_t comma = text.substr(0, 5).find(',');
    if (comma != std::string_view::npos) text = TrimLeadingBlanks(text.substr(comma + 1));
    std::size_t at = 0;
    std::uint32_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!ReadNumber(text, at, 2, day) || !SkipBlanks(text, at)) return false;
    if (text.size() - at < 3) return false;
    std::uint32_t month = 0;
    for (std::size_t m = 0; m < kMonths.size(); ++m) {
        if (EqualsNoCase(text.substr(at, 3), kMonths[m])) month = static_cast<std::uint32_t>(m + 1);
    }
    if (month == 0) return false;
    at += 3;
    // The blank required after each field rejects "June" as a month and a year of five digits.
    if (!SkipBlanks(text, at) || !ReadNumber(text, at, 4, year) || !SkipBlanks(text, at)) return false;
    if (!ReadNumber(text, at, 2, hour) || at >= text.size() || text[at] != ':') return false;
    ++at;
    if (!ReadNumber(text, at, 2, minute)) return false;
    // Seconds are optional and stay 0 when absent. Whatever follows the time is not read.
    if (at < text.size() && text[at] == ':') {
        ++at;
        if (!ReadNumber(text, at, 2, second)) return false;
    }
    // Two-digit years pivot at 50: 08 becomes 2008 and 99 becomes 1999. A year such as 108 is left
    // alone and fails the range test below.
    if (year < 100) year += year < 50 ? 2000 : 1900;
    // Second 60 is let through for leap seconds.
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970 || year > 2200) return false;
    seconds = CivilToUnixSeconds(year, month, day, hour, minute, second);
    return true;
}

std::wstring MailTitle(const MailHeaders& headers) {
    std::wstring s = NormalizeMediaTitle(DecodeHeaderValue(headers.subject));
    for (int i = 0; i < 4; ++i) {
        // Four units are enough to recognise the longest prefix, "fwd:". Only this copy is
        // lowered, so the title keeps its case.
        const std::wstring head = core::ToLowerInvariant(std::wstring_view(s).substr(0, 4));
        std::size_t drop = 0;
        if (head.starts_with(L"re:") || head.starts_with(L"fw:")) {
            drop = 3;
        } else if (head.starts_with(L"fwd:")) {
            drop = 4;
        } else {
            break;
        }
        s = NormalizeMediaTitle(std::wstring_view(s).substr(drop));
    }
    // A subject that is nothing but prefixes can end up empty here and is then treated like a
    // missing one.
    if (!s.empty()) return s;
    std::int64_t seconds = 0;
    if (ParseMailDate(headers.dateText, seconds)) return DatedName(L"MAIL_", seconds);
    return {};
}

}  // namespace velmora::engine::formats::mail
