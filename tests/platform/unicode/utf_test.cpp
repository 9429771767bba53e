/*
 * Checks the conversion between UTF-8 and wide text in both directions, where the wide side holds
 * UTF-16 units whatever the width of wchar_t. Tables cover the edges of each encoded length and
 * the malformed input that must turn into U+FFFD instead of failing. A last test sends a long text
 * out to UTF-8 and back, which ties the two directions together.
 */
#include "platform/unicode/utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace velmora::platform {
namespace utf_test {

// Stores one wchar_t per unit, so a surrogate pair stays two elements even where wchar_t has 32
// bits and a wide literal would hold the character as one.
std::wstring Units(std::initializer_list<std::uint32_t> units) {
    std::wstring text;
    for (std::uint32_t unit : units) text.push_back(static_cast<wchar_t>(unit));
    return text;
}

constexpr std::uint32_t R = 0xFFFD;

struct DecodeCase {
    std::string utf8;
    std::wstring expected;
};

TEST(Utf8ToWide, DecodesValidTextAtTheEncodingBoundaries) {
    using namespace std::string_literals;
    // The s suffix keeps the length of the literal, so "a\0b" is three bytes and does not end at
    // the zero. For a pair, F0 9F 98 80 is U+1F600: less 0x10000 that leaves 0xF600, whose upper
    // bits give D83D and lower ten bits DE00.
    const DecodeCase cases[] = {
        {"", L""},
        {"plain ASCII"s, L"plain ASCII"},
        {"a\0b"s, Units({'a', 0, 'b'})},
        {"\x7F\xC2\x80\xDF\xBF"s, Units({0x7F, 0x80, 0x7FF})},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"s, Units({0x800, 0xD7FF, 0xE000, 0xFFFF})},
        {"\xEF\xBB\xBFx"s, Units({0xFEFF, 'x'})},  // a byte-order mark is text like any other
        {"\xF0\x90\x80\x80"s, Units({0xD800, 0xDC00})},
        {"\xF0\x9F\x98\x80"s, Units({0xD83D, 0xDE00})},
        {"\xF4\x8F\xBF\xBF"s, Units({0xDBFF, 0xDFFF})},
    };
    for (const DecodeCase& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.expected);
}

// One U+FFFD per maximal ill-formed subpart, then decoding goes on with the next byte.
TEST(Utf8ToWide, ReplacesEachMalformedPiece) {
    using namespace std::string_literals;
    // The count of R depends on how far a sequence could still have been valid. E2 82 is a proper
    // beginning, so it yields one R, but E0 cannot be followed by 80, so E0 80 AF yields three.
    // Literals such as "\x82" "A" are split because A would otherwise be read as another hex
    // digit.
    const DecodeCase cases[] = {
        // Overlong forms.
        {"\xC0\xAF"s, Units({R, R})},
        {"\xC1\xBF"s, Units({R, R})},
        {"\xE0\x80\xAF"s, Units({R, R, R})},
        {"\xE0\x9F\xBF"s, Units({R, R, R})},
        {"\xF0\x80\x80\xAF"s, Units({R, R, R, R})},
        {"\xF0\x8F\xBF\xBF"s, Units({R, R, R, R})},
        // Surrogates encoded in UTF-8 (also as a "pair").
        {"\xED\xA0\x80"s, Units({R, R, R})},
        {"\xED\xBF\xBF"s, Units({R, R, R})},
        {"\xED\xA0\xBD\xED\xB8\x80"s, Units({R, R, R, R, R, R})},
        // Truncated sequences, at the end and before other text.
        {"\xC3"s, Units({R})},
        {"\xE2\x82"s, Units({R})},
        {"\xF0\x9F\x98"s, Units({R})},
        {"\xE2\x82" "A"s, Units({R, 'A'})},
        {"\xF0\x9F\x98" "A"s, Units({R, 'A'})},
        {"\xC3\xC3\xA9"s, Units({R, 0xE9})},
        {"\xF0\x9F\xF0\x9F\x98\x80"s, Units({R, 0xD83D, 0xDE00})},
        // Beyond U+10FFFF and bytes that never occur.
        {"\xF4\x90\x80\x80"s, Units({R, R, R, R})},
        {"\xF5\x80\x80\x80"s, Units({R, R, R, R})},
        {"\xF8\x88\x80\x80\x80"s, Units({R, R, R, R, R})},
        {"\xFC\x84\x80\x80\x80\x80"s, Units({R, R, R, R, R, R})},
        {"\xFE\xFF"s, Units({R, R})},
        // Continuation bytes without a lead.
        {"\x80"s, Units({R})},
        {"a\xBF\x80z"s, Units({'a', R, R, 'z'})},
    };
    for (const DecodeCase& c : cases) {
        std::string hex;
        // The bytes are listed as decimal numbers, C3 as 195; unsigned char keeps them from
        // turning negative.
        for (unsigned char b : c.utf8) hex += std::to_string(b) + " ";
        EXPECT_EQ(Utf8ToWide(c.utf8), c.expected) << "bytes " << hex;
    }
}

struct EncodeCase {
    std::wstring wide;
    std::string expected;
};

TEST(WideToUtf8, EncodesPairsAndReplacesLoneSurrogates) {
    using namespace std::string_literals;
    // A lone surrogate becomes EF BF BD, the UTF-8 form of U+FFFD. In D800 D83D DE00 only the
    // first unit is replaced: the second must still be free to start a pair with the third.
    const EncodeCase cases[] = {
        {L"", ""},
        {Units({'a', 0, 'b'}), "a\0b"s},
        {Units({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}), "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"s},
        {Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"s},
        {Units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"s},
        {Units({0xD800}), "\xEF\xBF\xBD"s},
        {Units({'a', 0xDC00, 'b'}), "a\xEF\xBF\xBD" "b"s},
        {Units({0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD"s},
        {Units({0xD800, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"s},
        {Units({0xD83D, 'x'}), "\xEF\xBF\xBDx"s},
    };
    for (const EncodeCase& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.expected);
}

TEST(WideToUtf8, RoundTripsEveryScalarValueThroughUtf8) {
    std::wstring all;
    // Takes each value below 0x10000 and every 97th above it, which keeps the text short while
    // still varying both halves of the pairs.
    for (std::uint32_t cp = 1; cp < 0x110000; cp += (cp < 0x10000 ? 1 : 97)) {
        // Surrogates are no characters of their own and would come back as U+FFFD, breaking the
        // comparison.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x10000) {
            all.push_back(static_cast<wchar_t>(cp));
        } else {
            all.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    EXPECT_EQ(Utf8ToWide(WideToUtf8(all)), all);
}

}  // namespace
}  // namespace velmora::platform
