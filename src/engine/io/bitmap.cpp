#include "engine/io/bitmap.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace velmora::engine {
namespace {

// 2^43 bits are 1 TiB of words, far beyond any volume's clusters (an 8 EiB volume of 1 MiB
// clusters has 2^43). A count above it comes from damaged metadata, and asking the allocator for
// it would end a sanitizer build instead of failing.
constexpr std::uint64_t kMaxBits = std::uint64_t{1} << 43;

// First bit at or after pos (below end) whose value is `set`; end when there is none.
std::uint64_t FindBit(const std::vector<std::uint64_t>& words, bool set, std::uint64_t pos, std::uint64_t end) {
    while (pos < end) {
        std::uint64_t word = words[pos >> 6];
        if (!set) word = ~word;
        word >>= (pos & 63);
        if (word == 0) {
            pos = (pos | 63) + 1;
            continue;
        }
        pos += static_cast<std::uint64_t>(std::countr_zero(word));
        return std::min(pos, end);
    }
    return end;
}

}  // namespace

bool Bitmap::Reset(std::uint64_t n) {
    const std::uint64_t wordCount = n / 64 + (n % 64 != 0 ? 1 : 0);
    if (n > kMaxBits || wordCount > words.max_size() || wordCount > std::numeric_limits<std::size_t>::max()) {
        words.clear();
        bitCount = 0;
        return false;
    }
    words.assign(static_cast<std::size_t>(wordCount), 0);
    bitCount = n;
    return true;
}

void Bitmap::SetRange(std::uint64_t first, std::uint64_t count) {
    if (first >= bitCount) return;
    const std::uint64_t end = count > bitCount - first ? bitCount : first + count;
    std::uint64_t pos = first;
    while (pos < end) {
        const std::uint64_t shift = pos & 63;
        const std::uint64_t d = std::min<std::uint64_t>(64 - shift, end - pos);
        const std::uint64_t mask = d == 64 ? ~0ull : ((1ull << d) - 1) << shift;
        words[pos >> 6] |= mask;
        pos += d;
    }
}

void Bitmap::ForEachRun(bool set, const std::function<void(std::uint64_t, std::uint64_t)>& callback,
                        std::uint64_t from, std::uint64_t to) const {
    const std::uint64_t end = std::min(to, bitCount);
    std::uint64_t pos = from;
    while (pos < end) {
        const std::uint64_t start = FindBit(words, set, pos, end);
        if (start >= end) return;
        const std::uint64_t stop = FindBit(words, !set, start, end);
        callback(start, stop - start);
        pos = stop;
    }
}

}  // namespace velmora::engine
