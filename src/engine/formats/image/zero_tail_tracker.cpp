/*
 * Cuts the data at 512-byte block ends and remembers across calls where the last non-zero byte
 * ended, so a block may arrive in several pieces.
 */
#include "engine/formats/image/zero_tail_tracker.h"

namespace velmora::engine::formats::image {

bool ZeroTailTracker::Scan(std::uint64_t position, const std::uint8_t* bytes, std::uint64_t length) {
    std::uint64_t i = 0;
    while (!found && i < length) {
        // One piece up to the end of the current block: only its last non-zero byte matters.
        const std::uint64_t p = position + i;
        const std::uint64_t toBlockEnd = kBlockSize - p % kBlockSize;
        const std::uint64_t n = toBlockEnd < length - i ? toBlockEnd : length - i;
        for (std::uint64_t k = n; k-- > 0;) {
            if (bytes[i + k] != 0) {
                lastNonZeroEnd = p + k + 1;
                break;
            }
        }
        i += n;
        // Only a completed block is judged: from p = 700, n = 324 reaches 1024, and the block at
        // 512 is zero if lastNonZeroEnd is at most 512.
        if (n == toBlockEnd) {
            const std::uint64_t blockStart = p + n - kBlockSize;
            if (blockStart >= minStart && blockStart >= lastNonZeroEnd) {
                found = true;
                zeroBlockStart = blockStart;
            }
        }
    }
    return found;
}

}  // namespace velmora::engine::formats::image
