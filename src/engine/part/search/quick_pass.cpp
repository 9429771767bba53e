// The quick pass: every sector of the range is probed, in steps that end at the plausible
// partition boundaries (1 MiB, cylinders, candidates), except inside the volumes it recognises,
// which it jumps over; behind each jump a few backup copies are looked for. Then a second look for
// the primary boot structure of volumes seen only through backup copies.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/part/search/searcher.h"
#include "engine/part/search/zero_run.h"

namespace velmora::engine::part::search {

namespace {

// Backup copies may lie this far behind where the walk lands after a jump: NTFS keeps its boot
// sector's copy in the volume's last sector, other structures a little further in.
constexpr std::uint64_t kBehind = 8192;
// Refills of the read window reach this far, so that the steps through unrecognised space read
// the disk in large pieces.
constexpr std::uint64_t kReadAhead = 4 * kMiB;

// Distances behind the walk's landing position where backups are probed, farthest first.
std::vector<std::uint64_t> BehindOffsets(std::uint32_t ss) {
    std::vector<std::uint64_t> offsets{kBehind, 1024, ss};
    std::sort(offsets.begin(), offsets.end(), std::greater<>());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

}  // namespace

std::uint64_t Searcher::NextBoundary(std::uint64_t p) const {
    std::uint64_t r = RoundUpTo(p, kMiB);
    if (mbrStyle_) {
        for (const Geometry& g : geometries_) {
            const std::uint64_t cylinder = g.Cylinder();
            const std::uint64_t c = p - p % cylinder;
            for (const std::uint64_t bound : {c, SaturatingAdd(c, g.Track()), SaturatingAdd(c, cylinder),
                                              SaturatingAdd(SaturatingAdd(c, cylinder), g.Track())}) {
                if (bound >= p) {
                    r = std::min(r, bound);
                    break;
                }
            }
        }
    }
    const auto candidate = candidates_.lower_bound(p);
    if (candidate != candidates_.end() && *candidate < r) r = *candidate;
    return r;
}

void Searcher::ProbeRun(std::uint64_t first, std::uint64_t stop, std::uint64_t w, std::uint64_t n) {
    const std::uint8_t* bytes = window_.At(w);
    ZeroRun zeros;
    for (std::uint64_t p = first; p < stop && p < n; p = SaturatingAdd(p, ss_)) {
        const std::uint64_t at = p - w;
        const std::uint64_t zeroRun = zeros.At(bytes, at, std::min(at + maxProbe_, n - w));
        ProbePrimaryAt(bytes + at, n - p, p, zeroRun);
        ProbeBackupAt(bytes + at, n - p, p, zeroRun);
    }
}

// Volumes start anywhere on the disk's sector grid: behind a volume whose end no boundary rule
// knows, where a tool counted from another origin, or where a user typed a number. So every
// sector is probed, as the deep pass does, but the walk jumps over each volume it recognises:
// what makes it quick is that a disk is mostly its volumes.
void Searcher::RunQuick() {
    AddInitialCandidates();
    const std::vector<std::uint64_t> behind = BehindOffsets(ss_);
    std::uint64_t p = start_;
    std::uint64_t skipTarget = 0;
    // Positions from start_ up to here were probed by the steps, unless the walk jumped.
    std::uint64_t probedTo = start_;
    bool jumped = true;  // the range's start is a landing too: backups behind it are looked for
    while (p <= end_) {
        if (Stopped()) break;
        // A step ends at the next boundary, at most 1 MiB on; the groups are then brought up to
        // date and the walk may jump.
        std::uint64_t stop = std::min({NextBoundary(SaturatingAdd(p, 1)), SaturatingAdd(end_, 1), size_});
        const std::uint64_t w = jumped ? (p >= kBehind ? p - kBehind : 0) : p;
        // A step that would run past the bytes the window holds ends where they do, so that the
        // next refill starts there instead of reading most of the window again.
        if (window_.Holds(w, std::min(SaturatingAdd(SaturatingAdd(p, ss_), probeLength_), size_)) &&
            window_.End() < size_) {
            stop = std::max(std::min(stop, window_.End() - probeLength_), SaturatingAdd(p, ss_));
        }
        const std::uint64_t n = std::min(SaturatingAdd(stop, probeLength_), size_);
        if (w < n && window_.Ensure(w, n, SaturatingAdd(w, kReadAhead))) {
            NoteReadStatus(window_.LastStatus());
            if (jumped) {
                for (const std::uint64_t t : behind) {
                    if (t > p) continue;
                    const std::uint64_t u = p - t;
                    if (u >= start_ && u < probedTo) continue;  // a step probed it
                    if (u < n) ProbeBackupAt(window_.At(u), n - u, u);
                }
            }
            ProbeRun(p, stop, w, n);
        }
        // The last position probed, or the landing position where no sector follows.
        const std::uint64_t last = stop > p ? stop - 1 - (stop - 1 - p) % ss_ : p;
        probedTo = std::max(probedTo, stop);
        UpdateGroups(&last, &skipTarget, false);
        SkipVolumesReached(last, skipTarget);
        position_ = last;
        Report(false);
        if (stop > end_ || stop >= size_) break;
        jumped = skipTarget > stop;
        p = RoundUpTo(std::max(stop, skipTarget), ss_);
    }
}

std::vector<std::uint64_t> Searcher::RecheckPositions() {
    std::set<std::uint64_t> positions;
    bool capped = false;
    const auto add = [&](std::uint64_t p) {
        if (positions.size() >= kRecheckLimit && !positions.contains(p)) {
            capped = true;
            return;
        }
        positions.insert(p);
    };
    for (const auto& [key, group] : groups_) {
        for (const Placement& placement : group.placements) {
            if (placement.hasPrimary) continue;
            const std::uint64_t s = placement.start;
            const SearchHit& rep = hits_[placement.representative];
            if (rep.detail.claimedStart != fs::kNoClaimedStart && rep.detail.claimedStart != s) {
                add(rep.detail.claimedStart);
            }
            // The walk may have seen only the volume's backups: its start lies on no boundary.
            add(s);
            if (s < ss_) continue;
            // The boot structure may lie a little before the computed start, up to a cluster.
            const std::uint64_t reach =
                std::min<std::uint64_t>(std::max<std::uint64_t>(rep.probe.clusterSize, 4096), kMiB);
            for (std::uint64_t back = ss_; back < reach && back <= s; back += ss_) add(s - back);
            add((s - 1) - (s - 1) % 4096);
            add((s - 1) - (s - 1) % kMiB);
            if (!mbrStyle_) continue;
            for (const Geometry& g : geometries_) {
                const std::uint64_t o = s - s % g.Cylinder();
                if (o + g.Track() < s) add(o + g.Track());
                if (o < s) add(o);
                if (o >= g.Cylinder()) add(o - g.Cylinder() + g.Track());
            }
        }
    }
    if (capped) {
        Warn(L"partition search: more than " + std::to_wstring(kRecheckLimit) +
             L" positions to re-check for volumes seen only through backups; the rest are skipped");
    }
    return {positions.begin(), positions.end()};
}

void Searcher::RecheckBackupOnly() {
    for (const std::uint64_t a : RecheckPositions()) {
        if (Stopped()) break;
        if (a >= size_ || a % ss_ != 0) continue;
        const std::uint64_t e = std::min(SaturatingAdd(a, probeLength_), size_);
        if (!window_.Ensure(a, e, e)) continue;
        NoteReadStatus(window_.LastStatus());
        ProbePrimaryAt(window_.At(a), e - a, a);
    }
}

}  // namespace velmora::engine::part::search
