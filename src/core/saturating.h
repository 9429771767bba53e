#pragma once
// Sums and products of sizes that come from disks: a corrupt count must pin at the largest value
// rather than wrap into a small one that passes every later bound.
#include <cstdint>
#include <limits>

namespace velmora::core {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

[[nodiscard]] constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > kU64Max - b ? kU64Max : a + b;
}

[[nodiscard]] constexpr std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kU64Max / b ? kU64Max : a * b;
}

}  // namespace velmora::core
