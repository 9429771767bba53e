/*
 * Turns the bytes of an IDIT text into a name starting with VID_. The text, cut at its first zero
 * byte, is read as digit groups; failing that, the C library's form is rewritten into such groups
 * for the same reader.
 */
#include "engine/formats/video/avi_names.h"

#include <string>
#include <string_view>

#include "engine/formats/dated_names.h"

namespace velmora::engine::formats::video {

std::wstring DatedNameFromIditText(const std::uint8_t* bytes, std::uint64_t length) {
    if (bytes == nullptr) return {};
    std::uint64_t n = 0;
    while (n < length && bytes[n] != 0) ++n;
    const std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    std::wstring name = DatedNameFromText(L"VID_", text);
    if (!name.empty() || text.size() < 24) return name;
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (text.substr(4, 3) == kMonths[i]) month = i + 1;
    }
    if (month == 0) return {};
    // "Mon Mar 10 15:04:43 2008" becomes "2008-03-10 15:04:43"; a day padded with a space gets a 0
    // in its place.
    std::string digits(text.substr(20, 4));
    digits += '-';
    digits += static_cast<char>('0' + month / 10);
    digits += static_cast<char>('0' + month % 10);
    digits += '-';
    digits += text[8] == ' ' ? '0' : text[8];
    digits += text[9];
    digits += ' ';
    digits += text.substr(11, 8);
    return DatedNameFromText(L"VID_", digits);
}

}  // namespace velmora::engine::formats::video
