// Executable version names: resource sections built from the PE resource layout, with version
// data whose OriginalFilename and InternalName strings vary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/formats/misc/pe_version.h"
#include "support/byte_build.h"

namespace velmora::test {
namespace pe_version_test {

using engine::formats::misc::DescribeFromVersion;

// Builds an executable's resource bytes by hand and checks which name and extension the version
// reader takes from them. Text and Block nest into version data, Resources wraps that in a
// directory tree, and Describe runs the reader on the result. Lengths and offsets come from
// finished inner bytes, so the data is built from the inside out. The address here goes both into
// the data entry and to the reader; the two have to agree for the entry to point into the buffer.
constexpr std::uint32_t kResourceRva = 0x3000;

// Each UTF-16 unit goes in low byte first, as Windows resources store it, and the terminator is
// one whole zero unit.
void Utf16(Bytes& b, const std::u16string& s, bool terminate) {
    for (const char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminate) b.insert(b.end(), {0, 0});
}

void Pad4(Bytes& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}

// One version block: length, value length, type, key, value, children.
Bytes Block(const std::u16string& key, const Bytes& value, std::uint16_t valueLength, std::uint16_t type,
            const std::vector<Bytes>& children = {}) {
    // The six header bytes are only reserved here, because the total length is not known until the
    // children are in.
    Bytes b(6, 0);
    Utf16(b, key, true);
    // Padding counts from the start of this block. It stays right after nesting, since every
    // finished block is a multiple of four long and starts at one in its parent. VS_VERSION_INFO
    // takes 6 + 32 = 38 bytes, so two more bring its value to 40.
    Pad4(b);
    b.insert(b.end(), value.begin(), value.end());
    Pad4(b);
    for (const Bytes& c : children) {
        b.insert(b.end(), c.begin(), c.end());
        Pad4(b);
    }
    // The length takes in header, padding and children, and has to fit the 16-bit field.
    U16(b, 0, static_cast<std::uint32_t>(b.size()));
    U16(b, 2, valueLength);
    U16(b, 4, type);
    return b;
}

Bytes Text(const std::u16string& key, const std::u16string& value) {
    Bytes v;
    Utf16(v, value, true);
    // For text the value length counts UTF-16 units with the terminator, not bytes: "setup" gives
    // 6 though it fills 12 bytes, and an empty value gives 1.
    return Block(key, v, static_cast<std::uint16_t>(value.size() + 1), 1);
}

Bytes VersionData(const std::vector<Bytes>& strings, const std::u16string& rootKey = u"VS_VERSION_INFO") {
    // The fixed part is plain filler, so the names expected below cannot depend on what it holds.
    const Bytes fixed(52, 0xAB);
    const Bytes table = Block(u"040904B0", {}, 0, 1, strings);
    const Bytes stringInfo = Block(u"StringFileInfo", {}, 0, 1, {table});
    const Bytes varInfo = Block(u"VarFileInfo", {}, 0, 1, {Block(u"Translation", {9, 4, 0xB0, 4}, 4, 0)});
    // VarFileInfo goes first, so the strings are found only by stepping over a sibling block.
    return Block(rootKey, fixed, 52, 0, {varInfo, stringInfo});
}

// Root directory (type 16), name level, language level, data entry, then the version data.
Bytes Resources(const Bytes& version, std::uint16_t rootEntries = 1) {
    // With one root entry the name level starts at 24, the language level at 48, the data entry at
    // 72 and the version data at 88.
    const std::size_t names = 16 + 8 * std::size_t{rootEntries};
    const std::size_t languages = names + 24;
    const std::size_t entry = languages + 24;
    const std::size_t data = entry + 16;
    Bytes r(data + version.size(), 0);
    U16(r, 14, rootEntries);
    for (std::size_t k = 0; k + 1 < rootEntries; ++k) U32(r, 16 + 8 * k, 3);  // icons, data entries
    U32(r, names - 8, 16);
    // The high bit marks an offset to a further directory; the language entry leaves it clear
    // because it leads to a data entry.
    U32(r, names - 4, 0x80000000u | static_cast<std::uint32_t>(names));
    U16(r, names + 14, 1);
    U32(r, names + 16, 1);
    U32(r, names + 20, 0x80000000u | static_cast<std::uint32_t>(languages));
    U16(r, languages + 14, 1);
    U32(r, languages + 16, 0x409);
    U32(r, languages + 20, static_cast<std::uint32_t>(entry));
    // The data entry holds an address in the loaded image, not an offset into this buffer: 0x3000
    // + 88 = 0x3058 for one root entry.
    U32(r, entry, kResourceRva + static_cast<std::uint32_t>(data));
    U32(r, entry + 4, static_cast<std::uint32_t>(version.size()));
    std::copy(version.begin(), version.end(), r.begin() + static_cast<std::ptrdiff_t>(data));
    return r;
}

struct Named {
    std::wstring name;
    std::string extension;
};

Named Describe(const Bytes& resources, const std::string& imageExtension = "exe") {
    engine::carve::HeaderMatch match;
    DescribeFromVersion(&resources, kResourceRva, imageExtension, match);
    return {match.name, match.extension};
}

TEST(PeVersion, NamesAndExtensions) {
    struct Case {
        const char* what;
        std::vector<Bytes> strings;
        std::string image;
        std::wstring name;
        std::string extension;
    };
    const Case cases[] = {
        {"a path ending in Tool.EXE and a blank", {Text(u"OriginalFilename", u"C:\\build\\Tool.EXE ")}, "exe", L"Tool", "exe"},
        {"empty OriginalFilename, InternalName setup",
         {Text(u"OriginalFilename", u""), Text(u"InternalName", u"setup")}, "dll", L"setup", "dll"},
        {"OriginalFilename wins over InternalName",
         {Text(u"InternalName", u"inner"), Text(u"OriginalFilename", u"outer.dll")}, "exe", L"outer", "dll"},
        {"an extension that is not an executable's", {Text(u"OriginalFilename", u"report.pdf")}, "exe", L"report.pdf", "exe"},
        {"only dots", {Text(u"OriginalFilename", u"...")}, "exe", L"", "exe"},
        {"a control character", {Text(u"OriginalFilename", u"a\x01z.exe")}, "exe", L"", "exe"},
        {"EFI image named loader.exe", {Text(u"OriginalFilename", u"loader.exe")}, "efi", L"", "efi"},
        {"EFI image named loader", {Text(u"OriginalFilename", u"loader")}, "efi", L"loader", "efi"},
        {"ax", {Text(u"OriginalFilename", u"Filter.AX")}, "dll", L"Filter", "ax"},
        {"trailing dots and a slash", {Text(u"OriginalFilename", u"dir/tool.exe..")}, "exe", L"tool", "exe"},
        {"no version strings", {Text(u"ProductName", u"Thing")}, "sys", L"", "sys"},
    };
    for (const Case& c : cases) {
        const Named n = Describe(Resources(VersionData(c.strings)), c.image);
        EXPECT_EQ(n.name, c.name) << c.what;
        EXPECT_EQ(n.extension, c.extension) << c.what;
    }
}

TEST(PeVersion, BrokenStructuresGiveNoName) {
    const std::vector<Bytes> strings = {Text(u"OriginalFilename", u"tool.exe")};
    EXPECT_EQ(Describe(Resources(VersionData(strings))).name, L"tool");
    // One changed letter in the root key is enough to lose the name, though all lengths stay the
    // same.
    EXPECT_EQ(Describe(Resources(VersionData(strings, u"VS_VERSION_INFP"))).name, L"");
    // 4,096 root entries are still searched and 4,097 are not. The version entry is the last one,
    // so the reader has to get through all the others first.
    EXPECT_EQ(Describe(Resources(VersionData(strings), 4096)).name, L"tool");
    EXPECT_EQ(Describe(Resources(VersionData(strings), 4097)).name, L"");
    // Cut anywhere: never a crash, never a name read past the bytes.
    const Bytes whole = Resources(VersionData(strings));
    for (std::size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        const Named named = Describe(cut);
        // A cut may cost the name but must not shorten or change it, so either the empty or the
        // full name passes.
        EXPECT_TRUE(named.name.empty() || named.name == L"tool") << n;
        EXPECT_EQ(named.extension, "exe") << n;
    }
    // Nothing gathered: the image's own extension only.
    engine::carve::HeaderMatch match;
    DescribeFromVersion(nullptr, kResourceRva, "sys", match);
    EXPECT_EQ(match.extension, "sys");
    EXPECT_TRUE(match.name.empty());
}

}  // namespace
}  // namespace velmora::test
