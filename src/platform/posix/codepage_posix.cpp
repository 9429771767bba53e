// Windows code pages on Linux through glibc iconv, shaped to give the text that
// MultiByteToWideChar without flags gives on Windows for the same bytes.
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/codepage.h"
#include "platform/posix/iconv_decoder.h"
#include "platform/posix/windows_code_pages.h"
#include "platform/unicode/utf.h"

namespace velmora::platform {
namespace {

using posix::DoubleByteLayout;
using posix::IconvDecoder;

constexpr std::uint32_t kCodePageMac = 2;         // CP_MACCP
constexpr std::uint32_t kCodePageThreadAnsi = 3;  // CP_THREAD_ACP
constexpr std::uint32_t kCodePageUtf8 = 65001;    // CP_UTF8
// What a US-English Windows installation uses; Linux has no system code page to ask.
constexpr std::uint32_t kAnsiOnLinux = 1252;
constexpr std::uint32_t kOemOnLinux = 437;
constexpr std::uint32_t kMacOnLinux = 10000;

std::uint32_t ResolveSystemCodePage(std::uint32_t codePage) {
    switch (codePage) {
        case kCodePageAnsi:
        case kCodePageThreadAnsi: return kAnsiOnLinux;
        case kCodePageOem: return OemCodePage();
        case kCodePageMac: return kMacOnLinux;
        default: return codePage;
    }
}

// One code page, ready to decode. Single-byte and the double-byte code pages that Windows splits
// by lead bytes are decoded from tables built once through iconv, so decoding needs no iconv
// state; any other encoding iconv knows is converted per call with a descriptor of its own,
// because a descriptor keeps shift state and cannot be shared between threads.
struct CodePageDecoder {
    enum class Kind : std::uint8_t { SingleByte, DoubleByte, Stream };
    Kind kind = Kind::Stream;
    std::array<char16_t, 256> single{};  // single bytes (for DoubleByte, the bytes that lead no pair)
    DoubleByteLayout layout;
    std::vector<char16_t> pairs;  // index lead * 256 + trail; 0 where the pair is no character
    std::string iconvName;
};

// The single-byte table, or false when some byte is not a character on its own (a lead byte, a
// shift byte) and the code page therefore is not single-byte.
bool BuildSingleByteTable(std::uint32_t codePage, IconvDecoder& iconv, CodePageDecoder& decoder) {
    for (unsigned value = 0; value < 256; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        const IconvDecoder::Decoded decoded = iconv.DecodeSequence(&byte, 1);
        if (decoded.outcome == IconvDecoder::Outcome::Other) return false;
        decoder.single[value] =
            decoded.outcome == IconvDecoder::Outcome::Unit ? decoded.unit : posix::WindowsUndefinedByte(byte);
        if (const std::optional<char16_t> windows = posix::WindowsSingleByte(codePage, byte)) {
            decoder.single[value] = *windows;
        }
    }
    return true;
}

void BuildDoubleByteTables(std::uint32_t codePage, IconvDecoder& iconv, CodePageDecoder& decoder) {
    decoder.pairs.assign(256 * 256, 0);
    for (unsigned value = 0; value < 256; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        if (decoder.layout.IsLead(byte)) {
            decoder.single[value] = decoder.layout.defaultChar;  // a lead byte cut off by the end
            for (unsigned trail = 0; trail < 256; ++trail) {
                const std::uint8_t pair[2] = {byte, static_cast<std::uint8_t>(trail)};
                const IconvDecoder::Decoded decoded = iconv.DecodeSequence(pair, 2);
                if (decoded.outcome == IconvDecoder::Outcome::Unit) decoder.pairs[value * 256 + trail] = decoded.unit;
            }
            continue;
        }
        const IconvDecoder::Decoded decoded = iconv.DecodeSequence(&byte, 1);
        decoder.single[value] =
            decoded.outcome == IconvDecoder::Outcome::Unit ? decoded.unit : posix::WindowsUndefinedByte(byte);
        if (const std::optional<char16_t> windows = posix::WindowsSingleByte(codePage, byte)) {
            decoder.single[value] = *windows;
        }
    }
}

std::optional<CodePageDecoder> BuildDecoder(std::uint32_t codePage) {
    CodePageDecoder decoder;
    decoder.iconvName = posix::IconvNameOfCodePage(codePage);
    std::optional<IconvDecoder> iconv = IconvDecoder::Open(decoder.iconvName);
    if (!iconv) return std::nullopt;
    if (const std::optional<DoubleByteLayout> layout = posix::DoubleByteLayoutOf(codePage)) {
        decoder.kind = CodePageDecoder::Kind::DoubleByte;
        decoder.layout = *layout;
        BuildDoubleByteTables(codePage, *iconv, decoder);
    } else if (BuildSingleByteTable(codePage, *iconv, decoder)) {
        decoder.kind = CodePageDecoder::Kind::SingleByte;
    } else {
        decoder.kind = CodePageDecoder::Kind::Stream;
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

void DecodeSingleBytes(const CodePageDecoder& decoder, const std::uint8_t* bytes, std::size_t length,
                       std::wstring& out) {
    out.resize(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<wchar_t>(decoder.single[bytes[i]]);
}

// As Windows does: a lead byte takes the next byte with it unless that is a NUL or missing, and a
// pair without a mapping becomes the code page's stand-in character. Windows maps the
// user-defined areas of 936, 949 and 950 into the private-use area; glibc has no mapping there,
// so those pairs give the stand-in character here.
void DecodeDoubleBytes(const CodePageDecoder& decoder, const std::uint8_t* bytes, std::size_t length,
                       std::wstring& out) {
    out.reserve(length);
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t byte = bytes[i];
        if (!decoder.layout.IsLead(byte) || i + 1 == length || bytes[i + 1] == 0) {
            out.push_back(static_cast<wchar_t>(decoder.single[byte]));
            ++i;
            continue;
        }
        const char16_t unit = decoder.pairs[byte * 256u + bytes[i + 1]];
        out.push_back(static_cast<wchar_t>(unit != 0 ? unit : decoder.layout.defaultChar));
        i += 2;
    }
}

bool DecodeStream(const CodePageDecoder& decoder, const std::uint8_t* bytes, std::size_t length,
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
        out = platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes), length));
        return !out.empty();
    }
    const std::shared_ptr<const CodePageDecoder> decoder = DecoderFor(resolved);
    if (!decoder) return false;
    switch (decoder->kind) {
        case CodePageDecoder::Kind::SingleByte: DecodeSingleBytes(*decoder, bytes, length, out); return true;
        case CodePageDecoder::Kind::DoubleByte: DecodeDoubleBytes(*decoder, bytes, length, out); return true;
        case CodePageDecoder::Kind::Stream: return DecodeStream(*decoder, bytes, length, out);
    }
    return false;
}

bool EncodeCodePageUnit(std::uint32_t codePage, wchar_t unit, std::uint8_t& byte) {
    const std::uint32_t resolved = ResolveSystemCodePage(codePage);
    if (resolved == kCodePageUtf8) {
        if (unit >= 0x80) return false;
        byte = static_cast<std::uint8_t>(unit);
        return true;
    }
    const std::shared_ptr<const CodePageDecoder> decoder = DecoderFor(resolved);
    if (!decoder || decoder->kind == CodePageDecoder::Kind::Stream) return false;
    // Exact reverse look-up: a byte counts only when it decodes to this very unit, which is what
    // refusing best-fit substitutes means. Lead bytes stand for no character of their own.
    for (unsigned value = 0; value < 256; ++value) {
        const auto candidate = static_cast<std::uint8_t>(value);
        if (decoder->kind == CodePageDecoder::Kind::DoubleByte && decoder->layout.IsLead(candidate)) continue;
        if (static_cast<wchar_t>(decoder->single[value]) != unit) continue;
        byte = candidate;
        return true;
    }
    return false;
}

std::uint32_t AnsiCodePage() { return kAnsiOnLinux; }

std::uint32_t OemCodePage() { return kOemOnLinux; }

}  // namespace velmora::platform
