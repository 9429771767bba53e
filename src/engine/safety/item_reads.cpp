/*
 * Splits a plan's spans into groups that one transfer can read, and sizes the staging buffer by
 * walking those same groups, so that it fits whatever ReadSpans reads.
 */
#include "engine/safety/item_reads.h"

#include "engine/safety/target_access.h"

namespace velmora::engine::safety {

std::size_t SpanGroupEnd(const std::vector<RootSpan>& spans, std::size_t first, std::uint64_t& bytes) {
    bytes = spans[first].length;
    std::size_t end = first + 1;
    // Spans 0+512, 512+512 and 4096+512 give end 2 and 1024 bytes: the third does not start at
    // 1024.
    while (end < spans.size() && spans[end].offset == spans[end - 1].offset + spans[end - 1].length &&
           bytes + spans[end].length <= kTransferBytes) {
        bytes += spans[end].length;
        ++end;
    }
    return end;
}

std::uint64_t StagingBytes(const std::vector<RootSpan>& spans) {
    std::uint64_t largest = 0;
    for (std::size_t first = 0; first < spans.size();) {
        std::uint64_t bytes = 0;
        first = SpanGroupEnd(spans, first, bytes);
        largest = std::max(largest, bytes);
    }
    return largest;
}

}  // namespace velmora::engine::safety
