/*
 * Validates UTF-8 by asking MultiByteToWideChar for the converted length only, with no output
 * buffer.
 */
#include <windows.h>

#include <climits>

#include "platform/utf8_check.h"

namespace velmora::platform {

bool IsWellFormedUtf8(const std::uint8_t* bytes, std::size_t length) {
    // MultiByteToWideChar fails on a zero length, so empty input is accepted before the call.
    if (length == 0) return true;
    if (bytes == nullptr || length > INT_MAX) return false;
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(bytes),
                                 static_cast<int>(length), nullptr, 0) > 0;
}

}  // namespace velmora::platform
