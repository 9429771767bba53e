#include <windows.h>

#include <climits>

#include "platform/codepage.h"

namespace velmora::platform {

bool DecodeCodePage(std::uint32_t codePage, const std::uint8_t* bytes, std::size_t length, std::wstring& out) {
    out.clear();
    if (bytes == nullptr || length == 0 || length > INT_MAX) return false;
    const auto* input = reinterpret_cast<const char*>(bytes);
    const int needed = ::MultiByteToWideChar(codePage, 0, input, static_cast<int>(length), nullptr, 0);
    if (needed <= 0) return false;
    out.resize(static_cast<std::size_t>(needed));
    const int written = ::MultiByteToWideChar(codePage, 0, input, static_cast<int>(length), out.data(), needed);
    if (written <= 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(written));
    return true;
}

std::uint32_t OemCodePage() { return ::GetOEMCP(); }

}  // namespace velmora::platform
