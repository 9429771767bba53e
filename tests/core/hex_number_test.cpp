/*
 * Checks hexadecimal texts from a table: minDigits pads with zeros but never cuts (0x12345 keeps
 * five digits when two are asked), zero still prints one digit, and widths beyond 16 digits are
 * honoured.
 */
#include "core/hex_number.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::core {
namespace {

TEST(HexNumberText, UpperCaseDigitsPaddedToTheWidthAsked) {
    struct Case {
        std::uint64_t value;
        unsigned minDigits;
        const wchar_t* expected;
    } const cases[] = {
        {0, 0, L"0x0"},
        {0xF8, 2, L"0xF8"},
        {446, 8, L"0x000001BE"},
        {0x12345, 2, L"0x12345"},
        {0x1234ABCD, 16, L"0x000000001234ABCD"},
        {std::numeric_limits<std::uint64_t>::max(), 20, L"0x0000FFFFFFFFFFFFFFFF"},
        {1, 20, L"0x00000000000000000001"},
    };
    for (const Case& c : cases) EXPECT_EQ(HexNumberText(c.value, c.minDigits), c.expected) << c.value;
}

}  // namespace
}  // namespace velmora::core
