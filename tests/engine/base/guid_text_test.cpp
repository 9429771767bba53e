/*
 * Checks the conversion between GUID text and its 16 stored bytes: both directions against one
 * known pair, then the spellings the parser takes, then those it refuses.
 */
#include "engine/base/guid_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora::engine {
namespace guid_text_test {

// The first three groups are stored little-endian, so EBD0A0A2 lies as A2 A0 D0 EB; the last two
// groups keep the order in which they are written.
constexpr std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

TEST(GuidText, RoundTripsInOnDiskOrder) {
    std::uint8_t out[16] = {};
    ASSERT_TRUE(ParseGuid(L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", out));
    EXPECT_EQ(std::memcmp(out, kBasicData, 16), 0);
    EXPECT_EQ(GuidToText(kBasicData), L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
}

TEST(GuidText, AcceptedForms) {
    for (const wchar_t* text : {L"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", L"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}",
                                L"{ebd0a0a2-B9E5-4433-87c0-68B6B72699C7}"}) {
        // A fresh zeroed buffer for each spelling, so a match cannot be left over from the one
        // before.
        std::uint8_t out[16] = {};
        ASSERT_TRUE(ParseGuid(text, out)) << text;
        EXPECT_EQ(std::memcmp(out, kBasicData, 16), 0) << text;
    }
}

TEST(GuidText, RejectedFormsLeaveTheOutputAlone) {
    for (const wchar_t* text : {
             L"EBD0A0A2B9E5-4433-87C0-68B6B72699C7-",   // dash in the wrong place
             L"EBD0A0A2-B9E5-4433-87C068B6B72699C7",    // missing dash (35)
             L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C",    // 35 characters
             L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7A",  // 37 characters
             L"EBD0A0A2-B9E5 4433-87C0-68B6B72699C7",   // a blank
             L"EBD0A0A2-B9E5-4433-87G0-68B6B72699C7",   // not hexadecimal
             L"(EBD0A0A2-B9E5-4433-87C0-68B6B72699C7)", // 38 without braces
             L"",
         }) {
        std::uint8_t out[16];
        // A fill pattern that differs from zero and from the GUID's own bytes shows up even a
        // partial write before the parser gave up.
        std::memset(out, 0x5A, sizeof out);
        EXPECT_FALSE(ParseGuid(text, out)) << text;
        for (std::uint8_t b : out) ASSERT_EQ(b, 0x5A) << text;
    }
}

}  // namespace
}  // namespace velmora::engine
