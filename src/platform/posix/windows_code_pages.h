#pragma once
// What Windows does with the bytes of its code pages, where glibc's iconv tables alone would give
// other text: the facts the posix code-page decoder needs to give the same text as
// MultiByteToWideChar without flags.
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform::posix {

// The iconv name of a Windows code page number.
[[nodiscard]] std::string IconvNameOfCodePage(std::uint32_t codePage);

// The unit Windows gives for `byte` standing alone in a single-byte code page or as a single
// byte of a double-byte one, where that is not what glibc gives (empty otherwise).
[[nodiscard]] std::optional<char16_t> WindowsSingleByte(std::uint32_t codePage, std::uint8_t byte);

// What Windows gives for a byte that the code page leaves undefined and that WindowsSingleByte
// does not list: the C1 control of the same value for 0x80-0x9F, U+FFFD (not known) otherwise.
[[nodiscard]] char16_t WindowsUndefinedByte(std::uint8_t byte);

// A double-byte code page as Windows splits it: which bytes lead a pair, and the character that
// stands for a pair without a mapping or a lead byte cut off by the end of the text.
struct DoubleByteLayout {
    std::uint8_t leadRanges[3][2] = {};  // inclusive first/last lead byte; unused ranges are {0, 0}
    char16_t defaultChar = u'?';

    [[nodiscard]] bool IsLead(std::uint8_t byte) const;
};
[[nodiscard]] std::optional<DoubleByteLayout> DoubleByteLayoutOf(std::uint32_t codePage);

}  // namespace velmora::platform::posix
