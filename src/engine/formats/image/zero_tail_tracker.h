#pragma once
// The end of data that has no length field and no end marker (bare JPEG XL codestreams, ZIP image
// data in PSD, RW2 sensor data): the file is taken to end after its last non-zero byte before the
// first all-zero 512-byte block. Blocks are aligned to the candidate's first byte, not the disk,
// so a candidate whose data happens to hold a zero sector is still cut there.
#include <cstdint>

namespace velmora::engine::formats::image {

struct ZeroTailTracker {
    std::uint64_t minStart = 0;        // a zero block must start at or after this offset
    std::uint64_t lastNonZeroEnd = 0;  // just after the last non-zero byte seen
    std::uint64_t zeroBlockStart = 0;  // where the zero block found starts
    bool found = false;                // a zero block was found; nothing more is scanned

    static constexpr std::uint64_t kBlockSize = 512;

    // The `length` bytes at candidate offset `position`, in order after every earlier call.
    // Returns `found`.
    bool Scan(std::uint64_t position, const std::uint8_t* bytes, std::uint64_t length);
};

}  // namespace velmora::engine::formats::image
