#include "platform/posix/windows_code_pages.h"

namespace velmora::platform::posix {
namespace {

struct WindowsByte {
    std::uint32_t codePage;
    std::uint8_t byte;
    char16_t unit;
};

// Bytes where Windows' own tables differ from glibc's: mostly private-use code points for bytes
// the code page leaves undefined above 0x9F, and for Mac Roman the older Apple choices (OHM SIGN,
// INCREMENT, the Apple logo) that Windows kept. Taken from what MultiByteToWideChar returns (its
// tables follow Microsoft's published best-fit tables); undefined bytes of code pages not listed
// here decode by WindowsUndefinedByte, which may differ from Windows above 0x9F.
constexpr WindowsByte kWindowsBytes[] = {
    {857, 0xD5, 0xF8BB}, {857, 0xE7, 0xF8BC}, {857, 0xF2, 0xF8BD},
    {874, 0xDB, 0xF8C1}, {874, 0xDC, 0xF8C2}, {874, 0xDD, 0xF8C3}, {874, 0xDE, 0xF8C4},
    {874, 0xFC, 0xF8C5}, {874, 0xFD, 0xF8C6}, {874, 0xFE, 0xF8C7}, {874, 0xFF, 0xF8C8},
    {932, 0x80, 0x0080}, {932, 0xA0, 0xF8F0}, {932, 0xFD, 0xF8F1}, {932, 0xFE, 0xF8F2}, {932, 0xFF, 0xF8F3},
    {936, 0x80, 0x20AC}, {936, 0xFF, 0xF8F5},
    {949, 0x80, 0x0080}, {949, 0xFF, 0xF8F7},
    {950, 0x80, 0x0080}, {950, 0xFF, 0xF8F8},
    {1253, 0xAA, 0xF8F9}, {1253, 0xD2, 0xF8FA}, {1253, 0xFF, 0xF8FB},
    {1255, 0xCA, 0x05BA}, {1255, 0xD9, 0xF88D}, {1255, 0xDA, 0xF88E}, {1255, 0xDB, 0xF88F},
    {1255, 0xDC, 0xF890}, {1255, 0xDD, 0xF891}, {1255, 0xDE, 0xF892}, {1255, 0xDF, 0xF893},
    {1255, 0xFB, 0xF894}, {1255, 0xFC, 0xF895}, {1255, 0xFF, 0xF896},
    {1257, 0xA1, 0xF8FC}, {1257, 0xA5, 0xF8FD},
    {10000, 0xBD, 0x2126}, {10000, 0xC6, 0x2206}, {10000, 0xF0, 0xF8FF},
};

struct DoubleByteCodePage {
    std::uint32_t codePage;
    DoubleByteLayout layout;
};

// Lead-byte ranges as Windows reports them (GetCPInfo). For 932 the stand-in character is
// KATAKANA MIDDLE DOT, for the others a question mark.
constexpr DoubleByteCodePage kDoubleByteCodePages[] = {
    {932, {{{0x81, 0x9F}, {0xE0, 0xFC}, {0, 0}}, u'\u30FB'}},
    {936, {{{0x81, 0xFE}, {0, 0}, {0, 0}}, u'?'}},
    {949, {{{0x81, 0xFE}, {0, 0}, {0, 0}}, u'?'}},
    {950, {{{0x81, 0xFE}, {0, 0}, {0, 0}}, u'?'}},
};

}  // namespace

// glibc names the IBM/Windows code pages "CP<n>"; a few Windows numbers go by other names.
// glibc also knows IBM numbers that Windows lacks, and its tables for 10007, 20866/21866 and
// 28597 differ from Windows' on a few bytes; the callers of this layer use other code pages.
std::string IconvNameOfCodePage(std::uint32_t codePage) {
    if (codePage == 10000) return "MACINTOSH";
    if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
    if (codePage == 28603) return "ISO-8859-13";
    if (codePage == 28605) return "ISO-8859-15";
    if (codePage == 20866) return "KOI8-R";
    if (codePage == 21866) return "KOI8-U";
    return "CP" + std::to_string(codePage);
}

std::optional<char16_t> WindowsSingleByte(std::uint32_t codePage, std::uint8_t byte) {
    for (const WindowsByte& entry : kWindowsBytes) {
        if (entry.codePage == codePage && entry.byte == byte) return entry.unit;
    }
    return std::nullopt;
}

char16_t WindowsUndefinedByte(std::uint8_t byte) {
    if (byte >= 0x80 && byte <= 0x9F) return static_cast<char16_t>(byte);
    return u'\uFFFD';
}

bool DoubleByteLayout::IsLead(std::uint8_t byte) const {
    for (const auto& range : leadRanges) {
        if (range[0] != 0 && byte >= range[0] && byte <= range[1]) return true;
    }
    return false;
}

std::optional<DoubleByteLayout> DoubleByteLayoutOf(std::uint32_t codePage) {
    for (const DoubleByteCodePage& entry : kDoubleByteCodePages) {
        if (entry.codePage == codePage) return entry.layout;
    }
    return std::nullopt;
}

}  // namespace velmora::platform::posix
