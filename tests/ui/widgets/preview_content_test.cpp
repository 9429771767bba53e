/*
 * Checks how a file's first bytes become a preview: first the choice between text, image and hex
 * view, then the decoding of text. Both are plain functions over a byte range, so tables of inputs
 * are enough and no file or widget is needed. The guess also looks at the name, while the decoder
 * is told the full file size, so that it can tell a file that ends from data that has not all
 * arrived.
 */
#include "ui/widgets/preview_content.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::ui {
namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(PreviewGuess, ModesFromNameAndFirstBytes) {
    // Both strings are 100 bytes long and lie on either side of the limit for control characters:
    // 3 x 50 = 150 is more than 100 and means hex, 2 x 50 = 100 just passes as text.
    std::string ascii = Repeat('a', 97);
    const std::string threeControls = ascii + "\x01\x01\x01";
    const std::string twoControls = ascii + "x\x01\x01";
    struct Case {
        const wchar_t* name;
        std::string bytes;
        PreviewMode mode;
    };
    // Strings with zero bytes are built with an explicit length, since a plain literal would end
    // at the first zero. An incomplete UTF-8 character is forgiven only at the very end, where the
    // sample may have been cut; a stray byte further in means hex.
    const Case cases[] = {
        {L"NOTES.TXT", std::string("\x00\x01\x02\xFF", 4), PreviewMode::Text},   // extension wins
        {L"C:\\a.b\\photo.jpg", "\x89PNG\r\n\x1a\n", PreviewMode::Image},
        {L"dir/.txt", std::string("\x00\x00", 2), PreviewMode::Hex},             // a leading dot is no extension
        {L"empty.bin", "", PreviewMode::Hex},
        {L"x", "\x89PNG", PreviewMode::Image},
        {L"x", "GIF89a", PreviewMode::Image},
        {L"x", std::string("II\x2A\x00", 4), PreviewMode::Image},
        {L"x", "RIFF1234WEBP", PreviewMode::Image},
        {L"x", "\xEF\xBB\xBFhello", PreviewMode::Text},
        {L"x", "\xFF\xFEh", PreviewMode::Text},
        {L"x", std::string("h\0e\0l\0l\0o\0", 10), PreviewMode::Text},          // UTF-16 without a mark
        {L"x", std::string("\0h\0e\0l\0l\0o", 10), PreviewMode::Text},
        {L"x", threeControls, PreviewMode::Hex},                                 // 100 < 150
        {L"x", twoControls, PreviewMode::Text},                                  // 100 >= 100
        {L"x", std::string("abcdefgh\0ijklmnop", 17), PreviewMode::Hex},
        {L"x", "caf\xE9 au lait", PreviewMode::Hex},                             // not UTF-8
        {L"x", "caf\xC3", PreviewMode::Text},                                    // a cut last character
        {L"x", "\xC3", PreviewMode::Text},
        {L"x", "\xE2\x82\xAC\x80\x80\x80", PreviewMode::Hex},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GuessPreviewMode(c.name, Bytes(c.bytes), c.bytes.size()), c.mode)
            << std::string(c.name, c.name + std::wcslen(c.name)) << " / " << c.bytes.size();
    }
}

TEST(PreviewText, DecodingTable) {
    struct Case {
        std::string bytes;
        std::uint64_t fileSize;
        std::wstring text;
        TextEncodingKind kind;
        bool truncated;
    };
    // The size decides what an unfinished last character means. With "caf\xE9" all 4 of 4 bytes
    // are there, so it is not UTF-8 and the code page is used; with "ab\xC3" only 3 of 1000 have
    // arrived, so the last byte is dropped. Literals are split before a letter such as b, which a
    // hex escape would otherwise swallow.
    const Case cases[] = {
        {std::string("\xFF\xFEh\0i\0", 6), 6, L"hi", TextEncodingKind::Utf16Le, false},
        {std::string("\xFE\xFF\0h\0i", 6), 6, L"hi", TextEncodingKind::Utf16Be, false},
        {"\xEF\xBB\xBF" "abc", 6, L"abc", TextEncodingKind::Utf8Bom, false},
        {std::string("h\0i\0!\0", 6), 6, L"hi!", TextEncodingKind::Utf16Le, false},
        {"caf\xE9", 4, L"caf\u00E9", TextEncodingKind::CodePage, false},
        {"\xFF", 1, L"\u00FF", TextEncodingKind::CodePage, false},              // one byte is no mark
        // Delivery stopped short of the file: the cut character goes, the rest is UTF-8.
        {"ab\xC3", 1000, L"ab", TextEncodingKind::Utf8, true},
        {"\xEF\xBB\xBF\xE2\x82", 70000, L"", TextEncodingKind::Utf8Bom, true},
        // A pair cut in half by the end of what arrived.
        {std::string("\xFF\xFE" "a\0\x3D\xD8", 6), 8, L"a", TextEncodingKind::Utf16Le, true},
        {"a\x01" "b\tc\r\n\x7F", 8, L"a\uFFFDb\tc\r\n\uFFFD", TextEncodingKind::Utf8, false},
        {"", 0, L"", TextEncodingKind::Utf8, false},
    };
    for (const Case& c : cases) {
        const PreviewText decoded = DecodePreviewText(Bytes(c.bytes), c.bytes.size(), c.fileSize);
        EXPECT_EQ(decoded.text, c.text) << c.bytes.size();
        EXPECT_EQ(decoded.kind, c.kind) << c.bytes.size();
        EXPECT_EQ(decoded.truncated, c.truncated) << c.bytes.size();
        EXPECT_EQ(decoded.codePage, c.kind == TextEncodingKind::CodePage ? 1252u : 65001u);
    }
    // 0 and 65001 (UTF-8) are replaced by 1252, because this fallback is for bytes that have
    // already failed as UTF-8.
    for (auto [system, used] : {std::pair{0u, 1252u}, {65001u, 1252u}, {932u, 932u}, {1251u, 1251u}}) {
        EXPECT_EQ(PreviewCodePageFor(system), used) << system;
    }
}

}  // namespace
}  // namespace velmora::ui
