#pragma once
// Overflow-checked arithmetic on values read from disk, for the detectors.
#include <cstdint>

namespace velmora::engine::fs::detect {

[[nodiscard]] constexpr bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// a × b into `out`; false (out untouched) when the product does not fit in 64 bits.
[[nodiscard]] constexpr bool MulFits(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > ~std::uint64_t{0} / a) return false;
    out = a * b;
    return true;
}

// a + b into `out`; false (out untouched) when the sum wraps.
[[nodiscard]] constexpr bool AddFits(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (b > ~std::uint64_t{0} - a) return false;
    out = a + b;
    return true;
}

}  // namespace velmora::engine::fs::detect
