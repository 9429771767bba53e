// Running the detectors at one position, recording their hits, learning disk geometries from
// boot sectors, and keeping the hits grouped per volume with the ranked start positions
// (placements) of each volume.
#include <algorithm>
#include <string>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/part/search/searcher.h"

namespace velmora::engine::part::search {

namespace {

constexpr std::size_t kMaxGeometries = 4;
// Groups of more starts than this are re-ranked only after they grew by a quarter (and once at
// the end): a disk full of copies of one boot sector must not make every step re-rank them all.
constexpr std::size_t kEagerRecords = 4096;

// Relies on the order of the enum: every kind from kFsNtfs to kFsFat32 has to keep sectors per
// track and heads at bytes 24 and 26 of its boot sector.
bool LearnsGeometry(fs::FsKind kind) { return kind >= fs::kFsNtfs && kind <= fs::kFsFat32; }

// Every field zero and the label empty, as a fresh record, keeping the label's storage.
void ClearHit(SearchHit& hit) {
    // One record serves detector after detector, so a field added to the probe must be reset here
    // too, or one detector's leftovers would show up in the next one's hit.
    fs::FsProbe& probe = hit.probe;
    probe.kind = fs::kFsUnknown;
    probe.offset = 0;
    probe.size = 0;
    probe.clusterSize = 0;
    probe.label.clear();
    probe.serial = 0;
    probe.viaBackup = 0;
    probe.score = 0;
    probe.sectorSize = 0;
    hit.detail = fs::ProbeOptions{};
    hit.detector = nullptr;
    hit.fromBackup = false;
}

}  // namespace

void Searcher::ProbePrimaryAt(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                              std::uint64_t zeroRun) {
    ProbeAt(false, data, length, position, zeroRun);
}

void Searcher::ProbeBackupAt(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                             std::uint64_t zeroRun) {
    ProbeAt(true, data, length, position, zeroRun);
}

// `data` holds `length` bytes read from device offset `position`, and `zeroRun` tells how many of
// them are zero from the front. A detector that needs 512 bytes is skipped at a run of 512 but
// still runs at 511; the index d ties needs_ to detectors_.
void Searcher::ProbeAt(bool backup, const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                       std::uint64_t zeroRun) {
    // One record for every detector: the passes probe every sector of long stretches, and a
    // fresh record per call (with its label string) cost more than most detectors' own checks.
    SearchHit hit;
    for (std::size_t d = 0; d < detectors_.size(); ++d) {
        // Every boot structure and superblock carries a non-zero signature inside the bytes its
        // detector asks for, so zeros there are no hit; most of a disk is zeros.
        if (zeroRun != 0 && zeroRun >= std::min(needs_[d], length)) continue;
        const fs::IFsDetector* detector = detectors_[d];
        ClearHit(hit);
        bool matched = false;
        // A detector that throws counts as no hit here; the others still see the bytes, and the
        // log says once which detector failed, so that a gap in the results can be explained.
        try {
            matched = backup ? detector->ProbeBackupWithOptions(data, length, position, ss_, hit.probe, hit.detail)
                             : detector->ProbeWithOptions(data, length, position, ss_, hit.probe, hit.detail);
        } catch (...) {
            if (failedDetectors_.insert(detector).second) {
                Warn(L"partition search: the " + platform::Utf8ToWide(io::FsKindName(detector->Kind())) +
                     L" detector failed; its probes count as no hit");
            }
            continue;
        }
        if (!matched) continue;
        // Kept with the hit because Finish calls Refine on the same detector, which therefore has
        // to outlive the search.
        hit.detector = detector;
        hit.fromBackup = backup;
        // Must come before RecordHit, which moves the hit away.
        LearnGeometry(hit, data, length, position);
        RecordHit(std::move(hit));
    }
}

void Searcher::LearnGeometry(const SearchHit& hit, const std::uint8_t* data, std::uint64_t length,
                             std::uint64_t position) {
    // The evidence has to lie at `position` itself, since the fields below are read from the front
    // of `data`.
    if (!mbrStyle_ || geometries_.size() >= kMaxGeometries || hit.detail.evidenceOffset != position) return;
    if (!LearnsGeometry(hit.probe.kind) || (hit.probe.sectorSize != 0 && hit.probe.sectorSize != 512)) return;
    // The heads field takes bytes 26 and 27, so 28 bytes are the least that can be read.
    if (length < 28) return;
    const ByteView bytes(data, length);
    const Geometry geometry{bytes.LoadU16Le(26), bytes.LoadU16Le(24)};
    // Besides the field ranges, a cylinder must have at least 512 sectors: 255 heads × 63 sectors
    // = 16065 passes, 8 × 63 = 504 does not.
    if (geometry.sectorsPerTrack < 1 || geometry.sectorsPerTrack > 63 || geometry.heads < 1 || geometry.heads > 255 ||
        geometry.heads * geometry.sectorsPerTrack < 512) {
        return;
    }
    if (std::find(geometries_.begin(), geometries_.end(), geometry) != geometries_.end()) return;
    geometries_.push_back(geometry);
    // Volumes reported before this geometry was known get their cylinder candidates now;
    // ReportPlacements does the same for later volumes with the geometries known by then. Together
    // they cover each pair of end and geometry in either order.
    for (const std::uint64_t end : volumeEnds_) AddCylinderCandidates(end, geometry);
}

// Stores a new hit and updates the start record it supports inside its group. Nothing is ranked
// here: the group is only marked dirty, and UpdateGroups rebuilds its placements later.
void Searcher::RecordHit(SearchHit&& hit) {
    // fromBackup is part of the key, so a structure recognised by both the primary and the backup
    // probe gives two hits, which the position flags below bring together.
    const HitKey key{hit.probe.kind, hit.detail.evidenceOffset, hit.fromBackup,
                     hit.probe.offset, hit.probe.serial,          hit.probe.size};
    // Tested before the limit, so a repeated hit never sets hitLimit_.
    if (hitKeys_.contains(key)) return;
    if (hitKeys_.size() >= kHitLimit) {
        hitLimit_ = true;
        return;
    }
    hitKeys_.insert(key);
    // Records and placements refer to hits by index because hits_ may move its elements as it
    // grows; the reference `stored` is good only until the next push.
    const std::size_t index = hits_.size();
    hits_.push_back(std::move(hit));
    const SearchHit& stored = hits_.back();
    // The start is left out of the key: hits that agree on the volume but not on where it begins
    // land in one group, where RebuildPlacements lets their starts compete.
    const GroupKey groupKey{stored.probe.kind, stored.probe.serial, stored.probe.size, stored.probe.clusterSize};
    auto [it, created] = groups_.try_emplace(groupKey);
    HitGroup& group = it->second;
    // The flag keeps a group from being queued twice.
    if (!group.dirty) {
        group.dirty = true;
        dirtyGroups_.push_back(it);
    }

    StartRecord& record = group.records[stored.probe.offset];
    record.start = stored.probe.offset;
    // Bit 1 means seen as primary at this position, bit 2 as backup; a new position starts at 0.
    std::uint8_t& flags = record.positions[stored.detail.evidenceOffset];
    const std::uint8_t before = flags;
    flags |= stored.fromBackup ? 2 : 1;
    // backupOnlyPositions counts positions whose flags are exactly 2. A backup hit takes 0 to 2
    // and adds one, and a primary hit at the same place then makes it 3 and takes it off again; in
    // the order 0, 1, 3 the count never changes.
    if (flags == 2 && before != 2) ++record.backupOnlyPositions;
    if (before == 2 && flags == 3) --record.backupOnlyPositions;
    // A negative index means no hit yet. On equal scores the earlier hit stays.
    const auto better = [&](std::int64_t current) {
        return current < 0 || stored.probe.score > hits_[static_cast<std::size_t>(current)].probe.score;
    };
    if (!stored.fromBackup) {
        record.hasPrimary = true;
        if (better(record.bestPrimary)) record.bestPrimary = static_cast<std::int64_t>(index);
    }
    const int score = HitScore(stored);
    record.hitScore = std::max(record.hitScore, score);
    if (better(record.best)) record.best = static_cast<std::int64_t>(index);
}

// Rates how well a hit's start is supported: 12 when the volume names this start itself and the
// table has it too, 4 when just one of the two holds, and 8 less when a known size runs past the
// device end.
int Searcher::HitScore(const SearchHit& hit) const {
    const std::uint64_t start = hit.probe.offset;
    const bool claimsItself = hit.detail.claimedStart == start;
    int score = claimsItself ? 4 : 0;
    if (tableStarts_.contains(start)) score += claimsItself ? 8 : 4;
    if (hit.probe.size != 0 && SaturatingAdd(start, hit.probe.size) > size_) score -= 8;
    return score;
}

// Alignment adds at most 2, less than the 4 for a claimed or tabled start, so it mainly settles
// ties.
int Searcher::StartScore(std::uint64_t start) const {
    if (start % kMiB == 0) return 2;
    return OnCylinder(start) ? 1 : 0;
}

// Rebuilds and reports the groups that changed since the last call. A pass that skips nothing
// gives null for `position` and `skipTarget`; `final` also rebuilds the large groups that were put
// off.
void Searcher::UpdateGroups(const std::uint64_t* position, std::uint64_t* skipTarget, bool final) {
    if (dirtyGroups_.empty()) return;
    std::vector<GroupMap::iterator> dirty;
    // The list is emptied first so that postponed groups can be queued again while the loop walks
    // the old one.
    dirty.swap(dirtyGroups_);
    std::sort(dirty.begin(), dirty.end(),
              [](const GroupMap::iterator& a, const GroupMap::iterator& b) { return a->first < b->first; });
    for (std::size_t i = 0; i < dirty.size(); ++i) {
        HitGroup& group = dirty[i]->second;
        const std::size_t records = group.records.size();
        // A group last ranked at 8000 starts waits until it has 10000. It stays dirty meanwhile,
        // matching its place in the queue.
        if (!final && records > kEagerRecords && records < group.recordsAtRebuild + group.recordsAtRebuild / 4) {
            dirtyGroups_.push_back(dirty[i]);
            continue;
        }
        group.dirty = false;
        RebuildPlacements(group, dirty[i]->first);
        // A callback that throws leaves the groups after this one for the next update.
        try {
            ReportPlacements(dirty[i]->first, group, position, skipTarget);
        } catch (...) {
            // These groups are still marked dirty, so RecordHit would not queue them again if they
            // were dropped here.
            for (std::size_t rest = i + 1; rest < dirty.size(); ++rest) dirtyGroups_.push_back(dirty[rest]);
            throw;
        }
    }
}

// Picks starts greedily from the best ranked down and drops one that would overlap an accepted
// copy of the same volume. With size 100 and 1000 accepted, 1050 is dropped and 1100 is kept. With
// size 0 overlap cannot be judged, so all starts stay.
void Searcher::RebuildPlacements(HitGroup& group, const GroupKey& key) {
    const std::uint64_t size = std::get<2>(key);
    struct Ranked {
        const StartRecord* record;
        std::size_t distinct;
        int score;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(group.records.size());
    for (const auto& [start, record] : group.records) {
        ranked.push_back({&record, record.positions.size(), record.hitScore + StartScore(start)});
    }
    // The number of distinct evidence positions outweighs any score. Starts are unique within a
    // group, so the last comparison leaves no ties and the ranking is repeatable.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.distinct != b.distinct) return a.distinct > b.distinct;
        if (a.score != b.score) return a.score > b.score;
        return a.record->start < b.record->start;
    });
    // The old placements must leave the index before they are cleared, as their counts could not
    // be found afterwards.
    IndexPrimaryStarts(key, group, false);
    group.placements.clear();
    std::set<std::uint64_t> accepted;
    for (const Ranked& r : ranked) {
        const std::uint64_t s = r.record->start;
        if (size != 0) {
            const auto after = accepted.lower_bound(s);
            if (after != accepted.end() && *after - s < size) continue;
            if (after != accepted.begin() && s - *std::prev(after) < size) continue;
        }
        accepted.insert(s);
        Placement placement;
        placement.start = s;
        // A primary hit represents the volume even when a backup hit scored higher.
        placement.representative =
            static_cast<std::size_t>(r.record->bestPrimary >= 0 ? r.record->bestPrimary : r.record->best);
        placement.hasPrimary = r.record->hasPrimary;
        placement.backupOnlyCount = r.record->backupOnlyPositions;
        placement.positionScore = r.score;
        group.placements.push_back(placement);
    }
    group.recordsAtRebuild = group.records.size();
    IndexPrimaryStarts(key, group, true);
}

// Adds or removes the group's primary placements in primaryStarts_. Sizes are counted, not just
// listed, because groups that differ only in cluster size share an entry.
void Searcher::IndexPrimaryStarts(const GroupKey& key, const HitGroup& group, bool add) {
    const auto [kind, serial, size, cluster] = key;
    for (const Placement& placement : group.placements) {
        if (!placement.hasPrimary) continue;
        const auto at = std::make_tuple(kind, serial, placement.start);
        if (add) {
            ++primaryStarts_[at][size];
            continue;
        }
        const auto it = primaryStarts_.find(at);
        if (it == primaryStarts_.end()) continue;
        const auto count = it->second.find(size);
        if (count != it->second.end() && --count->second == 0) it->second.erase(count);
        if (it->second.empty()) primaryStarts_.erase(it);
    }
}

// Builds the record from one representative hit. Its confidence is still the detector's score, by
// which Finish later scales the evidence.
FoundPartition Searcher::LiveRecord(const Placement& placement) const {
    const SearchHit& hit = hits_[placement.representative];
    FoundPartition record;
    record.start = placement.start;
    record.length = hit.probe.size;
    record.fsKind = hit.probe.kind;
    record.label = hit.probe.label;
    record.clusterSize = hit.probe.clusterSize;
    record.backupOnly = placement.hasPrimary ? 0 : 1;
    record.confidence = hit.probe.score;
    record.serial = hit.probe.serial;
    record.fsSectorSize = hit.probe.sectorSize;
    record.sectorSizeDiffers = hit.probe.sectorSize != 0 && hit.probe.sectorSize != ss_ ? 1 : 0;
    record.backupAgrees = placement.hasPrimary && placement.backupOnlyCount > 0 ? 1 : 0;
    return record;
}

void Searcher::ReportFound(const FoundPartition& record) {
    if (found_) found_(record);
}

bool Searcher::OtherSizeHasPrimaryAt(const GroupKey& key, std::uint64_t start) const {
    const auto [kind, serial, size, cluster] = key;
    const auto it = primaryStarts_.find(std::make_tuple(kind, serial, start));
    if (it == primaryStarts_.end()) return false;
    // begin() is valid because IndexPrimaryStarts erases an entry when its last size goes.
    return it->second.size() > 1 || it->second.begin()->first != size;
}

void Searcher::ReportPlacements(const GroupKey& key, HitGroup& group, const std::uint64_t* position,
                                std::uint64_t* skipTarget) {
    const auto [kind, serial, size, cluster] = key;
    for (const Placement& placement : group.placements) {
        const std::uint64_t end = SaturatingAdd(placement.start, size);
        // reported_ outlives the rebuilds, so a placement that disappears and returns is not
        // announced again; Finish consults the same set.
        if (reported_.emplace(kind, placement.start, size).second) {
            if (size != 0) {
                // The next volume may begin right at this end or at the next 4 KiB or 1 MiB
                // boundary: an end of 1000000 gives 1000000, 1003520 and 1048576.
                AddCandidate(end);
                AddCandidate(RoundUpTo(end, 4096));
                AddCandidate(RoundUpTo(end, kMiB));
                if (mbrStyle_) {
                    volumeEnds_.push_back(end);
                    for (const Geometry& g : geometries_) AddCylinderCandidates(end, g);
                }
            }
            ReportFound(LiveRecord(placement));
        }
        if (position == nullptr || skipTarget == nullptr) continue;
        // A volume seen ahead of the walk (through the bytes read past its boundary) is judged
        // when the walk reaches it: its group may not change again by then.
        if (placement.start > *position) {
            skipLater_.emplace(placement.start, key);
            continue;
        }
        ConsiderSkip(key, placement, *position, *skipTarget);
    }
}

// Raises skipTarget to the volume's end if the walk is inside it and the evidence is strong enough
// to jump over its contents. The size must be known, end on the device and exceed two sectors, and
// the score must be at least 50.
void Searcher::ConsiderSkip(const GroupKey& key, const Placement& placement, std::uint64_t position,
                            std::uint64_t& skipTarget) const {
    const std::uint64_t size = std::get<2>(key);
    const std::uint64_t end = SaturatingAdd(placement.start, size);
    const SearchHit& rep = hits_[placement.representative];
    if (!(placement.start <= position && position < end) || size <= 2ull * ss_ || end > size_) return;
    if (rep.detail.sizeKnown == 0 || rep.probe.score < 50) return;
    // Without a primary structure, the start must be claimed or in the table, and no primary of
    // another size may share that start and serial, since the backup could then name an outdated
    // size.
    const bool trusted =
        placement.hasPrimary ||
        (placement.positionScore >= 4 && (rep.probe.serial == 0 || !OtherSizeHasPrimaryAt(key, placement.start)));
    // Taking the maximum keeps a smaller volume inside a larger one from pulling the target back.
    if (trusted) skipTarget = std::max(skipTarget, end);
}

// Judges the volumes that ReportPlacements set aside, once the walk has reached their start.
// Placements are looked up afresh, so a start dropped by a rebuild in the meantime causes no skip.
void Searcher::SkipVolumesReached(std::uint64_t position, std::uint64_t& skipTarget) {
    while (!skipLater_.empty() && skipLater_.begin()->first <= position) {
        // Copied, because the entry is erased before its values are used.
        const auto [start, key] = *skipLater_.begin();
        skipLater_.erase(skipLater_.begin());
        const auto group = groups_.find(key);
        if (group == groups_.end()) continue;
        for (const Placement& placement : group->second.placements) {
            if (placement.start == start) ConsiderSkip(key, placement, position, skipTarget);
        }
    }
}

}  // namespace velmora::engine::part::search
