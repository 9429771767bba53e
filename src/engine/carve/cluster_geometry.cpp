#include "engine/carve/cluster_geometry.h"

#include <algorithm>
#include <map>

#include "engine/carve/carve_plan.h"
#include "engine/carve/segment.h"
#include "engine/carve/stream_layout.h"

namespace velmora::engine::carve::detail {
namespace {

constexpr std::uint64_t kWindow = 16ull * 1024 * 1024;
constexpr std::uint64_t kSampleAbove = 128ull * 1024 * 1024;
constexpr std::uint64_t kPiece = 4ull * 1024 * 1024;
constexpr std::size_t kMaxHits = 4096;
constexpr std::size_t kMinHits = 8;
constexpr std::uint64_t kLargestCluster = 2ull * 1024 * 1024;
constexpr std::uint8_t kStrongScore = 80;

struct Sampling {
    const CarvePlan& plan;
    const std::vector<ScanRange>& scanPlan;
    const core::CancelToken& cancel;
    std::uint64_t nextAllowed = 0;  // headers inside a file of known size are not counted
    std::vector<std::uint64_t> hits;
};

void SampleHeaders(const Segment& segment, Sampling& s) {
    for (const SegmentPiece& piece : segment.pieces) {
        const std::uint64_t pieceEnd = piece.deviceOffset + piece.length;
        auto range = std::upper_bound(s.scanPlan.begin(), s.scanPlan.end(), piece.deviceOffset,
                                      [](std::uint64_t v, const ScanRange& r) { return v < r.end; });
        for (; range != s.scanPlan.end() && range->start < pieceEnd; ++range) {
            const std::uint64_t end = std::min(range->end, pieceEnd);
            std::uint64_t position = 0;
            if (!RaiseToPhase(std::max(range->start, piece.deviceOffset), range->step, range->phase, position)) continue;
            for (; position < end; position += range->step) {
                const std::uint64_t logical = piece.logicalStart + (position - piece.deviceOffset);
                if (logical < s.nextAllowed) continue;
                const std::uint64_t at = logical - segment.start;
                HeaderHit hit;
                if (MatchBestHeader(s.plan, segment.data.data() + at, segment.data.size() - at, hit, false,
                                    kStrongScore)) {
                    s.hits.push_back(position);
                    if (hit.match.size != 0) s.nextAllowed = logical + hit.match.size;
                    if (s.hits.size() >= kMaxHits) return;
                }
                if (end - position <= range->step) break;
            }
        }
    }
}

}  // namespace

ClusterGeometry GeometryFromHits(const std::vector<std::uint64_t>& hits, std::uint32_t sector) {
    ClusterGeometry result;
    if (hits.size() < kMinHits) return result;
    double acceptedShare = 0;
    for (std::uint64_t size = std::max<std::uint32_t>(sector, 1); size <= kLargestCluster; size *= 2) {
        std::map<std::uint64_t, std::size_t> counts;
        for (const std::uint64_t h : hits) ++counts[h % size];
        std::uint64_t bestRest = 0;
        std::size_t best = 0;
        for (const auto& [rest, count] : counts) {
            if (count > best) {  // the map is ordered: ties keep the smaller remainder
                best = count;
                bestRest = rest;
            }
        }
        const double share = static_cast<double>(best) / static_cast<double>(hits.size());
        if (share < 0.9) break;
        result.size = static_cast<std::uint32_t>(size);
        result.offset = bestRest;
        acceptedShare = share;
    }
    if (result.size != 0) {
        const double weight = std::min(1.0, static_cast<double>(hits.size()) / 16.0);
        result.confidence = static_cast<std::uint8_t>(std::min(100.0, acceptedShare * 100.0 * weight));
    }
    return result;
}

ClusterGeometry DetectClusterGeometry(io::BlockDevice& device, const std::vector<ByteRange>& ranges,
                                      const std::vector<std::string>& formats, const core::CancelToken& cancel) {
    try {
        std::vector<const IFormatModule*> modules = SelectFormatModules(formats);
        std::erase_if(modules, [](const IFormatModule* m) { return m->Descriptor().signatures.empty(); });
        const CarvePlan plan = BuildCarvePlan(modules);
        if (plan.slots.empty()) return {};
        const std::uint32_t sector = std::max<std::uint32_t>(device.SectorSize(), 1);
        const StreamLayout layout(StreamLayout::FromRanges(ranges, device.Size()));
        const std::vector<ScanRange> scanPlan = BuildScanSegments(layout.Extents(), {}, sector, 0);

        std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
        const std::uint64_t total = layout.Total();
        if (total > kSampleAbove) {
            const std::uint64_t q = (total - kWindow) / 7;
            for (std::uint64_t i = 0; i < 8; ++i) windows.emplace_back(i * q, kWindow);
        } else {
            windows.emplace_back(0, total);
        }
        Sampling sampling{plan, scanPlan, cancel, 0, {}};
        for (const auto& [windowStart, windowLength] : windows) {
            const std::size_t before = sampling.hits.size();
            for (std::uint64_t at = windowStart; at < windowStart + windowLength; at += kPiece) {
                if (cancel.IsCancelled()) return {};
                if (sampling.hits.size() - before >= kMaxHits || sampling.hits.size() >= kMaxHits) break;
                const std::shared_ptr<Segment> segment =
                    MakeSegment(device, layout, at, std::min(kPiece, windowStart + windowLength - at), plan.maxWindow);
                if (segment->length == 0) break;
                SampleHeaders(*segment, sampling);
            }
            if (sampling.hits.size() >= kMaxHits) break;
        }
        return GeometryFromHits(sampling.hits, sector);
    } catch (...) {
        return {};
    }
}

}  // namespace velmora::engine::carve::detail
