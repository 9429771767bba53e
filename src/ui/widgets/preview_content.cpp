/*
 * Decides from a file's name and first bytes whether to preview it as image, text or hex, and
 * decodes the bytes for the text view. Both paths test byte order marks first, then the pattern of
 * zero bytes that marks UTF-16, then UTF-8. Since the bytes may be just the start of a file, a
 * character cut at the end must not count as damage. Nothing is kept between calls.
 */
#include "ui/widgets/preview_content.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.h"
#include "platform/codepage.h"
#include "platform/utf8_check.h"

namespace velmora::ui {

namespace {

constexpr std::array<std::wstring_view, 17> kImageExtensions{
    L".jpg", L".jpeg", L".jpe", L".jfif", L".png", L".gif", L".bmp", L".dib", L".tif",
    L".tiff", L".ico", L".heic", L".heif", L".webp", L".jxr", L".wdp", L".dds"};

constexpr std::array<std::wstring_view, 37> kTextExtensions{
    L".txt", L".log", L".csv", L".tsv", L".ini", L".cfg", L".conf", L".xml", L".json", L".md",
    L".html", L".htm", L".css", L".js", L".ts", L".c", L".h", L".cpp", L".hpp", L".cs",
    L".py", L".java", L".sh", L".bat", L".cmd", L".ps1", L".reg", L".sql", L".yml", L".yaml",
    L".srt", L".vtt", L".inf", L".nfo", L".rtf", L".tex", L".svg"};

template <std::size_t N>
bool Listed(const std::array<std::wstring_view, N>& list, const std::wstring& extension) {
    return std::find(list.begin(), list.end(), extension) != list.end();
}

bool StartsWith(const std::uint8_t* b, std::size_t n, std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
    if (n < at + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), b + at);
}

bool HasImageSignature(const std::uint8_t* b, std::size_t n) {
    return StartsWith(b, n, {0xFF, 0xD8, 0xFF}) || StartsWith(b, n, {0x89, 'P', 'N', 'G'}) ||
           StartsWith(b, n, {'G', 'I', 'F', '8'}) || StartsWith(b, n, {'B', 'M'}) ||
           StartsWith(b, n, {'I', 'I', 0x2A, 0x00}) || StartsWith(b, n, {'M', 'M', 0x00, 0x2A}) ||
           StartsWith(b, n, {0x00, 0x00, 0x01, 0x00}) ||
           (StartsWith(b, n, {'R', 'I', 'F', 'F'}) && StartsWith(b, n, {'W', 'E', 'B', 'P'}, 8));
}

// Tab, line feed, form feed and carriage return are normal in text and not counted. Zero is left
// out because GuessPreviewMode rejects it outright.
bool IsControlByte(std::uint8_t c) {
    return (c >= 1 && c <= 8) || c == 11 || (c >= 14 && c <= 31) || c == 127;
}

// UTF-16 code units of `bytes` in the given order, as little-endian bytes for the codec, without
// a high surrogate that the end cuts from its partner.
std::wstring DecodeUtf16(const std::uint8_t* bytes, std::size_t units, bool bigEndian) {
    std::vector<std::uint8_t> le(units * 2);
    for (std::size_t i = 0; i < units; ++i) {
        le[2 * i] = bytes[2 * i + (bigEndian ? 1 : 0)];
        le[2 * i + 1] = bytes[2 * i + (bigEndian ? 0 : 1)];
    }
    if (units > 0) {
        const unsigned last = le[2 * units - 2] | (static_cast<unsigned>(le[2 * units - 1]) << 8);
        if (last >= 0xD800 && last <= 0xDBFF) --units;
    }
    return core::Utf16LeToWide(le.data(), units, false);
}

// Runs on the text of every encoding. Zero characters are replaced as well, so they cannot end the
// text early where it is shown.
void CleanControls(std::wstring& text) {
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    for (wchar_t& ch : text) {
        if ((ch < 0x20 && ch != L'\t' && ch != L'\n' && ch != L'\r') || ch == 0x7F) ch = 0xFFFD;
    }
}

}  // namespace

// Looks only behind the last slash, so a dot in a folder name does not count. "Photo.JPG" gives
// ".jpg"; ".profile" gives nothing, as its only dot comes first.
std::wstring PreviewExtension(std::wstring_view name) {
    const std::size_t slash = name.find_last_of(L"\\/");
    const std::wstring_view file = slash == std::wstring_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = file.rfind(L'.');
    if (dot == std::wstring_view::npos || dot == 0) return {};
    return core::ToLowerInvariant(file.substr(dot));
}

// Steps back over up to three continuation bytes to the lead byte and compares how many it needs.
// For 41 E2 82 the lead E2 needs two and has one, so the length becomes 1. Other malformed tails
// stay, for the validity check to find.
std::size_t DropIncompleteUtf8Tail(const std::uint8_t* bytes, std::size_t length) {
    std::size_t continuation = 0;
    std::size_t i = length;
    while (i > 0 && continuation < 3 && (bytes[i - 1] & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (continuation == 3 || i == 0) return length;
    const std::uint8_t lead = bytes[i - 1];
    std::size_t needed = 0;
    if ((lead & 0xE0) == 0xC0) {
        needed = 1;
    } else if ((lead & 0xF0) == 0xE0) {
        needed = 2;
    } else if ((lead & 0xF8) == 0xF0) {
        needed = 3;
    }
    return needed > continuation ? i - 1 : length;
}

// Mostly Latin text in UTF-16 has a zero in one byte of nearly each pair. One side must be zero in
// at least 40% of the pairs and the other in under 10%: with 10 pairs, four or more against none.
// Text with few such characters gives None.
Utf16Order DetectUtf16(const std::uint8_t* bytes, std::size_t count) {
    if (count < 4) return Utf16Order::None;
    const std::size_t pairs = count / 2;
    std::size_t zeroEven = 0;
    std::size_t zeroOdd = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        zeroEven += bytes[2 * i] == 0 ? 1 : 0;
        zeroOdd += bytes[2 * i + 1] == 0 ? 1 : 0;
    }
    if (zeroOdd * 10 >= pairs * 4 && zeroEven * 10 < pairs) return Utf16Order::LittleEndian;
    if (zeroEven * 10 >= pairs * 4 && zeroOdd * 10 < pairs) return Utf16Order::BigEndian;
    return Utf16Order::None;
}

PreviewMode GuessPreviewMode(std::wstring_view name, const std::uint8_t* b, std::size_t n) {
    const std::wstring extension = PreviewExtension(name);
    // A listed extension decides before any content is read, even if the bytes say otherwise.
    if (Listed(kImageExtensions, extension)) return PreviewMode::Image;
    if (Listed(kTextExtensions, extension)) return PreviewMode::Text;
    if (b == nullptr || n == 0) return PreviewMode::Hex;
    if (HasImageSignature(b, n)) return PreviewMode::Image;
    if (StartsWith(b, n, {0xEF, 0xBB, 0xBF}) || StartsWith(b, n, {0xFF, 0xFE}) || StartsWith(b, n, {0xFE, 0xFF})) {
        return PreviewMode::Text;
    }
    // Must come before the UTF-8 scan, where the zero bytes of UTF-16 text would lead to Hex.
    if (DetectUtf16(b, n) != Utf16Order::None) return PreviewMode::Text;
    const std::size_t length = DropIncompleteUtf8Tail(b, n);
    // All there is was the start of one cut character, such as a single C3.
    if (length == 0) return PreviewMode::Text;
    if (!platform::IsWellFormedUtf8(b, length)) return PreviewMode::Hex;
    std::size_t controls = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (b[i] == 0) return PreviewMode::Hex;
        controls += IsControlByte(b[i]) ? 1 : 0;
    }
    // Allows one control byte in 50: with 100 bytes, two still pass as text and a third gives Hex.
    return length >= 50 * controls ? PreviewMode::Text : PreviewMode::Hex;
}

// 65001 is UTF-8. The code page is used only for bytes that already failed as UTF-8, so a
// single-byte page replaces it.
std::uint32_t PreviewCodePageFor(std::uint32_t system) { return (system == 0 || system == 65001) ? 1252 : system; }

std::uint32_t PreviewAnsiCodePage() { return PreviewCodePageFor(platform::AnsiCodePage()); }

PreviewText DecodePreviewText(const std::uint8_t* b, std::size_t n, std::uint64_t fileSize) {
    PreviewText out;
    // Comes before the comparison below, so missing bytes of a non-empty file count as truncated.
    if (b == nullptr) n = 0;
    out.truncated = n < fileSize;
    if (StartsWith(b, n, {0xEF, 0xBB, 0xBF})) {
        out.kind = TextEncodingKind::Utf8Bom;
        // Only a truncated read may lose its tail; at the real end of the file an incomplete
        // character is part of the content.
        const std::size_t length = out.truncated ? DropIncompleteUtf8Tail(b + 3, n - 3) : n - 3;
        out.text = core::Utf8BytesToWide(b + 3, length, false);
    } else if (StartsWith(b, n, {0xFF, 0xFE}) || StartsWith(b, n, {0xFE, 0xFF})) {
        const bool big = b[0] == 0xFE;
        out.kind = big ? TextEncodingKind::Utf16Be : TextEncodingKind::Utf16Le;
        // The mark takes two bytes, and the division drops an odd last byte.
        out.text = DecodeUtf16(b + 2, (n - 2) / 2, big);
    } else if (const Utf16Order order = n > 3 ? DetectUtf16(b, n) : Utf16Order::None; order != Utf16Order::None) {
        const bool big = order == Utf16Order::BigEndian;
        out.kind = big ? TextEncodingKind::Utf16Be : TextEncodingKind::Utf16Le;
        out.text = DecodeUtf16(b, n / 2, big);
    } else {
        const std::size_t length = out.truncated ? DropIncompleteUtf8Tail(b, n) : n;
        if (platform::IsWellFormedUtf8(b, length)) {
            out.kind = TextEncodingKind::Utf8;
            out.text = core::Utf8BytesToWide(b, length, false);
        } else {
            out.kind = TextEncodingKind::CodePage;
            out.codePage = PreviewAnsiCodePage();
            // Decodes all n bytes, since a tail that looked like cut UTF-8 may be ordinary
            // characters in this code page.
            out.text = core::CodePageToWide(b, n, out.codePage);
        }
    }
    CleanControls(out.text);
    return out;
}

}  // namespace velmora::ui
