/*
 * Turns the content of a PDF string, as written in the file, into wide text in two steps. One of
 * the two byte decoders undoes the notation first, then TextStringToWide picks the encoding from
 * the leading bytes. That order matters, because the byte-order mark may itself be written as hex
 * digits or octal escapes. No state is shared, and malformed input is skipped or replaced instead
 * of reported.
 */
#include "engine/formats/document/pdf_text.h"

#include <vector>

#include "core/text.h"

namespace velmora::engine::formats::pdf {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// PDFDocEncoding 0x80..0xA0 (ISO 32000-1, Annex D); 0x9F is undefined there.
constexpr wchar_t kDocHigh[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC,
};

}  // namespace

std::string DecodeHexString(std::string_view content) {
    std::string out;
    int high = -1;
    for (const char c : content) {
        const int v = HexValue(c);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    // A digit still waiting gets 0 as its low nibble: 4A6 gives 0x4A and then 0x60.
    if (high >= 0) out.push_back(static_cast<char>(high << 4));
    return out;
}

std::string DecodeLiteralString(std::string_view content) {
    std::string out;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash with nothing behind it is dropped.
        if (++i >= content.size()) break;
        const char e = content[i];
        switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case '\r':
                // CR LF is one line end; without this step the LF would be taken as text.
                if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
                break;
            case '\n': break;
            default:
                if (e >= '0' && e <= '7') {
                    unsigned value = static_cast<unsigned>(e - '0');
                    // Takes three digits at most, so \0533 gives 5 * 8 + 3 = 43, a plus sign, and
                    // the last 3 stays text.
                    for (int k = 0; k < 2 && i + 1 < content.size() && content[i + 1] >= '0' && content[i + 1] <= '7'; ++k) {
                        value = value * 8 + static_cast<unsigned>(content[++i] - '0');
                    }
                    out.push_back(static_cast<char>(value & 0xFF));
                } else {
                    out.push_back(e);
                }
        }
    }
    return out;
}

std::wstring TextStringToWide(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        std::vector<std::uint8_t> le;
        // Rounds down, so an odd last byte is dropped: 7 bytes hold (7 - 2) / 2 = 2 units.
        const std::size_t units = (bytes.size() - 2) / 2;
        le.reserve(units * 2);
        for (std::size_t i = 0; i < units; ++i) {
            // Low byte first, because the converter takes little-endian units.
            le.push_back(p[2 + 2 * i + 1]);
            le.push_back(p[2 + 2 * i]);
        }
        return core::Utf16LeToWide(le.data(), units, false);
    }
    if (bytes.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        return core::Utf8BytesToWide(p + 3, bytes.size() - 3, false);
    }
    std::wstring out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = p[i];
        // b is unsigned, so the index runs from 0 to 32 and stays inside the 33 entries.
        if (b >= 0x80 && b <= 0xA0) {
            out.push_back(kDocHigh[b - 0x80]);
        } else if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
            out.push_back(L' ');
        } else {
            out.push_back(static_cast<wchar_t>(b));
        }
    }
    return out;
}

}  // namespace velmora::engine::formats::pdf
