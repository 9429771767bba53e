#pragma once
// One bit per cluster or block of a volume; runs of set or clear bits are walked a word at a time.
#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::engine {

struct Bitmap {
    std::vector<std::uint64_t> words;  // bit i is bit (i % 64) of words[i / 64]
    std::uint64_t bitCount = 0;        // bits of the last word at or past bitCount stay 0

    // n bits, all clear. A count above 2^43 (near 2^64 ceil(n / 64) would wrap to a handful of
    // words under a huge bitCount) is refused: false, and the bitmap is left empty (no words, no
    // bits). Too little memory for a count below the cap throws std::bad_alloc.
    bool Reset(std::uint64_t n);
    // Sets [first, first + count) cut to bitCount; a huge count cannot wrap.
    void SetRange(std::uint64_t first, std::uint64_t count);
    [[nodiscard]] bool Test(std::uint64_t bit) const {
        return bit < bitCount && ((words[bit >> 6] >> (bit & 63)) & 1u) != 0;
    }
    // Calls back once per maximal run of bits equal to `set` inside [from, min(to, bitCount)),
    // in ascending order. An empty callback throws std::bad_function_call at its first call.
    void ForEachRun(bool set, const std::function<void(std::uint64_t first, std::uint64_t count)>& callback,
                    std::uint64_t from, std::uint64_t to) const;
};

}  // namespace velmora::engine
