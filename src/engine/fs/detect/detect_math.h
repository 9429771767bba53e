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

// A boot record found `distance` bytes after the start it names itself is that volume's backup
// copy, not the start of another volume. False when the sum does not fit.
[[nodiscard]] constexpr bool IsCopyOfClaimedStart(std::uint64_t position, std::uint64_t claimed,
                                                  std::uint64_t distance) {
    std::uint64_t copyAt = 0;
    return position != claimed && AddFits(claimed, distance, copyAt) && position == copyAt;
}

}  // namespace velmora::engine::fs::detect
