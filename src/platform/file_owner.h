#pragma once
// The numeric owner of a file or folder on POSIX systems (Windows owners are SIDs and are handled
// by the protected-file rules of the win32 side; there these functions answer 50, not supported).
#include <cstdint>
#include <string_view>

namespace velmora::platform {

// The owner's user id, without following a final link.
[[nodiscard]] std::uint32_t GetFileOwnerId(std::wstring_view path, std::uint32_t& userId);
// Gives the file or folder (not a link's target) to user and group `userId`.
[[nodiscard]] std::uint32_t SetFileOwnerId(std::wstring_view path, std::uint32_t userId);

}  // namespace velmora::platform
