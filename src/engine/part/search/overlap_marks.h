#pragma once
// Which of a list of byte ranges, taken best first, overlap or lie inside a better one, in
// O(n log n): a search can propose up to 200,000 partitions.
#include <cstdint>
#include <vector>

namespace velmora::engine::part::search {

struct Span {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

struct OverlapMark {
    bool overlaps = false;  // overlaps some span before it
    bool nested = false;    // lies wholly inside some span before it
};

// Spans overlap when both have a length and each starts before the other ends; a span of length
// 0 overlaps (and lies inside) any span with the same start.
[[nodiscard]] std::vector<OverlapMark> MarkOverlaps(const std::vector<Span>& ranked);

}  // namespace velmora::engine::part::search
