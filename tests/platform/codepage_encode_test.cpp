#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "platform/text_case.h"

namespace velmora::platform {
namespace codepage_encode_test {

TEST(CodePageEncode, OneByteWithoutBestFit) {
    std::uint8_t byte = 0;
    EXPECT_TRUE(EncodeCodePageUnit(437, L'A', byte));
    EXPECT_EQ(byte, 'A');
    EXPECT_TRUE(EncodeCodePageUnit(437, L'\u00C5', byte));  // Å
    EXPECT_EQ(byte, 0x8F);
    EXPECT_TRUE(EncodeCodePageUnit(850, L'\u00D8', byte));  // Ø exists in 850 ...
    EXPECT_EQ(byte, 0x9D);
    EXPECT_FALSE(EncodeCodePageUnit(437, L'\u00D8', byte));  // ... but not in 437, and no look-alike is taken
    EXPECT_FALSE(EncodeCodePageUnit(437, L'\u65E5', byte));
    EXPECT_FALSE(EncodeCodePageUnit(65001, L'\u00E9', byte));
    // Every byte of a single-byte code page encodes back to itself.
    for (unsigned value = 0x20; value < 0x100; ++value) {
        const auto in = static_cast<std::uint8_t>(value);
        std::wstring decoded;
        ASSERT_TRUE(DecodeCodePage(437, &in, 1, decoded));
        ASSERT_TRUE(EncodeCodePageUnit(437, decoded[0], byte)) << value;
        EXPECT_EQ(byte, in);
    }
}

TEST(TextCase, UpperCaseInvariant) {
    std::wstring text = L"abc \u00E5\u00E9\u00FF\u03C3 123";
    ASSERT_TRUE(UpperCaseInvariant(text));
    EXPECT_EQ(text, L"ABC \u00C5\u00C9\u0178\u03A3 123");
}

}  // namespace
}  // namespace velmora::platform
