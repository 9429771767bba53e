// Every upper byte of the code pages that names on disks come in, against tables made from
// Python's codecs (codepage_tables.h), byte by byte and as one text. The same test runs natively
// (iconv) and under Windows (MultiByteToWideChar), so both sides are held to one table.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/codepage_tables.h"
#include "core/text.h"

namespace velmora::core::test {

// A failing case names its code page instead of dumping the table's bytes.
void PrintTo(const CodePageTable& table, std::ostream* os) { *os << table.name; }

}  // namespace velmora::core::test

namespace velmora::core {
namespace text_codepage_test {

using test::CodePageTable;
using test::kCodePageTables;
using test::kNotCompared;

std::string Hex(unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int shift = 12; shift >= 0; shift -= 4) text.push_back(digits[(value >> shift) & 0xF]);
    return text;
}

class CodePageTableTest : public ::testing::TestWithParam<CodePageTable> {};

TEST_P(CodePageTableTest, EachUpperByteAloneGivesTheTablesUnit) {
    const CodePageTable& table = GetParam();
    for (unsigned b = 0x80; b < 0x100; ++b) {
        const std::uint16_t expected = table.high[b - 0x80];
        if (expected == kNotCompared) continue;
        const auto byte = static_cast<std::uint8_t>(b);
        const std::wstring text = CodePageToWide(&byte, 1, table.codePage);
        ASSERT_EQ(text.size(), 1u) << table.name << " byte " << Hex(b);
        EXPECT_EQ(Hex(static_cast<unsigned>(text[0])), Hex(expected)) << table.name << " byte " << Hex(b);
    }
}

TEST_P(CodePageTableTest, AllBytesAsOneTextGiveOneUnitEach) {
    const CodePageTable& table = GetParam();
    std::vector<std::uint8_t> bytes;
    for (unsigned b = 0; b < 0x100; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
    const std::wstring text = CodePageToWide(bytes.data(), bytes.size(), table.codePage);
    ASSERT_EQ(text.size(), 256u) << table.name;
    for (unsigned b = 0; b < 0x80; ++b) {
        EXPECT_EQ(Hex(static_cast<unsigned>(text[b])), Hex(b)) << table.name << " byte " << Hex(b);
    }
    for (unsigned b = 0x80; b < 0x100; ++b) {
        const std::uint16_t expected = table.high[b - 0x80];
        if (expected == kNotCompared) continue;
        EXPECT_EQ(Hex(static_cast<unsigned>(text[b])), Hex(expected)) << table.name << " byte " << Hex(b);
    }
}

INSTANTIATE_TEST_SUITE_P(CodePages, CodePageTableTest, ::testing::ValuesIn(kCodePageTables),
                         [](const ::testing::TestParamInfo<CodePageTable>& info) {
                             return std::string("CodePage") + std::to_string(info.param.codePage);
                         });

}  // namespace
}  // namespace velmora::core
