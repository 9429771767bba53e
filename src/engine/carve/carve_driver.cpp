#include "engine/carve/carve_driver.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "engine/carve/assembly.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/cluster_geometry.h"
#include "engine/carve/stream_layout.h"
#include "engine/io/read_policy.h"

namespace velmora::engine::carve {
namespace {

using detail::StreamLayout;

constexpr std::uint64_t kMinReadBlock = 65536;
// Segments shorter than this are not worth reading the sampled windows in (a window in pieces that
// small takes a read call each); the sampled buffers are then freed as before.
constexpr std::uint64_t kMinSampledPiece = 1024 * 1024;
// The sampled windows' buffers kept for the pass: eight windows of 16 MiB in pieces of 4 MiB and a
// few the samplers reused (the pipeline keeps only what it can use and frees the rest).
constexpr std::size_t kSampledBuffersKept = 64;
// The sampled windows' bytes kept for the pass so that it does not read them again: a whole small
// area's window, or a large area's first five windows (the first is the pass's first segments, the
// others wait ahead of it beside its own segments, about 100 MiB). Each window kept more spares
// 16 MiB of reads and adds as much to the pass's peak memory, which must stay within 256 MiB with
// repair's readers on every parse worker: keeping six, a pass with repair over 1.5 GiB of cut files
// peaked at 243-247 MiB, keeping five at 225-231 MiB.
constexpr std::uint64_t kSampledBytesKept = 80ull * 1024 * 1024;
// The pass reads its area at most 1.05 times, the search for the cluster grid included: the
// sampling may read one byte that the pass does not take from it (windows the pass reads again,
// searches on trial grids) for every 25 the pass reads; the rest of the twentieth is left for the
// pass's own second reads (the sectors at the windows' edges, segments read again for a candidate).
// On a failing disk every byte read twice is one more chance to stress it.
constexpr std::uint64_t kPassReadsPerSampledRead = 25;

std::uint64_t EndOfExtents(const std::vector<ByteRange>& extents) {
    return extents.empty() ? 0 : extents.back().offset + extents.back().length;
}

struct Geometry {
    std::uint32_t size = 0;
    std::uint64_t offset = 0;
};

// Saved extents fit when they start at the key, lie inside the device in increasing order,
// are not empty and add up exactly to the entry's size.
bool SavedExtentsFit(const std::vector<ByteRange>& extents, std::uint64_t key, std::uint64_t size,
                     std::uint64_t deviceSize) {
    if (extents.empty() || extents.front().offset != key) return false;
    std::uint64_t previousEnd = 0;
    std::uint64_t sum = 0;
    for (const ByteRange& e : extents) {
        if (e.length == 0 || e.offset > deviceSize || e.length > deviceSize - e.offset) return false;
        if (e.offset < previousEnd) return false;
        previousEnd = e.offset + e.length;
        if (e.length > size - sum || sum > size) return false;
        sum += e.length;
    }
    return sum == size;
}

}  // namespace

bool IsValidClusterSize(std::uint32_t clusterSize, std::uint32_t sectorSize) {
    if (sectorSize == 0) sectorSize = 1;
    return clusterSize >= sectorSize && clusterSize <= kMaxCarveCluster && (clusterSize & (clusterSize - 1)) == 0;
}

std::unique_ptr<CarveContext> MakeCarveContext(std::shared_ptr<io::BlockDevice> device, index::FileIndex& index) {
    auto context = std::make_unique<CarveContext>();
    context->device = std::move(device);
    context->index = &index;
    context->opener = std::make_shared<detail::CarveOpener>(context->device);
    context->openerId = index.AddOpener(context->opener);
    return context;
}

CarveStreamStart CarveStartOf(const CarveRequest& request, std::uint64_t deviceSize) {
    // As the pass places itself (RunCarveTuned).
    const StreamLayout layout(StreamLayout::FromRanges(request.ranges, deviceSize));
    return {std::min(layout.Total(), layout.PhysicalToLogical(request.resumeOffset)), layout.Total()};
}

Result RunCarve(std::unique_ptr<CarveContext>& context, const CarveRequest& request, const core::CancelToken& cancel,
                const CarveProgressCallback& progress) {
    return detail::RunCarveTuned(context, request, cancel, progress, {});
}

namespace detail {

Result RunCarveTuned(std::unique_ptr<CarveContext>& context, const CarveRequest& request,
                     const core::CancelToken& cancel, const CarveProgressCallback& progress,
                     const CarveTuning& tuning) {
    if (!context || !context->device || !context->opener || context->index == nullptr ||
        context->openerId == index::kNoOpener) {
        return Result::Error(ErrorCode::internal);
    }
    CarveContext& c = *context;
    try {
        io::BlockDevice& device = *c.device;
        const std::uint64_t deviceSize = device.Size();
        const std::uint32_t sector = std::max<std::uint32_t>(device.SectorSize(), 1);
        const std::vector<ByteRange> extents = StreamLayout::FromRanges(request.ranges, deviceSize);
        const std::shared_ptr<const StreamLayout> layout = MakeStreamLayout(extents);

        const std::uint64_t start = std::min(layout->Total(), layout->PhysicalToLogical(request.resumeOffset));
        c.position.store(layout->LogicalToPhysical(start), std::memory_order_relaxed);

        const CarvePlan plan = BuildCarvePlan(SelectFormatModules(request.formats));

        const std::uint64_t readBlock =
            tuning.blockSize != 0 ? tuning.blockSize
                                  : std::max<std::uint64_t>(io::GetReadPolicy().chunkBytes, kMinReadBlock);
        const std::uint64_t segmentLength =
            tuning.segmentLength != 0 ? tuning.segmentLength : std::max<std::uint64_t>(readBlock, 2 * plan.maxWindow);

        Geometry geometry;
        // The sampled windows are read in pieces of the pass's segments, kept for it: it does not
        // read their bytes again. The buffers of those not kept serve its first segments: their
        // pages are faulted in once, not once for the sampling and again for the pass.
        detail::SampleBuffers sampled;
        if (segmentLength >= kMinSampledPiece && !plan.slots.empty()) {
            sampled.pieceLength = std::max<std::uint64_t>({segmentLength, plan.maxWindow, 1});  // the pipeline's
            sampled.gridStart = start;
            sampled.bufferBytes = sampled.pieceLength + plan.maxWindow;
            sampled.pool = std::make_shared<detail::SegmentBufferPool>(kSampledBuffersKept);
            sampled.keep = std::make_shared<detail::PrereadBytes>(kSampledBytesKept);
            sampled.readAllowance = (layout->Total() - start) / kPassReadsPerSampledRead;
        }
        if (IsValidClusterSize(request.clusterSize, sector)) {
            geometry = {request.clusterSize, request.clusterOffset};
        } else {
            const ClusterGeometry detected =
                DetectClusterGeometry(device, extents, request.formats, cancel, 0, sampled);
            if (cancel.IsCancelled()) return Result::Cancelled();
            geometry = detected.size != 0 ? Geometry{detected.size, detected.offset} : Geometry{sector, 0};
        }
        std::vector<GeometryRange> regions = request.geometry;
        std::erase_if(regions, [sector](const GeometryRange& g) { return !IsValidClusterSize(g.clusterSize, sector); });
        const std::vector<ScanRange> scanPlan = BuildScanSegments(extents, regions, geometry.size, geometry.offset);

        const std::uint32_t layoutIndex = c.opener->AddLayout(layout, true);
        std::vector<ByteRange> skip;
        if (!request.skipRanges.empty()) skip = StreamLayout::FromRanges(request.skipRanges, deviceSize);

        if (plan.slots.empty()) {
            c.position.store(EndOfExtents(extents), std::memory_order_relaxed);
            if (progress) {
                CarveStatus status;
                status.deviceOffset = EndOfExtents(extents);
                status.clusterSize = geometry.size;
                status.clusterOffset = geometry.offset % geometry.size;
                progress(status);
            }
            return Result::Ok();
        }

        Assembly::Setup setup;
        setup.device = c.device;
        setup.index = c.index;
        setup.opener = c.opener.get();
        setup.openerId = c.openerId;
        setup.position = &c.position;
        setup.request = &request;
        setup.layout = layout;
        setup.layoutIndex = layoutIndex;
        setup.scanPlan = &scanPlan;
        setup.plan = &plan;
        setup.skipRanges = std::move(skip);
        setup.clusterSize = geometry.size;
        setup.clusterOffset = geometry.offset;
        setup.cancel = &cancel;
        setup.progress = progress;
        setup.pipeline = tuning.pipeline;
        if (sampled.pool) setup.pipeline.touched = sampled.pool;
        if (sampled.keep) setup.pipeline.preread = std::move(sampled.keep);
        setup.repairCounters = tuning.repairCounters;
        Assembly assembly(std::move(setup));
        return assembly.Run(start, segmentLength, readBlock);
    } catch (const std::bad_alloc&) {
        return Result::Error(ErrorCode::too_large);
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

}  // namespace detail

void RestoreCarvedLayouts(CarveContext& context, const std::vector<ByteRange>& ranges,
                          const std::vector<session::CarvedExtentList>& saved) {
    if (!context.device || !context.opener || context.index == nullptr) return;
    const std::uint64_t deviceSize = context.device->Size();
    const std::uint32_t mainIndex =
        context.opener->AddLayout(detail::MakeStreamLayout(StreamLayout::FromRanges(ranges, deviceSize)), true);
    std::unordered_map<std::uint64_t, const std::vector<ByteRange>*> byKey;
    for (const session::CarvedExtentList& list : saved) byKey.emplace(list.key, &list.extents);

    struct Carved {
        std::uint64_t key = 0;
        std::uint64_t size = 0;
        bool repaired = false;
    };
    std::vector<Carved> carved;
    const std::uint8_t openerId = context.openerId;
    // By entry index, not through the format groups: a listing may sort a group in place
    // meanwhile, under the same shared lock.
    context.index->Read([&](const index::EntryStore& store, std::u16string_view) {
        for (std::uint64_t i = 0; i < store.Count(); ++i) {
            const index::IndexEntry& e = store.Record(static_cast<std::uint32_t>(i));
            if (!e.IsCarvedFile() || e.openerId != openerId) continue;
            carved.push_back({e.key, e.size, (e.hintFlags & index::EntryHint::kReassembled) != 0});
        }
    });
    for (const Carved& entry : carved) {
        const auto it = byKey.find(entry.key);
        if (it != byKey.end() && SavedExtentsFit(*it->second, entry.key, entry.size, deviceSize)) {
            const std::uint32_t own = context.opener->AddLayout(
                detail::MakeStreamLayout(StreamLayout::FromRanges(*it->second, deviceSize)), false);
            context.opener->AddEntry(entry.key, entry.size, own);
        } else if (!entry.repaired) {
            context.opener->AddEntry(entry.key, entry.size, mainIndex);
        }
    }
}

}  // namespace velmora::engine::carve
