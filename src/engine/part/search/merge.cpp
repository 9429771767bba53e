// The merge: hit groups become found partitions. Duplicates and stale backup copies go, each
// detector takes a second look at its volumes, missing or short lengths are completed, Linux
// volume ends are rounded to their likely partition end, and every partition gets a confidence
// and the marks of overlapping better ones. Every step is O(n log n) in the candidates.
#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

#include "core/engine_log.h"
#include "engine/fs/detect/probe_registry.h"
#include "engine/part/search/overlap_marks.h"
#include "engine/part/search/searcher.h"

namespace velmora::engine::part::search {

namespace {

struct Candidate {
    FoundPartition record;
    std::uint64_t foundAt = 0;
    std::uint64_t claimedStart = fs::kNoClaimedStart;
    std::uint8_t sizeKnown = 1;
    std::uint8_t detailConfidence = 100;
    fs::ProbeVerdict verdict = fs::ProbeVerdict::None;
    const fs::IFsDetector* detector = nullptr;
    bool hasPrimary = false;
    std::uint32_t evidence = 0;
    int raw = 0;
    std::uint64_t hitSize = 0;
};

bool LinuxFamily(fs::FsKind kind) {
    return (kind >= fs::kFsExt2 && kind <= fs::kFsExt4) || (kind >= fs::kFsLinuxSwap && kind <= fs::kFsF2fs);
}

// The first start in `starts` (sorted) that is greater than, or at least, `value`.
std::uint64_t FirstAbove(const std::vector<std::uint64_t>& starts, std::uint64_t value, std::uint64_t none) {
    const auto it = std::upper_bound(starts.begin(), starts.end(), value);
    return it == starts.end() ? none : *it;
}
std::uint64_t FirstAtOrAbove(const std::vector<std::uint64_t>& starts, std::uint64_t value, std::uint64_t none) {
    const auto it = std::lower_bound(starts.begin(), starts.end(), value);
    return it == starts.end() ? none : *it;
}

}  // namespace

std::vector<FoundPartition> Searcher::Finish() {
    // 1. One candidate per (kind, start, length); the placement with more evidence wins.
    std::vector<Candidate> candidates;
    std::map<std::tuple<fs::FsKind, std::uint64_t, std::uint64_t>, std::size_t> byIdentity;
    for (const auto& [key, group] : groups_) {
        for (const Placement& placement : group.placements) {
            const SearchHit& hit = hits_[placement.representative];
            Candidate c;
            c.record = LiveRecord(placement);
            c.foundAt = hit.detail.evidenceOffset;
            c.claimedStart = hit.detail.claimedStart;
            c.sizeKnown = hit.detail.sizeKnown;
            c.detailConfidence = hit.detail.confidence;
            c.verdict = hit.detail.verdict;
            c.detector = hit.detector;
            c.hasPrimary = placement.hasPrimary;
            c.evidence = (placement.hasPrimary ? 1 : 0) + placement.backupOnlyCount;
            c.hitSize = hit.probe.size;
            const auto [it, added] = byIdentity.try_emplace({c.record.fsKind, c.record.start, hit.probe.size},
                                                            candidates.size());
            if (added) candidates.push_back(std::move(c));
            else if (c.evidence > candidates[it->second].evidence) candidates[it->second] = std::move(c);
        }
    }

    // 2. A backup copy left from before the volume was resized names the old size; the volume
    //    found at the same start through its primary structure is the one that counts.
    std::map<std::tuple<fs::FsKind, std::uint64_t, std::uint64_t>, std::pair<std::uint64_t, std::uint64_t>> primaryLengths;
    for (const Candidate& c : candidates) {
        if (c.record.backupOnly != 0) continue;
        const auto [it, added] = primaryLengths.try_emplace({c.record.fsKind, c.record.start, c.record.serial},
                                                            c.record.length, c.record.length);
        if (!added) {
            it->second.first = std::min(it->second.first, c.record.length);
            it->second.second = std::max(it->second.second, c.record.length);
        }
    }
    std::erase_if(candidates, [&](const Candidate& c) {
        if (c.record.backupOnly == 0 || c.record.serial == 0) return false;
        const auto it = primaryLengths.find({c.record.fsKind, c.record.start, c.record.serial});
        if (it == primaryLengths.end()) return false;
        const bool otherLength = it->second.first != c.record.length || it->second.second != c.record.length;
        if (otherLength) {
            EngineLog(EngineLogLevel::Info,
                      L"partition search: stale backup boot structure merged into the volume at its start");
        }
        return otherLength;
    });

    // 3.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.record.start < b.record.start; });
    std::vector<std::uint64_t> starts;
    starts.reserve(candidates.size());
    for (const Candidate& c : candidates) starts.push_back(c.record.start);

    // 4. The detectors' second look, through reads of the device.
    if (!Cancelled()) {
        const fs::ProbeReadFn read = fs::DeviceProbeReader(device_);
        for (std::size_t i = 0; i < candidates.size() && i < kRefineLimit; ++i) {
            if (Cancelled()) break;
            Candidate& c = candidates[i];
            fs::FsProbe probe;
            probe.kind = c.record.fsKind;
            probe.offset = c.record.start;
            probe.size = c.record.length;
            probe.clusterSize = c.record.clusterSize;
            probe.label = c.record.label;
            probe.sectorSize = c.record.fsSectorSize;
            fs::ProbeOptions detail;
            detail.evidenceOffset = c.foundAt;
            detail.claimedStart = c.claimedStart;
            detail.sizeKnown = c.sizeKnown;
            detail.confidence = c.detailConfidence;
            detail.verdict = c.verdict;
            try {
                c.detector->Refine(probe, detail, read);
            } catch (...) {
                detail.verdict = fs::ProbeVerdict::Doubtful;
            }
            c.record.label = probe.label;
            if (c.sizeKnown == 0 && detail.sizeKnown != 0 && probe.size != 0) {
                c.record.length = probe.size;
                c.sizeKnown = 1;
            }
            c.verdict = detail.verdict;
            c.record.metadataChecked = detail.verdict == fs::ProbeVerdict::Confirmed ? 1 : 0;
        }
    }

    // 5. Lengths from the current table: an entry at the same start that is longer, holds no
    //    other candidate's start and ends on the device.
    struct TableLength {
        std::uint64_t length;
        std::uint64_t longestSoFar;
    };
    std::map<std::uint64_t, std::vector<TableLength>> tableAt;
    for (const PartitionEntry& e : options_.tableEntries) {
        if (e.length == 0 || EndOf(e) > size_) continue;
        const std::uint64_t inside = FirstAbove(starts, e.start, ~std::uint64_t{0});
        if (inside < EndOf(e)) continue;
        std::vector<TableLength>& list = tableAt[e.start];
        list.push_back({e.length, std::max(e.length, list.empty() ? 0 : list.back().longestSoFar)});
    }
    for (Candidate& c : candidates) {
        const auto it = tableAt.find(c.record.start);
        if (it == tableAt.end()) continue;
        const std::vector<TableLength>& list = it->second;
        const bool anyLonger = c.record.length == 0 || c.sizeKnown == 0;
        const auto pick = anyLonger ? list.begin()
                                    : std::upper_bound(list.begin(), list.end(), c.record.length,
                                                       [](std::uint64_t l, const TableLength& t) { return l < t.longestSoFar; });
        if (pick == list.end()) continue;
        c.record.length = pick->length;
        c.sizeKnown = 1;
    }

    // 6. No size from the volume: up to the next candidate or the disk end. On a GPT-style disk
    //    not into the backup entry array and header.
    const std::uint64_t gptTail = size_ > ss_ + 16384ull ? size_ - ss_ - 16384 : size_;
    for (Candidate& c : candidates) {
        if (c.record.length != 0 && c.sizeKnown != 0) continue;
        std::uint64_t limit = std::min(FirstAbove(starts, c.record.start, size_), size_);
        if (!mbrStyle_) limit = std::min(limit, gptTail);
        c.record.length = limit > c.record.start ? limit - c.record.start : 0;
        c.record.lengthInferred = 1;
    }

    // 7. Linux file systems end where their partition ends, rounded down by mkfs to whole
    //    blocks: round the end up to the partition grid unless that runs into something.
    for (Candidate& c : candidates) {
        if (!LinuxFamily(c.record.fsKind) || c.record.lengthInferred != 0) continue;
        std::uint64_t unit = 0;
        if (c.record.start % kMiB == 0) unit = kMiB;
        else if (const auto g = CylinderOf(c.record.start)) unit = g->Cylinder();
        if (unit == 0 || c.record.length % unit == 0) continue;
        const std::uint64_t end = SaturatingAdd(c.record.start, c.record.length);
        const std::uint64_t rounded = RoundUpTo(end, unit);
        const std::uint64_t limit = std::min(gptTail, FirstAtOrAbove(starts, end, ~std::uint64_t{0}));
        if (rounded <= limit) c.record.length = rounded - c.record.start;
    }

    // 8. Confidence from the evidence.
    for (Candidate& c : candidates) {
        FoundPartition& r = c.record;
        const std::uint64_t end = SaturatingAdd(r.start, r.length);
        r.beyondDisk = end > size_ ? 1 : 0;
        const std::uint32_t backupOnlyCount = c.evidence - (c.hasPrimary ? 1 : 0);
        int value = c.hasPrimary ? (backupOnlyCount != 0 ? 75 : 50) : (c.evidence >= 2 ? 50 : 40);
        if (r.start % kMiB == 0 || OnCylinder(r.start)) value += 10;
        if (tableStarts_.contains(r.start) || r.start == c.claimedStart) value += 10;
        if (end % kMiB == 0 || OnCylinder(end) || end == size_ || std::binary_search(starts.begin(), starts.end(), end)) {
            value += 5;
        }
        if (r.sectorSizeDiffers != 0) value -= 15;
        if (r.lengthInferred != 0) value -= 15;
        if (r.metadataChecked != 0) value += 10;
        if (r.beyondDisk != 0) value -= 20;
        c.raw = std::clamp(value, 0, 100) * r.confidence / 100;
    }

    // 9. Marks of overlapping better candidates.
    std::vector<std::size_t> ranked(candidates.size());
    std::iota(ranked.begin(), ranked.end(), std::size_t{0});
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](std::size_t a, std::size_t b) { return candidates[a].raw > candidates[b].raw; });
    std::vector<Span> spans;
    spans.reserve(ranked.size());
    for (const std::size_t i : ranked) spans.push_back({candidates[i].record.start, candidates[i].record.length});
    const std::vector<OverlapMark> marks = MarkOverlaps(spans);
    for (std::size_t k = 0; k < ranked.size(); ++k) {
        candidates[ranked[k]].record.overlapsBetter = marks[k].overlaps ? 1 : 0;
        candidates[ranked[k]].record.nested = marks[k].nested ? 1 : 0;
    }

    // 10.
    std::vector<FoundPartition> result;
    result.reserve(candidates.size());
    for (Candidate& c : candidates) {
        c.record.confidence =
            static_cast<std::uint8_t>(std::clamp(c.raw - (c.record.overlapsBetter != 0 ? 20 : 0), 0, 100));
        if (reported_.emplace(c.record.fsKind, c.record.start, c.hitSize).second) ReportFound(c.record);
        result.push_back(std::move(c.record));
    }

    // 11.
    if (!Stopped()) position_ = end_;
    results_ = result.size();
    finished_ = true;
    Report(true);
    return result;
}

}  // namespace velmora::engine::part::search
