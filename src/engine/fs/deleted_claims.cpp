/*
 * Settles which of several deleted files still holds a cluster that more than one of them names.
 * Claims gather as half-open cluster ranges, each tied to a claimant's index; Judge merges them
 * per claimant, turns them into start and end events and sweeps these in cluster order, giving
 * each stretch to the newest claim over it. Equal ages go to TieHolder, which weighs the content
 * check first and the directory slot second. Judge empties the shared vectors and the id map, so a
 * batch must be claimed in full before it is judged.
 */
#include "engine/fs/deleted_claims.h"

#include <algorithm>
#include <set>

namespace velmora::engine::fs {

namespace {

// Cannot collide with a real index: a new claimant always brings a new range, so claimants never
// outnumber kMaxRanges.
constexpr std::uint32_t kNoClaimant = ~std::uint32_t{0};

}  // namespace

void DeletedClaims::Claim(FileId id, std::uint64_t age, std::uint64_t firstCluster, std::uint64_t count) {
    Claim(id, age, firstCluster, count, Slot{});
}

void DeletedClaims::Claim(FileId id, std::uint64_t age, std::uint64_t firstCluster, std::uint64_t count, Slot slot) {
    // Returns before the claimant is registered, so an empty or surplus claim leaves no trace. At
    // the cap even a range that would only extend the last one is dropped.
    if (count == 0 || ranges_.size() >= kMaxRanges) return;
    // A sum that wraps is held at the largest value, so that end never falls below first.
    const std::uint64_t end = firstCluster + count < firstCluster ? ~std::uint64_t{0} : firstCluster + count;
    // The first claim of an id fixes its age and slot; later ones only add ranges.
    auto [at, added] = byId_.try_emplace(id, static_cast<std::uint32_t>(claimants_.size()));
    if (added) claimants_.push_back({id, age, slot});
    const std::uint32_t claimant = at->second;
    // Joins consecutive runs as they arrive: 100 to 108 followed by 108 to 112 is kept as 100 to
    // 112, which saves room under the cap.
    if (!ranges_.empty() && ranges_.back().claimant == claimant && ranges_.back().end == firstCluster) {
        ranges_.back().end = end;
        return;
    }
    ranges_.push_back({firstCluster, end, claimant});
}

std::uint32_t DeletedClaims::TieHolder(const std::vector<std::uint32_t>& tied, const ContentCheck& content,
                                       std::vector<std::uint32_t>& finalists) {
    finalists = tied;
    if (content) {
        std::int16_t best = -1;
        for (const std::uint32_t c : tied) {
            // Asked once per claimant and remembered, as the same files may tie on many stretches.
            // The signed 16-bit field holds any 8-bit answer beside the -1.
            if (claimants_[c].content < 0) claimants_[c].content = content(claimants_[c].id);
            best = std::max(best, claimants_[c].content);
        }
        // Answers 2, 1, 1 leave one finalist, who holds the stretch; 1, 1, 0 leave two, for the
        // slots to decide.
        finalists.clear();
        for (const std::uint32_t c : tied) {
            if (claimants_[c].content == best) finalists.push_back(c);
        }
        if (finalists.size() == 1) return finalists.front();
    }
    const FileId folder = claimants_[finalists.front()].slot.folder;
    std::uint32_t latest = finalists.front();
    for (const std::uint32_t c : finalists) {
        // Two unknown folders would compare equal, hence the separate test for kNoFileId.
        if (folder == kNoFileId || claimants_[c].slot.folder != folder) return kNoClaimant;
        if (claimants_[c].slot.position > claimants_[latest].slot.position) latest = c;
    }
    return latest;
}

std::unordered_map<FileId, DeletedClaims::Outcome> DeletedClaims::Judge(const ContentCheck& content) {
    std::unordered_map<FileId, Outcome> out;
    // Each claimant's ranges merged, so that it never shares a cluster with itself.
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
        return a.claimant != b.claimant ? a.claimant < b.claimant : a.first < b.first;
    });
    std::vector<Range> merged;
    merged.reserve(ranges_.size());
    for (const Range& r : ranges_) {
        // Touching ranges are joined too. The sweep keeps one key per claimant, so an end and a
        // start of the same claimant at one position could otherwise erase it while it still
        // covers clusters.
        if (!merged.empty() && merged.back().claimant == r.claimant && r.first <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    ranges_.clear();
    ranges_.shrink_to_fit();
    std::vector<std::uint64_t> claimed(claimants_.size(), 0), alone(claimants_.size(), 0),
        contested(claimants_.size(), 0);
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
    // Events at one position may come in any order, since all of them are applied before the next
    // stretch is measured.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    // Sweep the cluster line: each stretch belongs to the newest claim on it; where several are
    // that new, to the one the tie tells, else to none of them for sure.
    std::set<std::pair<std::uint64_t, std::uint32_t>> active;
    std::vector<std::uint32_t> tied, finalists;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < events.size();) {
        const std::uint64_t at = events[i].at;
        if (!active.empty() && at > previous) {
            const std::uint64_t length = at - previous;
            tied.clear();
            // The set orders by age and then index, so the newest age is at its end and its ties
            // sit just before it.
            const std::uint64_t newest = std::prev(active.end())->first;
            for (auto it = active.end(); it != active.begin() && std::prev(it)->first == newest; --it) {
                tied.push_back(std::prev(it)->second);
            }
            const std::uint32_t holder = tied.size() == 1 ? tied.front() : TieHolder(tied, content, finalists);
            if (holder != kNoClaimant) {
                alone[holder] += length;
            } else {
                // Each finalist is charged the full length. Claimants that TieHolder ruled out are
                // not, so their loss counts as taken below.
                for (const std::uint32_t c : finalists) contested[c] += length;
            }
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
        if (alone[c] < claimed[c]) {
            // With 10 claimed, 6 held alone and 1 contested, 3 were taken.
            out[claimants_[c].id] = {claimed[c], claimed[c] - alone[c] - contested[c], contested[c]};
        }
    }
    claimants_.clear();
    byId_.clear();
    return out;
}

Recoverability LowerVerdict(Recoverability verdict, const DeletedClaims::Outcome& outcome) {
    if ((outcome.taken == 0 && outcome.contested == 0) || verdict == Recoverability::Unknown ||
        verdict == Recoverability::Overwritten) {
        return verdict;
    }
    // Contested clusters alone never give Overwritten: 10 contested of 10 is still Partial.
    return outcome.taken >= outcome.claimed ? Recoverability::Overwritten : Recoverability::Partial;
}

}  // namespace velmora::engine::fs
