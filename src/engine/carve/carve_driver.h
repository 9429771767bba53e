#pragma once
// The carving engine's face to the rest of the program. The files page makes one context per
// scanned source (MakeCarveContext registers the source's carved-entry registry in the file
// index), runs a pass per deep or full scan (RunCarve), and after loading a saved session makes
// the session's carved entries readable again (RestoreCarvedLayouts).
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/carve/carve_opener.h"
#include "engine/carve/carve_pipeline.h"
#include "engine/carve/carve_request.h"
#include "engine/index/file_index.h"
#include "engine/io/block_device.h"
#include "engine/session/session_header.h"

namespace velmora::engine::carve {

// Cluster sizes a request, a geometry range or a session may state: powers of two from the
// sector size up to 32 MiB.
inline constexpr std::uint32_t kMaxCarveCluster = 32u * 1024 * 1024;
[[nodiscard]] bool IsValidClusterSize(std::uint32_t clusterSize, std::uint32_t sectorSize);

struct CarveContext {
    std::shared_ptr<io::BlockDevice> device;
    index::FileIndex* index = nullptr;
    std::shared_ptr<detail::CarveOpener> opener;
    std::uint8_t openerId = index::kNoOpener;
    // Device offset up to which the passes so far have worked everything through and handed it to
    // the index: the resume point. The periodic session save reads it while a pass runs.
    std::atomic<std::uint64_t> position{0};
};

[[nodiscard]] std::unique_ptr<CarveContext> MakeCarveContext(std::shared_ptr<io::BlockDevice> device,
                                                             index::FileIndex& index);

// 0 done, 1 cancelled (also during cluster detection), 8 out of memory, 14 for a context without
// device or registry and any other failure, or the read error that stopped reading.
[[nodiscard]] Result RunCarve(std::unique_ptr<CarveContext>& context, const CarveRequest& request,
                              const core::CancelToken& cancel, const CarveProgressCallback& progress);

// Where a pass of `request` over a device of `deviceSize` bytes begins in its carve stream (the
// ranges seen as one run): the stream's bytes before the resume position, and the stream's
// length. A pass's own reports (CarveStatus) count from that point on.
struct CarveStreamStart {
    std::uint64_t before = 0;
    std::uint64_t total = 0;
};
[[nodiscard]] CarveStreamStart CarveStartOf(const CarveRequest& request, std::uint64_t deviceSize);

// Registers every carved entry of the index that belongs to this context: through its saved
// extents when they are sound, else through the scanned ranges (repaired entries, whose bytes
// are not in the scanned stream, then stay unreadable).
void RestoreCarvedLayouts(CarveContext& context, const std::vector<ByteRange>& ranges,
                          const std::vector<session::CarvedExtentList>& saved);

namespace detail {

// Read sizes and threads of a pass; 0 = the defaults (tests vary them).
struct RepairCounters;

struct CarveTuning {
    std::uint64_t segmentLength = 0;
    std::uint64_t blockSize = 0;
    PipelineOptions pipeline;
    RepairCounters* repairCounters = nullptr;  // what repair cost, for benchmarks and tests
};

[[nodiscard]] Result RunCarveTuned(std::unique_ptr<CarveContext>& context, const CarveRequest& request,
                                   const core::CancelToken& cancel, const CarveProgressCallback& progress,
                                   const CarveTuning& tuning);

}  // namespace detail
}  // namespace velmora::engine::carve
