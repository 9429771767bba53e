#pragma once
// The running program's own build facts as raw bytes: its version resource and the headers of
// its image (which hold the link time). Callers parse them as untrusted data. POSIX builds carry
// neither and answer empty.
#include <cstdint>
#include <vector>

namespace velmora::platform {

// The RT_VERSION resource with id 1 of the program's own module.
[[nodiscard]] std::vector<std::uint8_t> OwnVersionResource();
// The first 4,096 bytes of the program's own module image (its DOS and PE headers).
[[nodiscard]] std::vector<std::uint8_t> OwnImageHeaders();

}  // namespace velmora::platform
