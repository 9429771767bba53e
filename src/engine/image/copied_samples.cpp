/*
 * Looks for a mismatch between a source and the bytes its image already holds. Points are picked
 * along the sequence of copied bytes, each is traced to the span holding it and widened to a piece
 * inside that span, and both sides are read into buffers and compared. The first mismatch ends the
 * search.
 */
#include "engine/image/copied_samples.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "engine/image/image_map.h"

namespace velmora::engine::image {
namespace {

// The piece of at most kSampleBytes inside `range` around `offset`, starting on a source sector.
ByteRange SampleAround(const ByteRange& range, std::uint64_t offset, std::uint64_t rangeStart, std::uint32_t sector) {
    const std::uint64_t end = range.offset + range.length;
    const std::uint64_t length = std::min(kSampleBytes, range.length);
    std::uint64_t start = std::min(offset, end - length);
    start -= (rangeStart + start) % sector;
    // Rounding down may leave the span, where bytes are not known to be copied: with 512-byte
    // sectors and range start 0, offset 1010 in a span starting at 1000 drops to 512 and returns
    // to 1000.
    start = std::max(start, range.offset);
    return {start, std::min(length, end - start)};
}

}  // namespace

bool CopiedSamplesDiffer(io::BlockDevice& source, std::uint64_t rangeStart, const SpanMap& spans,
                         const core::UniqueHandle& image) {
    const std::vector<ByteRange> copied = spans.RangesInState(SpanState::Copied);
    std::uint64_t total = 0;
    for (const ByteRange& range : copied) total += range.length;
    if (total == 0) return false;
    const std::uint32_t sector = source.SectorSize() == 0 ? 512 : source.SectorSize();
    std::vector<std::uint8_t> fromSource(kSampleBytes);
    std::vector<std::uint8_t> fromImage(kSampleBytes);
    std::set<std::uint64_t> taken;
    for (std::uint32_t k = 0; k < kMaxSamples; ++k) {
        // The (2k + 1)/16-th copied byte: eight points spread evenly over what was copied.
        std::uint64_t wanted = total / 16 * (2 * k + 1) + total % 16 * (2 * k + 1) / 16;
        // Turns the position among copied bytes into one inside a span: with spans of 1000 and 600
        // bytes, k = 6 wants byte 1300, which is byte 300 of the second.
        const ByteRange* holder = nullptr;
        for (const ByteRange& range : copied) {
            if (wanted < range.length) {
                holder = &range;
                break;
            }
            wanted -= range.length;
        }
        if (holder == nullptr) continue;
        const ByteRange sample = SampleAround(*holder, holder->offset + wanted, rangeStart, sector);
        // In a span of 64 KiB or less every point yields the same piece, so repeats are skipped.
        if (sample.length == 0 || !taken.insert(sample.offset).second) continue;
        const io::ReadResult read = source.ReadTolerant(rangeStart + sample.offset, fromSource.data(), sample.length);
        // Zeros filled in for unreadable sectors would look like a difference.
        if (read.status != 0 || read.zeroFilledSectors != 0) continue;
        std::uint32_t error = 0;
        if (!ReadFully(image, sample.offset, fromImage.data(), sample.length, error)) continue;
        if (std::memcmp(fromSource.data(), fromImage.data(), sample.length) != 0) return true;
    }
    return false;
}

}  // namespace velmora::engine::image
