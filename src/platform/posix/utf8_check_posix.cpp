// The strict UTF-8 test that MultiByteToWideChar with MB_ERR_INVALID_CHARS applies on Windows,
// written out, since Linux has no system call with the same rules.
#include "platform/utf8_check.h"

namespace velmora::platform {
namespace {

// Length of the sequence a lead byte starts, and the range its first continuation byte must lie
// in to rule out overlong forms, surrogates and values past U+10FFFF (Unicode table 3-7).
struct Lead {
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
};

Lead LeadOf(std::uint8_t b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0};
}

}  // namespace

bool IsWellFormedUtf8(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return true;
    if (bytes == nullptr) return false;
    std::size_t at = 0;
    while (at < length) {
        const Lead lead = LeadOf(bytes[at]);
        if (lead.length == 0 || lead.length > length - at) return false;
        for (std::size_t i = 1; i < lead.length; ++i) {
            const std::uint8_t low = i == 1 ? lead.low : 0x80;
            const std::uint8_t high = i == 1 ? lead.high : 0xBF;
            if (bytes[at + i] < low || bytes[at + i] > high) return false;
        }
        at += lead.length;
    }
    return true;
}

}  // namespace velmora::platform
