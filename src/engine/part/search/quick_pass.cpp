// The quick pass: the walk over plausible partition boundaries (1 MiB, cylinders, candidates),
// probing every sector of a short run past each (of the whole MiB past a volume's end) and a few
// offsets around it, jumping over recognised volumes; then a second look for the primary boot
// structure of volumes seen only through backup copies.
#include <algorithm>
#include <string>

#include "core/text.h"
#include "engine/part/search/searcher.h"
#include "engine/part/search/zero_run.h"

namespace velmora::engine::part::search {

namespace {

constexpr std::uint64_t kBehind = 8192;
constexpr std::uint64_t kNearBoundary = 65536;
// Every sector this far past a visited boundary is probed: volumes placed a few sectors off a
// boundary (by tools that count from 1, keep a track free or align to nothing) start there.
constexpr std::uint64_t kRunBytes = 32768;
// Backup probes reach this many sectors past the run, to the backup boot sectors of every volume
// that starts in it (FAT32 keeps one 6 sectors in, exFAT 12): without them a boot sector found
// only by both probes names two starts, its own and one 6 or 12 sectors before it, equally well.
constexpr std::uint64_t kBackupTailSectors = 12;

std::vector<std::int64_t> ProbeOffsets(std::uint32_t ss) {
    const auto s = static_cast<std::int64_t>(ss);
    std::vector<std::int64_t> offsets{-8192, -1024, -s, 0, 1024, 4096, 6 * s, 12 * s, 16384, 32768, 65536};
    std::sort(offsets.begin(), offsets.end());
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

void Searcher::AddLongRun(std::uint64_t from, std::uint64_t to) {
    if (from < start_ || from > end_ || to <= from) return;
    std::uint64_t& reach = longRuns_[from];
    reach = std::max(reach, to);
}

void Searcher::ProbeRun(const RunSpan& primary, const RunSpan& backup, std::uint64_t w, std::uint64_t n) {
    const std::uint8_t* bytes = window_.At(w);
    ZeroRun zeros;
    const std::uint64_t stop = std::min(std::max(primary.stop, backup.stop), n);
    for (std::uint64_t p = std::min(primary.first, backup.first); p < stop; p = SaturatingAdd(p, ss_)) {
        const std::uint64_t at = p - w;
        const std::uint64_t zeroRun = zeros.At(bytes, at, std::min(at + maxProbe_, n - w));
        if (p >= primary.first && p < primary.stop) ProbePrimaryAt(bytes + at, n - p, p, zeroRun);
        if (p >= backup.first && p < backup.stop) ProbeBackupAt(bytes + at, n - p, p, zeroRun);
    }
}

void Searcher::RunQuick() {
    AddInitialCandidates();
    // The first partition of an old or hand-made layout may lie anywhere in the disk's first MiB.
    AddCandidate(start_);
    AddLongRun(start_, SaturatingAdd(start_, kMiB));
    const std::vector<std::int64_t> offsets = ProbeOffsets(ss_);
    const std::uint64_t runBytes = std::max<std::uint64_t>(kRunBytes, 2ull * ss_);
    std::uint64_t b = NextBoundary(start_);
    std::uint64_t skipTarget = 0;
    // Every position of the latest runs below these was probed; runs of near boundaries overlap.
    std::uint64_t primariesProbed = 0;
    std::uint64_t backupsProbed = 0;
    // The first position at or after `from` on b's sector grid.
    const auto onGrid = [this, &b](std::uint64_t from) {
        return from > b ? SaturatingAdd(b, RoundUpTo(from - b, ss_)) : b;
    };
    while (b <= end_) {
        if (Stopped()) break;
        std::uint64_t runEnd = SaturatingAdd(b, runBytes);
        if (const auto longRun = longRuns_.find(b); longRun != longRuns_.end()) {
            runEnd = std::max(runEnd, longRun->second);
        }
        const RunSpan primary{onGrid(primariesProbed), std::min(runEnd, SaturatingAdd(end_, 1))};
        const RunSpan backup{onGrid(backupsProbed), SaturatingAdd(runEnd, kBackupTailSectors * ss_)};
        const std::uint64_t f = SaturatingAdd(backup.stop, probeLength_);
        std::uint64_t ahead = f;
        if (b != ~std::uint64_t{0}) {
            const std::uint64_t h = NextBoundary(b + 1);
            if (h - b <= backup.stop - b + probeLength_ + kNearBoundary) {
                ahead = std::max(f, SaturatingAdd(h, backup.stop - b + probeLength_));
            }
        }
        const std::uint64_t w = b >= kBehind ? b - kBehind : 0;
        const std::uint64_t n = std::min(f, size_);
        if (w < n && window_.Ensure(w, n, ahead)) {
            NoteReadStatus(window_.LastStatus());
            ProbeRun(primary, backup, w, n);
            for (const std::int64_t t : offsets) {
                if (t < 0 && static_cast<std::uint64_t>(-t) > b) continue;
                const std::uint64_t u = t < 0 ? b - static_cast<std::uint64_t>(-t) : SaturatingAdd(b, static_cast<std::uint64_t>(t));
                // The run probed the positions on its grid.
                if (u >= backup.first && u < backup.stop && (u - b) % ss_ == 0) continue;
                if (u >= w && u < n) ProbeBackupAt(window_.At(u), n - u, u);
            }
        }
        primariesProbed = std::max(primariesProbed, primary.stop);
        backupsProbed = std::max(backupsProbed, backup.stop);
        UpdateGroups(&b, &skipTarget, false);
        SkipVolumesReached(b, skipTarget);
        position_ = b;
        Report(false);
        if (b >= end_) break;
        b = NextBoundary(std::max(b + 1, skipTarget));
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
