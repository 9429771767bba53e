/*
 * Collects digits from the lowest four bits upwards, then pads and prefixes them.
 */
#include "core/hex_number.h"

namespace velmora::core {

std::wstring HexNumberText(std::uint64_t value, unsigned minDigits) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring digits;
    // The body runs before the test, so 0 still yields one digit.
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (digits.size() < minDigits) digits.insert(0, minDigits - digits.size(), L'0');
    return L"0x" + digits;
}

}  // namespace velmora::core
