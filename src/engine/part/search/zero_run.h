#pragma once
// Runs of zero bytes at the positions a pass probes: every boot structure and superblock carries
// a non-zero signature inside the bytes its detector asks for, so a detector whose bytes are all
// zeros is not asked. Most of a disk is zeros.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velmora::engine::part::search {

inline constexpr std::uint64_t kZeroChunk = 4096;

inline const std::uint8_t* ZeroChunk() {
    static const std::uint8_t zeros[kZeroChunk] = {};
    return zeros;
}

// The first non-zero byte in [from, to) of `data`, or `to`. Whole chunks are compared with
// memcmp, which runs at memory speed; only a chunk that holds data is looked at byte by byte.
inline std::uint64_t FirstNonZero(const std::uint8_t* data, std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        const std::uint64_t n = std::min(kZeroChunk, to - from);
        if (std::memcmp(data + from, ZeroChunk(), n) != 0) {
            while (data[from] == 0) ++from;
            return from;
        }
        from += n;
    }
    return to;
}

// The run of zero bytes that starts at the position being probed, kept across ascending positions
// so that every byte is looked at about once.
class ZeroRun {
public:
    // Zero bytes from `at` on, looking no further than `limit`; offsets are into `data`.
    std::uint64_t At(const std::uint8_t* data, std::uint64_t at, std::uint64_t limit) {
        if (at > until_) {
            until_ = at;
            onData_ = false;
        }
        if (!onData_ && until_ < limit) {
            until_ = FirstNonZero(data, until_, limit);
            onData_ = until_ < limit;
        }
        return until_ - at;
    }
    // The buffer dropped `bytes` from its front.
    void Shift(std::uint64_t bytes) {
        if (until_ < bytes) {
            until_ = 0;
            onData_ = false;
        } else {
            until_ -= bytes;
        }
    }

private:
    // Every byte from the current position up to until_ is zero; with onData_ the byte at
    // until_ holds data.
    std::uint64_t until_ = 0;
    bool onData_ = false;
};

}  // namespace velmora::engine::part::search
