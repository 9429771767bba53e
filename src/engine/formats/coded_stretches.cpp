/*
 * Keeps disjoint byte ranges in ascending order by changing only the last one or appending after
 * it, which lets lookups use binary search.
 */
#include "engine/formats/coded_stretches.h"

#include <algorithm>

namespace velmora::engine::formats {

void CodedStretches::Note(std::uint64_t from, std::uint64_t until, std::uint64_t joinGap) {
    if (until <= from) return;
    if (stretches_ && !stretches_->empty() && from < stretches_->back().until) return;
    // The check above keeps this subtraction from wrapping. With a last end of 100 and joinGap 8,
    // a start of 108 joins, and the gap then counts as contained.
    const bool joins = stretches_ && !stretches_->empty() && from - stretches_->back().until <= joinGap;
    if (!joins && Count() >= kMaxCodedStretches) return;
    if (!stretches_) {
        stretches_ = std::make_shared<std::vector<Stretch>>();
    } else if (stretches_.use_count() != 1) {
        // Detaches before writing, so other copies keep their own view.
        stretches_ = std::make_shared<std::vector<Stretch>>(*stretches_);
    }
    if (joins) {
        stretches_->back().until = until;
    } else {
        stretches_->push_back({from, until});
    }
}

bool CodedStretches::Contains(std::uint64_t offset) const {
    if (!stretches_) return false;
    // Only the stretch before the first one starting past offset can hold it: with [10,20) and
    // [30,40), offset 20 tests [10,20) and fails.
    const auto after = std::upper_bound(stretches_->begin(), stretches_->end(), offset,
                                        [](std::uint64_t at, const Stretch& s) { return at < s.from; });
    return after != stretches_->begin() && offset < std::prev(after)->until;
}

}  // namespace velmora::engine::formats
