// The strict UTF-8 test gives the same verdict on both sides: MultiByteToWideChar with
// MB_ERR_INVALID_CHARS in the Windows build, the written-out rules on Linux.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8_check.h"

namespace velmora::platform {
namespace utf8_check_test {

TEST(PlatformUtf8Check, AgreesWithTheWindowsRules) {
    struct Case {
        const char* what;
        std::string bytes;
        bool wellFormed;
    };
    // Several rows stand on either side of a limit: F4 8F BF BF is U+10FFFF and passes, F4 90 80
    // 80 is one past it and fails. The Latin-1 byte E9 fails because in UTF-8 it opens a
    // three-byte sequence that never follows.
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ASCII", "Band - Song", true},
        {"two-byte", "Caf\xC3\xA9", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"Latin-1 byte", "Caf\xE9", false},
        {"lone continuation", "\x80", false},
        {"overlong two-byte", "\xC0\x80", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"cut sequence", "ab\xE2\x82", false},
        {"lead without continuation", "\xC3" "A", false},
    };
    for (const Case& c : cases) {
        // The length is passed separately, so the check must stop at it; for the cut sequence that
        // means judging E2 82 as incomplete. The empty text has length 0 and counts as well
        // formed.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(IsWellFormedUtf8(bytes, c.bytes.size()), c.wellFormed) << c.what;
    }
}

}  // namespace
}  // namespace velmora::platform
