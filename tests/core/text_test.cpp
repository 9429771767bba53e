/*
 * Checks the text conversions of core/text.h: placeholder filling, trimming, decoding of UTF-16,
 * UTF-8 and code-page bytes, lower-casing and writing UTF-16 bytes. Most tests walk an array of
 * case structs and compare each result with the row's expected text, so covering a new input
 * usually means adding a row. Units builds texts whose surrogates, NULs or look-alike spaces would
 * be lost or unreadable in a literal, and Format adapts a row's vector to FormatText. The tests
 * share no state of their own, so their order does not matter here.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/codepage.h"

namespace velmora::core {
namespace text_test {

// Wide text from explicit UTF-16 code units, so that surrogates and NULs are spelled out.
std::wstring Units(std::initializer_list<std::uint32_t> units) {
    // Each value becomes one wchar_t and nothing is combined, so 0xD83D, 0xDE00 stays two elements
    // even where wchar_t is 32 bits wide. Characters above 0xFFFF must be given as a surrogate
    // pair.
    std::wstring text;
    for (std::uint32_t unit : units) text.push_back(static_cast<wchar_t>(unit));
    return text;
}

// FormatText takes an initializer list; the table keeps up to three arguments per row.
std::wstring Format(std::wstring_view format, const std::vector<std::wstring_view>& args) {
    // The length of an initializer list is fixed where it is written, hence one call per count.
    // The default branch passes exactly three arguments, so a row with a fourth would lose it
    // without notice.
    switch (args.size()) {
        case 0: return FormatText(format, {});
        case 1: return FormatText(format, {args[0]});
        case 2: return FormatText(format, {args[0], args[1]});
        default: return FormatText(format, {args[0], args[1], args[2]});
    }
}

// The views refer to string literals, which live as long as the program. A row built from a
// temporary string would dangle.
struct FormatCase {
    std::wstring_view format;
    std::vector<std::wstring_view> args;
    std::wstring_view expected;
};

// Braces are taken from left to right: in {{{0}}} the first two give one brace, {0} gives x, and
// the last two give the closing brace. In {0}} the placeholder ends at the first closing brace and
// the single one left over is copied.
TEST(FormatText, FillsPlaceholdersAndCopiesEverythingElse) {
    // The index is read as a number, so {00} means argument 0. The 26-digit index guards against
    // overflow: it must not wrap round to an argument that exists.
    const FormatCase cases[] = {
        {L"{0} of {1}", {L"3", L"7"}, L"3 of 7"},
        {L"{1}{0}{1}", {L"a", L"b"}, L"bab"},
        {L"{0}{0}", {L"a"}, L"aa"},
        {L"no placeholders", {L"a", L"b"}, L"no placeholders"},
        {L"", {L"a"}, L""},
        {L"{00} {01}", {L"a", L"b"}, L"a b"},
        // Doubled braces collapse and are not placeholders.
        {L"{{0}}", {L"x"}, L"{0}"},
        {L"{{{0}}}", {L"x"}, L"{x}"},
        {L"{{", {}, L"{"},
        {L"}}", {}, L"}"},
        // Anything that is not a complete placeholder for an existing argument stays as text.
        {L"{0", {L"x"}, L"{0"},
        {L"{}", {}, L"{}"},
        {L"a}b", {}, L"a}b"},
        {L"{0}}", {L"x"}, L"x}"},
        {L"{3}", {L"x"}, L"{3}"},
        {L"{7}", {L"a", L"b", L"c"}, L"{7}"},
        {L"{x}", {L"a"}, L"{x}"},
        {L"{ 0}", {L"a"}, L"{ 0}"},
        {L"{-1}", {L"a"}, L"{-1}"},
        {L"{0:x}", {L"a"}, L"{0:x}"},
        {L"{", {L"a"}, L"{"},
        {L"}", {L"a"}, L"}"},
        {L"{1", {L"a", L"b"}, L"{1"},
        {L"{99999999999999999999999999}", {L"a"}, L"{99999999999999999999999999}"},
        {L"{\xFF10}", {L"a"}, L"{\xFF10}"},  // a full-width digit is not a digit here
        // An argument is copied as it stands, never scanned for placeholders.
        {L"{0}", {L"{0}"}, L"{0}"},
        {L"{0}{1}", {L"{1}", L"z"}, L"{1}z"},
        {L"[{0}]", {L"{{}}"}, L"[{{}}]"},
    };
    for (const FormatCase& c : cases) {
        // The view is copied to a std::wstring because gtest can print that type in a failure
        // message.
        EXPECT_EQ(Format(c.format, c.args), c.expected) << "format: " << std::wstring(c.format);
    }
}

// The argument has four units with a NUL as the second, so the expected text has six. Code that
// took the NUL for an end would return a shorter text and fail.
TEST(FormatText, ArgumentsMayHoldNulAndSurrogates) {
    const std::wstring arg = Units({0x41, 0x0000, 0xD83D, 0xDE00});
    EXPECT_EQ(FormatText(L"<{0}>", {arg}), L"<" + arg + L">");
}

// Owns its strings, because many rows come from Units, which returns a temporary that a view would
// outlive.
struct TrimCase {
    std::wstring input;
    std::wstring expected;
};

TEST(TrimWide, RemovesOnlySpaceTabLineEndsAndByteOrderMark) {
    // Trimming goes inwards from both ends and stops at the first unit outside the set. Space,
    // 0x00A0, x, space therefore loses its two outer spaces and keeps the 0x00A0. The byte order
    // mark is removed at the end of a text as well as at its start.
    const TrimCase cases[] = {
        {Units({0xFEFF, ' ', 'x', '\t', '\r', '\n'}), L"x"},
        {L"  a b  ", L"a b"},
        {L"x", L"x"},
        {L"", L""},
        {Units({' ', '\t', '\r', '\n', 0xFEFF}), L""},
        // Other controls and other spaces stay.
        {L"\fx\f", L"\fx\f"},
        {Units({0x00A0, 'x', 0x00A0}), Units({0x00A0, 'x', 0x00A0})},
        {Units({' ', 0x00A0, 'x', ' '}), Units({0x00A0, 'x'})},
        {Units({0x000B, 'x'}), Units({0x000B, 'x'})},
        {Units({0x2003, 'x', 0x3000}), Units({0x2003, 'x', 0x3000})},
        {Units({0x200B, 'x'}), Units({0x200B, 'x'})},
        {Units({0x0000, 'x'}), Units({0x0000, 'x'})},
    };
    for (const TrimCase& c : cases) EXPECT_EQ(std::wstring(TrimWide(c.input)), c.expected);
}

TEST(TrimWide, ReturnsAViewIntoTheSameStorage) {
    const std::wstring text = L" \tvalue\r\n";
    const std::wstring_view trimmed = TrimWide(text);
    EXPECT_EQ(trimmed, L"value");
    // Comparing addresses shows that nothing was copied: the view starts two units in, after the
    // space and the tab. The result is therefore valid only as long as the source text.
    EXPECT_EQ(trimmed.data(), text.data() + 2);
}

struct Utf16Case {
    std::vector<std::uint8_t> bytes;
    // Counts 16-bit units, not bytes, so a row must hold at least twice as many bytes as this
    // says.
    std::size_t units;
    bool stopAtNul;
    std::wstring expected;
};

TEST(Utf16LeToWide, StopsAtNulOnlyWhenAskedAndRepairsUnpairedSurrogates) {
    // The low byte comes first, so 0x3D, 0xD8 is the unit 0xD83D. A high surrogate without a low
    // one right after it becomes 0xFFFD by itself and the next unit is looked at afresh: 0xD800,
    // 0xD800, 0xDC00 gives one 0xFFFD and then an intact pair.
    const Utf16Case cases[] = {
        {{0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, 3, true, L"A"},
        {{0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, 3, false, Units({'A', 0, 'B'})},
        {{0x41, 0x00, 0x42, 0x00}, 1, false, L"A"},  // only `units` units are read
        {{0x41, 0x00}, 0, false, L""},
        {{0xFF, 0xFF, 0xFF, 0xFE, 0xE9, 0x00}, 3, false, Units({0xFFFF, 0xFEFF, 0x00E9})},
        // Surrogates.
        {{0x3D, 0xD8, 0x00, 0xDE}, 2, true, Units({0xD83D, 0xDE00})},
        {{0x00, 0xD8, 0x41, 0x00}, 2, false, Units({0xFFFD, 'A'})},
        {{0x00, 0xDC, 0x41, 0x00}, 2, false, Units({0xFFFD, 'A'})},
        {{0x41, 0x00, 0x00, 0xD8}, 2, false, Units({'A', 0xFFFD})},
        {{0x3D, 0xD8, 0x00, 0xDE}, 1, false, Units({0xFFFD})},  // pair cut by the unit count
        {{0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}, 3, false, Units({0xFFFD, 0xD800, 0xDC00})},
        {{0x00, 0xDC, 0x00, 0xD8}, 2, false, Units({0xFFFD, 0xFFFD})},
        {{0x00, 0xD8, 0x00, 0x00, 0x41, 0x00}, 3, true, Units({0xFFFD})},
        {{0x00, 0xD8, 0x00, 0x00, 0x41, 0x00}, 3, false, Units({0xFFFD, 0, 'A'})},
    };
    for (const Utf16Case& c : cases) {
        EXPECT_EQ(Utf16LeToWide(c.bytes.data(), c.units, c.stopAtNul), c.expected)
            << "units " << c.units << " stop " << c.stopAtNul;
    }
}

// A null pointer must give empty text even with a count of 10. The padding byte moves the text by
// one, so with an evenly aligned array the units lie at odd addresses and cannot be assumed to be
// aligned.
TEST(Utf16LeToWide, NullGivesEmptyAndOddAddressesAreRead) {
    EXPECT_EQ(Utf16LeToWide(nullptr, 10, false), L"");
    const std::uint8_t padded[] = {0xAA, 0x48, 0x00, 0x69, 0x00};
    EXPECT_EQ(Utf16LeToWide(padded + 1, 2, true), L"Hi");
}

struct Utf8BytesCase {
    // Rows use the s suffix so that embedded NULs count: "ab\0cd"s holds five bytes, while
    // construction from a plain literal would stop after two.
    std::string bytes;
    std::size_t length;
    bool stopAtNul;
    std::wstring expected;
};

TEST(Utf8BytesToWide, StopsAtNulOnlyWhenAsked) {
    using namespace std::string_literals;
    // Stopping at the NUL comes before judging the sequence: C3 00 A9 gives a single 0xFFFD when
    // stopping. Without stopping, the NUL is kept and the stray A9 gives a second 0xFFFD.
    const Utf8BytesCase cases[] = {
        {"ab\0cd"s, 5, true, L"ab"},
        {"ab\0cd"s, 5, false, Units({'a', 'b', 0, 'c', 'd'})},
        {"abc"s, 2, true, L"ab"},
        {"abc"s, 0, false, L""},
        {"\0abc"s, 4, true, L""},
        {"\xC3\xA9t\xC3\xA9"s, 5, true, L"\x00E9t\x00E9"},
        {"\xC3\0\xA9"s, 3, true, Units({0xFFFD})},  // the cut sequence is malformed
        {"\xC3\0\xA9"s, 3, false, Units({0xFFFD, 0, 0xFFFD})},
    };
    for (const Utf8BytesCase& c : cases) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(Utf8BytesToWide(bytes, c.length, c.stopAtNul), c.expected);
    }
    EXPECT_EQ(Utf8BytesToWide(nullptr, 5, true), L"");
}

// Also used by the test of broken double-byte text below.
struct CodePageCase {
    std::uint32_t codePage;
    std::vector<std::uint8_t> bytes;
    std::wstring expected;
};

TEST(CodePageToWide, DecodesSingleAndMultiByteCodePages) {
    // The number of units need not match the number of bytes. In the 932 row two pairs and two
    // single bytes make four units from six bytes; in the 65001 row a three-byte and a four-byte
    // sequence make three units, the last two a surrogate pair.
    const CodePageCase cases[] = {
        {1252, {'A', 0x80, 0xE9, 0x81}, Units({'A', 0x20AC, 0x00E9, 0x0081})},
        {437, {0x00, 0x1F, 0x7F, 0x80}, Units({0x0000, 0x001F, 0x007F, 0x00C7})},
        {28591, {0x80, 0xFF}, Units({0x0080, 0x00FF})},
        {65001, {0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, Units({0x20AC, 0xD83D, 0xDE00})},
        // Shift-JIS, GBK, Unified Hangul Code and Big5.
        {932, {0x93, 0xFA, 0x96, 0x7B, 'A', 0xB1}, Units({0x65E5, 0x672C, 'A', 0xFF71})},
        {936, {0xD6, 0xD0, 0xCE, 0xC4}, Units({0x4E2D, 0x6587})},
        {949, {0xC7, 0xD1, 0xB1, 0xDB}, Units({0xD55C, 0xAE00})},
        {950, {0xA4, 0xA4, 0xA4, 0xE5}, Units({0x4E2D, 0x6587})},
        // Windows decodes the bytes that 1255 leaves undefined above 0x9F through its own table.
        {1255, {0xCA, 0xD9, 0xDF, 0xFB, 0xFC, 0xFF}, Units({0x05BA, 0xF88D, 0xF893, 0xF894, 0xF895, 0xF896})},
    };
    for (const CodePageCase& c : cases) {
        EXPECT_EQ(CodePageToWide(c.bytes.data(), c.bytes.size(), c.codePage), c.expected) << "code page " << c.codePage;
    }
}

// An unknown code page is no error: the result still has one unit per byte. The second array holds
// both ends of each range, 0x00 to 0x7F kept and 0x80 to 0xFF replaced, with the largest possible
// code page number.
TEST(CodePageToWide, UnsupportedCodePageKeepsAsciiAndReplacesTheRest) {
    const std::uint8_t bytes[] = {0x41, 0xE9};
    EXPECT_EQ(CodePageToWide(bytes, 2, 12345), Units({'A', 0xFFFD}));
    const std::uint8_t all[] = {0x00, 0x7F, 0x80, 0xFF};
    EXPECT_EQ(CodePageToWide(all, 4, 0xFFFFFFFFu), Units({0x0000, 0x007F, 0xFFFD, 0xFFFD}));
}

TEST(CodePageToWide, EmptyInputGivesEmptyText) {
    const std::uint8_t bytes[] = {0x41};
    EXPECT_EQ(CodePageToWide(nullptr, 1, 1252), L"");
    EXPECT_EQ(CodePageToWide(bytes, 0, 1252), L"");
}

// The right text depends on the machine, so two calls are compared with each other instead of with
// a fixed table.
TEST(CodePageToWide, SystemCodePagesStandForTheMachinesOnes) {
    std::vector<std::uint8_t> bytes;
    for (unsigned b = 0x20; b < 0x100; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(CodePageToWide(bytes.data(), bytes.size(), platform::kCodePageOem),
              CodePageToWide(bytes.data(), bytes.size(), platform::OemCodePage()));
    EXPECT_EQ(CodePageToWide(bytes.data(), bytes.size(), platform::kCodePageAnsi),
              CodePageToWide(bytes.data(), bytes.size(), platform::AnsiCodePage()));
}

// Windows decodes double-byte code pages without error: a lead byte takes the next byte with it
// (unless that is NUL or missing) and a pair without a mapping becomes the stand-in character.
TEST(CodePageToWide, BrokenDoubleByteTextDecodesAsWindowsDecodesIt) {
    const CodePageCase cases[] = {
        {932, {'A', 'B', 0x93}, Units({'A', 'B', 0x30FB})},
        {932, {0x93, 0x20, 'A'}, Units({0x30FB, 'A'})},
        {932, {0x81, 0x7F}, Units({0x30FB})},
        {932, {0x93, 0x00, 'A'}, Units({0x30FB, 0x0000, 'A'})},
        {932, {0x80, 0xA0, 0xFD, 0xFF}, Units({0x0080, 0xF8F0, 0xF8F1, 0xF8F3})},
        {936, {'A', 0xD6}, Units({'A', '?'})},
        {936, {0x80, 0xFF}, Units({0x20AC, 0xF8F5})},
        {949, {0xC7, 0x20, 0xFF}, Units({'?', 0xF8F7})},
        {950, {0xA4, 0x0A, 0x80}, Units({'?', 0x0080})},
    };
    for (const CodePageCase& c : cases) {
        EXPECT_EQ(CodePageToWide(c.bytes.data(), c.bytes.size(), c.codePage), c.expected) << "code page " << c.codePage;
    }
}

TEST(CodePageToWide, FirstUseFromManyThreadsAtOnceGivesOneAnswer) {
    std::vector<std::uint8_t> bytes;
    for (unsigned b = 1; b < 0x100; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
    const std::uint32_t codePages[] = {850, 1256, 936, 10000};
    // Sized before the threads start. Each thread appends to its own element, so no lock is needed
    // and the outer vector never moves.
    std::vector<std::vector<std::wstring>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t codePage : codePages) {
                seen[t].push_back(CodePageToWide(bytes.data(), bytes.size(), codePage));
            }
        });
    }
    // The results may be read only after these joins.
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < std::size(codePages); ++i) {
        // A later call on one thread is the reference for the eight results of that code page.
        const std::wstring once = CodePageToWide(bytes.data(), bytes.size(), codePages[i]);
        for (const auto& results : seen) EXPECT_EQ(results[i], once) << "code page " << codePages[i];
    }
}

struct LowerCase {
    std::wstring input;
    std::wstring expected;
};

TEST(ToLowerInvariant, LowerCasesEveryScriptUnitForUnit) {
    const LowerCase cases[] = {
        {L"", L""},
        {L"ABC xyz 019 .-_", L"abc xyz 019 .-_"},
        {L"C:\\Users\\DATA.TXT", L"c:\\users\\data.txt"},
        {Units({0x00C9, 0x00C0, 0x00C7, 0x00D6, 0x00DE}), Units({0x00E9, 0x00E0, 0x00E7, 0x00F6, 0x00FE})},
        {Units({0x00DF, 0x00FF}), Units({0x00DF, 0x00FF})},
        {Units({0x0391, 0x0392, 0x03A3}), Units({0x03B1, 0x03B2, 0x03C3})},  // no final sigma
        {Units({0x041F, 0x0420, 0x0418, 0x0412, 0x0401}), Units({0x043F, 0x0440, 0x0438, 0x0432, 0x0451})},
        {Units({0x0531, 0x10A0, 0xFF21}), Units({0x0561, 0x2D00, 0xFF41})},
        {Units({0x0100, 0x0178, 0x1E9E}), Units({0x0101, 0x00FF, 0x1E9E})},
        // Characters Windows' invariant table keeps although Unicode gives them a lower case.
        {Units({0x0130, 0x01C5, 0x03F4, 0x2126, 0x212A, 0x212B}),
         Units({0x0130, 0x01C5, 0x03F4, 0x2126, 0x212A, 0x212B})},
        // Unpaired surrogates and NULs pass through.
        {Units({0xD800, 'A', 0xDC00, 0x0000, 'B'}), Units({0xD800, 'a', 0xDC00, 0x0000, 'b'})},
    };
    for (const LowerCase& c : cases) {
        const std::wstring lowered = ToLowerInvariant(c.input);
        EXPECT_EQ(lowered, c.expected);
        // Also guards the table itself, since a row whose expected text has another length than
        // its input fails here.
        EXPECT_EQ(lowered.size(), c.input.size());
    }
}

TEST(WideToUtf16LeBytes, WritesLittleEndianUnits) {
    const std::string bytes = WideToUtf16LeBytes(Units({'A', 0x00E9, 0xD83D, 0xDE00, 0xFEFF}));
    // The length is given because the second byte is already NUL. Five units make ten bytes;
    // 0xFEFF is written in its place like any other unit, and no mark is put in front.
    const std::string expected("\x41\x00\xE9\x00\x3D\xD8\x00\xDE\xFF\xFE", 10);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(WideToUtf16LeBytes(L""), "");
}

}  // namespace
}  // namespace velmora::core
