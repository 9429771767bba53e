// The quick pass: the walk over plausible partition boundaries (1 MiB, cylinders, candidates),
// probing a few offsets around each, jumping over recognised volumes; then a second look for the
// primary boot structure of volumes seen only through backup copies.
#include <algorithm>
#include <string>

#include "core/text.h"
#include "engine/part/search/searcher.h"

namespace velmora::engine::part::search {

namespace {

constexpr std::uint64_t kBehind = 8192;
constexpr std::uint64_t kNearBoundary = 65536;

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

void Searcher::RunQuick() {
    AddInitialCandidates();
    const std::vector<std::int64_t> offsets = ProbeOffsets(ss_);
    std::uint64_t b = NextBoundary(start_);
    std::uint64_t skipTarget = 0;
    while (b <= end_) {
        if (Stopped()) break;
        // Partitioning tools that count from 1 place a volume one sector past the boundary: its
        // boot sector is probed as well, with a full probe length after it.
        const std::uint64_t past = SaturatingAdd(b, ss_);
        const std::uint64_t f = SaturatingAdd(past, probeLength_);
        std::uint64_t ahead = f;
        if (b != ~std::uint64_t{0}) {
            const std::uint64_t h = NextBoundary(b + 1);
            if (h - b <= probeLength_ + kNearBoundary) ahead = std::max(f, SaturatingAdd(h, probeLength_));
        }
        const std::uint64_t w = b >= kBehind ? b - kBehind : 0;
        const std::uint64_t n = std::min(f, size_);
        if (w < n && window_.Ensure(w, n, ahead)) {
            NoteReadStatus(window_.LastStatus());
            if (b < size_) ProbePrimaryAt(window_.At(b), n - b, b);
            if (past < n) ProbePrimaryAt(window_.At(past), n - past, past);
            for (const std::int64_t t : offsets) {
                if (t < 0 && static_cast<std::uint64_t>(-t) > b) continue;
                const std::uint64_t u = t < 0 ? b - static_cast<std::uint64_t>(-t) : SaturatingAdd(b, static_cast<std::uint64_t>(t));
                if (u >= w && u < n) ProbeBackupAt(window_.At(u), n - u, u);
            }
        }
        UpdateGroups(&b, &skipTarget, false);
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
