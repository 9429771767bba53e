#pragma once
// Turning raw metadata into display text for the names of carved files: titles, artist and title
// pairs, XML character data, and texts stored as Latin-1, UTF-16 or NUL-ended UTF-8. Pure
// functions; malformed input gives an empty or partial result, never an exception.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine::formats {

// Display texts are cut at about this many UTF-16 units (a result may reach 101).
inline constexpr std::size_t kTitleUnits = 100;

// Document titles: runs of blanks (controls, U+007F..U+00A0, U+3000, U+FEFF, U+FFFD, NUL)
// become one space, none at either end; a high surrogate left at the end is dropped.
[[nodiscard]] std::wstring NormalizeTitle(std::wstring_view text);
// Titles from tags, archive headers, volume labels and subjects: ends at the first NUL; blanks
// are controls, U+007F, U+00A0 and U+FEFF only.
[[nodiscard]] std::wstring NormalizeMediaTitle(std::wstring_view text);
// "artist - title"; the title alone without an artist; empty without a title.
[[nodiscard]] std::wstring JoinWithDash(std::wstring_view artist, std::wstring_view title);

// XML or HTML character data with its entity and character references decoded; the text between
// references is UTF-8 (`utf8`) or ISO-8859-1. A reference that does not decode stays literally.
[[nodiscard]] std::wstring DecodeXmlText(std::string_view text, bool utf8);
// One code point as UTF-16; U+FFFD for 0, surrogates and values past U+10FFFF.
void AppendCodePoint(std::wstring& out, std::uint32_t codePoint);
// The decoded text of the first element named `tag`, up to its first child element; empty when
// there is none or the first one is empty.
[[nodiscard]] std::wstring FindXmlElementText(std::string_view xml, std::string_view tag);

// Bytes up to the first NUL, each one unit of the same value.
[[nodiscard]] std::wstring Latin1ToWide(const std::uint8_t* bytes, std::uint64_t count);
// UTF-16 in the given byte order up to the first NUL unit; an odd last byte is ignored and
// unpaired surrogates become U+FFFD.
[[nodiscard]] std::wstring Utf16ToWide(const std::uint8_t* bytes, std::uint64_t count, bool bigEndian);
// UTF-8 up to the first NUL; invalid sequences become U+FFFD.
[[nodiscard]] std::wstring Utf8ZToWide(const std::uint8_t* bytes, std::uint64_t count);

}  // namespace velmora::engine::formats
