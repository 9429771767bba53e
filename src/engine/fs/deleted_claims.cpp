#include "engine/fs/deleted_claims.h"

#include <algorithm>
#include <set>

namespace velmora::engine::fs {

void DeletedClaims::Claim(FileId id, std::uint64_t age, std::uint64_t firstCluster, std::uint64_t count) {
    if (count == 0 || ranges_.size() >= kMaxRanges) return;
    const std::uint64_t end = firstCluster + count < firstCluster ? ~std::uint64_t{0} : firstCluster + count;
    auto [at, added] = byId_.try_emplace(id, static_cast<std::uint32_t>(claimants_.size()));
    if (added) claimants_.push_back({id, age});
    const std::uint32_t claimant = at->second;
    if (!ranges_.empty() && ranges_.back().claimant == claimant && ranges_.back().end == firstCluster) {
        ranges_.back().end = end;
        return;
    }
    ranges_.push_back({firstCluster, end, claimant});
}

std::unordered_map<FileId, DeletedClaims::Outcome> DeletedClaims::Judge() {
    std::unordered_map<FileId, Outcome> out;
    // Each claimant's ranges merged, so that it never shares a cluster with itself.
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
        return a.claimant != b.claimant ? a.claimant < b.claimant : a.first < b.first;
    });
    std::vector<Range> merged;
    merged.reserve(ranges_.size());
    for (const Range& r : ranges_) {
        if (!merged.empty() && merged.back().claimant == r.claimant && r.first <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    ranges_.clear();
    ranges_.shrink_to_fit();
    std::vector<std::uint64_t> claimed(claimants_.size(), 0), alone(claimants_.size(), 0);
    struct Event {
        std::uint64_t at;
        bool start;
        std::uint32_t claimant;
    };
    std::vector<Event> events;
    events.reserve(merged.size() * 2);
    for (const Range& r : merged) {
        claimed[r.claimant] += r.end - r.first;
        events.push_back({r.first, true, r.claimant});
        events.push_back({r.end, false, r.claimant});
    }
    merged.clear();
    merged.shrink_to_fit();
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    // Sweep the cluster line: each stretch belongs to the newest claim on it, when only one is that new.
    std::set<std::pair<std::uint64_t, std::uint32_t>> active;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < events.size();) {
        const std::uint64_t at = events[i].at;
        if (!active.empty() && at > previous) {
            const auto newest = std::prev(active.end());
            const bool unique = active.size() == 1 || std::prev(newest)->first < newest->first;
            if (unique) alone[newest->second] += at - previous;
        }
        for (; i < events.size() && events[i].at == at; ++i) {
            const std::pair<std::uint64_t, std::uint32_t> key{claimants_[events[i].claimant].age, events[i].claimant};
            if (events[i].start) {
                active.insert(key);
            } else {
                active.erase(key);
            }
        }
        previous = at;
    }
    for (std::size_t c = 0; c < claimants_.size(); ++c) {
        if (alone[c] < claimed[c]) out[claimants_[c].id] = {claimed[c], claimed[c] - alone[c]};
    }
    claimants_.clear();
    byId_.clear();
    return out;
}

Recoverability LowerVerdict(Recoverability verdict, const DeletedClaims::Outcome& outcome) {
    if (outcome.taken == 0 || verdict == Recoverability::Unknown || verdict == Recoverability::Overwritten) return verdict;
    return outcome.taken >= outcome.claimed ? Recoverability::Overwritten : Recoverability::Partial;
}

}  // namespace velmora::engine::fs
