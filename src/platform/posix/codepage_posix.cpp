// Windows code pages on Linux through glibc iconv, shaped to give the text that
// MultiByteToWideChar without flags gives on Windows for the same bytes.
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/unicode/utf.h"
#include "platform/codepage.h"
#include "platform/posix/iconv_decoder.h"

namespace velmora::platform {
namespace {

using posix::IconvDecoder;

constexpr std::uint32_t kCodePageMac = 2;        // CP_MACCP
constexpr std::uint32_t kCodePageThreadAnsi = 3;  // CP_THREAD_ACP
constexpr std::uint32_t kCodePageUtf8 = 65001;    // CP_UTF8
// What a US-English Windows installation uses; Linux has no system code page to ask.
constexpr std::uint32_t kAnsiOnLinux = 1252;
constexpr std::uint32_t kOemOnLinux = 437;
constexpr std::uint32_t kMacOnLinux = 10000;
constexpr char16_t kReplacement = 0xFFFD;

// Where Windows' own table for a single-byte code page differs from glibc's. Windows decodes
// every byte of such a code page without error: bytes 0x80-0x9F that the code page leaves
// undefined become the C1 control of the same value (handled by rule below); the bytes listed
// here are those where Windows' published tables give something else, mostly private-use code
// points for bytes the code page leaves undefined above 0x9F, and for Mac Roman the older Apple
// choices (OHM SIGN, INCREMENT, the Apple logo) that Windows kept. Undefined bytes of code
// pages missing here decode as U+FFFD, which may differ from Windows.
struct WindowsByte {
    std::uint32_t codePage;
    std::uint8_t byte;
    char16_t unit;
};
constexpr WindowsByte kWindowsBytes[] = {
    {857, 0xD5, 0xF8BB}, {857, 0xE7, 0xF8BC}, {857, 0xF2, 0xF8BD},
    {874, 0xDB, 0xF8C1}, {874, 0xDC, 0xF8C2}, {874, 0xDD, 0xF8C3}, {874, 0xDE, 0xF8C4},
    {874, 0xFC, 0xF8C5}, {874, 0xFD, 0xF8C6}, {874, 0xFE, 0xF8C7}, {874, 0xFF, 0xF8C8},
    {1253, 0xAA, 0xF8F9}, {1253, 0xD2, 0xF8FA}, {1253, 0xFF, 0xF8FB},
    {1255, 0xCA, 0x05BA}, {1255, 0xD9, 0xF88D}, {1255, 0xDA, 0xF88E}, {1255, 0xDB, 0xF88F},
    {1255, 0xDC, 0xF890}, {1255, 0xDD, 0xF891}, {1255, 0xDE, 0xF892}, {1255, 0xDF, 0xF893},
    {1255, 0xFB, 0xF894}, {1255, 0xFC, 0xF895}, {1255, 0xFF, 0xF896},
    {1257, 0xA1, 0xF8FC}, {1257, 0xA5, 0xF8FD},
    {10000, 0xBD, 0x2126}, {10000, 0xC6, 0x2206}, {10000, 0xF0, 0xF8FF},
};

// glibc names the IBM/Windows code pages "CP<n>"; a few Windows numbers go by other names.
// glibc also knows IBM numbers that Windows lacks, and its tables for 10007, 20866/21866 and
// 28597 differ from Windows' on a few bytes; callers of this layer use the code pages above.
std::string IconvNameOf(std::uint32_t codePage) {
    if (codePage == 10000) return "MACINTOSH";
    if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
    if (codePage == 28603) return "ISO-8859-13";
    if (codePage == 28605) return "ISO-8859-15";
    if (codePage == 20866) return "KOI8-R";
    if (codePage == 21866) return "KOI8-U";
    return "CP" + std::to_string(codePage);
}

std::uint32_t ResolveSystemCodePage(std::uint32_t codePage) {
    switch (codePage) {
        case kCodePageAnsi:
        case kCodePageThreadAnsi: return kAnsiOnLinux;
        case kCodePageOem: return OemCodePage();
        case kCodePageMac: return kMacOnLinux;
        default: return codePage;
    }
}

// One code page, ready to decode: a 256-entry table for single-byte code pages, otherwise the
// iconv name, opened per call because a descriptor keeps shift state and cannot be shared.
struct CodePageDecoder {
    bool singleByte = false;
    std::array<char16_t, 256> table{};
    std::string iconvName;
};

char16_t WindowsUnitForUndefined(std::uint32_t codePage, std::uint8_t byte) {
    for (const WindowsByte& entry : kWindowsBytes) {
        if (entry.codePage == codePage && entry.byte == byte) return entry.unit;
    }
    if (byte >= 0x80 && byte <= 0x9F) return static_cast<char16_t>(byte);
    return kReplacement;
}

std::optional<CodePageDecoder> BuildDecoder(std::uint32_t codePage) {
    CodePageDecoder decoder;
    decoder.iconvName = IconvNameOf(codePage);
    std::optional<IconvDecoder> iconv = IconvDecoder::Open(decoder.iconvName);
    if (!iconv) return std::nullopt;
    decoder.singleByte = true;
    for (unsigned value = 0; value < 256 && decoder.singleByte; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        const IconvDecoder::DecodedByte decoded = iconv->DecodeByte(byte);
        switch (decoded.kind) {
            case IconvDecoder::ByteKind::Unit: decoder.table[value] = decoded.unit; break;
            case IconvDecoder::ByteKind::Undefined: decoder.table[value] = WindowsUnitForUndefined(codePage, byte); break;
            case IconvDecoder::ByteKind::Other: decoder.singleByte = false; break;
        }
    }
    if (decoder.singleByte) {
        for (const WindowsByte& entry : kWindowsBytes) {
            if (entry.codePage == codePage) decoder.table[entry.byte] = entry.unit;
        }
    }
    return decoder;
}

// Built once per code page and kept for the life of the process. Code page numbers come from
// callers, not from disks, but the cache is bounded all the same; past the bound a decoder is
// built per call.
constexpr std::size_t kMaxCachedCodePages = 64;

std::shared_ptr<const CodePageDecoder> DecoderFor(std::uint32_t codePage) {
    static std::mutex mutex;
    static std::unordered_map<std::uint32_t, std::shared_ptr<const CodePageDecoder>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = cache.find(codePage); it != cache.end()) return it->second;
    std::shared_ptr<const CodePageDecoder> decoder;
    if (std::optional<CodePageDecoder> built = BuildDecoder(codePage)) {
        decoder = std::make_shared<const CodePageDecoder>(std::move(*built));
    }
    if (cache.size() < kMaxCachedCodePages) cache.emplace(codePage, decoder);
    return decoder;
}

void DecodeWithTable(const CodePageDecoder& decoder, const std::uint8_t* bytes, std::size_t length,
                     std::wstring& out) {
    out.resize(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<wchar_t>(decoder.table[bytes[i]]);
}

bool DecodeWithIconv(const CodePageDecoder& decoder, const std::uint8_t* bytes, std::size_t length,
                     std::wstring& out) {
    std::optional<IconvDecoder> iconv = IconvDecoder::Open(decoder.iconvName);
    std::u16string units;
    if (!iconv || !iconv->DecodeText(bytes, length, units) || units.empty()) return false;
    out.assign(units.begin(), units.end());
    return true;
}

}  // namespace

bool DecodeCodePage(std::uint32_t codePage, const std::uint8_t* bytes, std::size_t length, std::wstring& out) {
    out.clear();
    if (bytes == nullptr || length == 0 || length > INT_MAX) return false;
    const std::uint32_t resolved = ResolveSystemCodePage(codePage);
    if (resolved == kCodePageUtf8) {
        // The project's own codec, so that UTF-8 gives the same text on both sides.
        out = core::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes), length));
        return !out.empty();
    }
    const std::shared_ptr<const CodePageDecoder> decoder = DecoderFor(resolved);
    if (!decoder) return false;
    if (decoder->singleByte) {
        DecodeWithTable(*decoder, bytes, length, out);
        return true;
    }
    return DecodeWithIconv(*decoder, bytes, length, out);
}

std::uint32_t AnsiCodePage() { return kAnsiOnLinux; }

std::uint32_t OemCodePage() { return kOemOnLinux; }

}  // namespace velmora::platform
