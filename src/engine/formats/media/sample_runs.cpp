#include "engine/formats/media/sample_runs.h"

#include <algorithm>
#include <iterator>

namespace velmora::engine::formats::media {
namespace {

// Runs kept at most: a file that interleaves more pictures with other samples answers as if any
// sample might hold one.
constexpr std::size_t kMaxRuns = 4096;

}  // namespace

void SampleRuns::Note(std::uint64_t from, std::uint64_t until, SampleCoding coding) {
    const bool mayHold = coding != SampleCoding::other;
    if (mayHold && lastMayHold_ && !runs_.empty()) {
        runs_.back().until = std::max(runs_.back().until, until);
    } else if (mayHold && runs_.size() < kMaxRuns) {
        runs_.push_back({from, until});
    } else if (mayHold) {
        overflow_ = true;
    }
    lastMayHold_ = mayHold;
}

bool SampleRuns::MayHoldAt(std::uint64_t offset) const {
    if (overflow_) return true;
    const auto after =
        std::upper_bound(runs_.begin(), runs_.end(), offset, [](std::uint64_t at, const Run& r) { return at < r.from; });
    return after != runs_.begin() && offset < std::prev(after)->until;
}

}  // namespace velmora::engine::formats::media
