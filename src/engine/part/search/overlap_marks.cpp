#include "engine/part/search/overlap_marks.h"

#include <algorithm>

#include "engine/part/partition_table.h"

namespace velmora::engine::part::search {

namespace {

// Prefix maxima over positions 0..n-1 that only ever grow.
class PrefixMax {
public:
    explicit PrefixMax(std::size_t n) : tree_(n + 1, 0) {}
    void Raise(std::size_t position, std::uint64_t value) {
        for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] = std::max(tree_[i], value);
    }
    // The maximum over positions [0, count).
    [[nodiscard]] std::uint64_t Max(std::size_t count) const {
        std::uint64_t best = 0;
        for (std::size_t i = count; i > 0; i -= i & (~i + 1)) best = std::max(best, tree_[i]);
        return best;
    }

private:
    std::vector<std::uint64_t> tree_;
};

}  // namespace

std::vector<OverlapMark> MarkOverlaps(const std::vector<Span>& ranked) {
    std::vector<std::uint64_t> starts;
    starts.reserve(ranked.size());
    for (const Span& span : ranked) starts.push_back(span.start);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    const auto indexOf = [&starts](std::uint64_t start) {
        return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), start) - starts.begin());
    };
    // Among the spans with a length taken so far: the furthest end of those starting at or before
    // each start; and how many spans of any length start at each start.
    PrefixMax furthestEnd(starts.size());
    std::vector<std::uint32_t> takenAt(starts.size(), 0);
    std::vector<std::uint32_t> emptyAt(starts.size(), 0);
    std::vector<OverlapMark> marks(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        const Span& span = ranked[i];
        const std::size_t at = indexOf(span.start);
        OverlapMark& mark = marks[i];
        if (span.length == 0) {
            mark.overlaps = mark.nested = takenAt[at] > 0;
        } else {
            const std::uint64_t end = SaturatingAdd(span.start, span.length);
            const std::size_t before = indexOf(end);  // spans starting before this one's end
            mark.overlaps = furthestEnd.Max(before) > span.start || emptyAt[at] > 0;
            mark.nested = furthestEnd.Max(at + 1) >= end;
        }
        ++takenAt[at];
        if (span.length == 0) ++emptyAt[at];
        else furthestEnd.Raise(at, SaturatingAdd(span.start, span.length));
    }
    return marks;
}

}  // namespace velmora::engine::part::search
