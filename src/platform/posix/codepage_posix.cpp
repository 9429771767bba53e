#include "platform/codepage.h"

namespace velmora::platform {

// Placeholder until the iconv tables land: report the code page as unavailable so callers
// take their byte-wise fallback.
bool DecodeCodePage(std::uint32_t, const std::uint8_t*, std::size_t, std::wstring& out) {
    out.clear();
    return false;
}

std::uint32_t OemCodePage() { return 437; }

}  // namespace velmora::platform
