/*
 * File owner ids are not supported here: both calls return kNotSupported, and reading sets the id
 * to 0.
 */
#include "platform/file_owner.h"
#include "platform/win32_errors.h"

namespace velmora::platform {

std::uint32_t GetFileOwnerId(std::wstring_view, std::uint32_t& userId) {
    userId = 0;
    return win32err::kNotSupported;
}

std::uint32_t SetFileOwnerId(std::wstring_view, std::uint32_t) { return win32err::kNotSupported; }

}  // namespace velmora::platform
