/*
 * Turns a file system's free cluster runs into device byte ranges, joining neighbours as they
 * arrive. The callback passed to ForEachFreeRun appends to the caller's list and, once that list
 * is long, widens the allowed gap and merges in place. Both the appending and the merging depend
 * on ranges staying sorted and disjoint. Arithmetic overflow travels as an exception and ends as
 * an empty list.
 */
#include "engine/carve/free_ranges.h"

#include <algorithm>
#include <stdexcept>

namespace velmora::engine::carve {
namespace {

// Compacting well below the trigger leaves room for 524288 more ranges before the next merge pass.
constexpr std::size_t kCompactAt = 1048576;
constexpr std::size_t kCompactTo = 524288;
constexpr std::uint64_t kMax = ~std::uint64_t{0};

struct RangeOverflow : std::runtime_error {
    RangeOverflow() : std::runtime_error("free range overflow") {}
};

std::uint64_t CheckedMul(std::uint64_t a, std::uint64_t b) {
    // The test for zero keeps the division defined; a product with zero cannot overflow.
    if (a != 0 && b > kMax / a) throw RangeOverflow();
    return a * b;
}

std::uint64_t CheckedAdd(std::uint64_t a, std::uint64_t b) {
    if (b > kMax - a) throw RangeOverflow();
    return a + b;
}

// Joins ranges whose start lies within `gap` after the end of the previous kept range.
void MergeWithGap(std::vector<ByteRange>& ranges, std::uint64_t gap) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (kept > 0) {
            ByteRange& last = ranges[kept - 1];
            const std::uint64_t lastEnd = last.offset + last.length;
            // The unsigned difference needs sorted, disjoint input. With gap 4096, {0, 4096} and
            // {8192, 4096} lie exactly 4096 apart and become {0, 12288}.
            if (ranges[i].offset - lastEnd <= gap) {
                last.length = ranges[i].offset + ranges[i].length - last.offset;
                continue;
            }
        }
        ranges[kept++] = ranges[i];
    }
    ranges.resize(kept);
}

}  // namespace

bool FreeRanges(fs::IFileSystem& fileSystem, std::uint64_t volumeOffset, const core::CancelToken& cancel,
                std::vector<ByteRange>& out) {
    out.clear();
    try {
        const fs::FsInfo info = fileSystem.Info();
        if (info.clusterSize == 0) return false;
        const std::uint64_t cluster = info.clusterSize;
        const std::uint64_t base = CheckedAdd(volumeOffset, info.clusterZeroOffset);
        // Stays 0 until the first compaction, so that until then only touching or overlapping runs
        // join.
        std::uint64_t gap = 0;
        const bool walked = fileSystem.ForEachFreeRun(
            [&](std::uint64_t first, std::uint64_t count) {
                const std::uint64_t start = CheckedAdd(base, CheckedMul(first, cluster));
                const std::uint64_t length = CheckedMul(count, cluster);
                // Called only for its throw: later sums of offset and length then cannot wrap.
                CheckedAdd(start, length);
                if (length == 0) return true;
                if (!out.empty()) {
                    ByteRange& last = out.back();
                    const std::uint64_t lastEnd = last.offset + last.length;
                    // Runs come in increasing order; one that overlaps the last is joined too.
                    if (start <= lastEnd || start - lastEnd <= gap) {
                        last.length = std::max(lastEnd, start + length) - last.offset;
                        return true;
                    }
                }
                out.push_back({start, length});
                if (out.size() >= kCompactAt) {
                    do {
                        // One cluster, then doubled, and kept between compactions. It saturates
                        // instead of wrapping to 0; at kMax everything joins into one range, so
                        // the loop ends.
                        gap = gap == 0 ? cluster : (gap >= (std::uint64_t{1} << 63) ? kMax : gap * 2);
                        MergeWithGap(out, gap);
                    } while (out.size() > kCompactTo);
                }
                return true;
            },
            cancel);
        if (!walked) {
            out.clear();
            return false;
        }
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

}  // namespace velmora::engine::carve
