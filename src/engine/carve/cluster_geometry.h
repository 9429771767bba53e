#pragma once
// Estimating the cluster grid of an area no file system describes: file systems start files at
// cluster boundaries, so reliable headers sampled from the area share their position within the
// cluster. The largest power-of-two size that keeps them at one phase, beyond what chance would,
// is the cluster size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "engine/carve/carve_pipeline.h"
#include "engine/io/block_device.h"
#include "engine/io/byte_range.h"

namespace velmora::engine::carve::detail {

struct ClusterGeometry {
    std::uint32_t size = 0;     // 0: nothing found
    std::uint64_t offset = 0;   // the grid's phase: device offset of the hits modulo the size
    std::uint8_t confidence = 0;  // 0..100
};

// How the sampled windows are held: each in pieces cut on a grid of `pieceLength` bytes from
// `gridStart` (0: in one piece), read into buffers of at least `bufferBytes`. Once judged, the
// pieces of the windows `keep` has room for are kept there for the pass, which then does not read
// them again (its segments lie on the same grid); the other buffers go to `pool` (null: freed), in
// which a pass that reads its segments into buffers of that size finds their pages present already.
// `readAllowance`: what the sampling may read that the pass does not take from it (windows it reads
// again, searches on trial grids); all ones: no limit.
struct SampleBuffers {
    std::uint64_t pieceLength = 0;
    std::uint64_t gridStart = 0;
    std::uint64_t bufferBytes = 0;
    std::shared_ptr<SegmentBufferPool> pool;
    std::shared_ptr<PrereadBytes> keep;
    std::uint64_t readAllowance = ~std::uint64_t{0};
};

// Never throws; a cancel gives size 0 (the caller checks the flag). Reads eight 16 MiB windows of
// a large area side by side (fewer where the pass could not keep them within the allowance), and
// more between them one at a time while those gave few votes and the allowance has room (seven at
// most), and counts only strong signature matches (score 80 or more) whose own parser then
// accepts a file there, or breaks only after 4 KiB (a fragmented file's first piece), or passes over
// what follows its evidence on to the window's end (a cut file whose stated length runs on): headers
// that noise happens to hold do not outvote the files. Where the headers are too few to settle, the
// files that broke off are rejoined on trial grids (reading the device within the allowance), and
// where their joins are checked by their format, the boundaries of their pieces vote too.
// `samplers`: the threads that read and parse (0: as many as the machine spares); the answer is the
// same for any number.
[[nodiscard]] ClusterGeometry DetectClusterGeometry(io::BlockDevice& device, const std::vector<ByteRange>& ranges,
                                                    const std::vector<std::string>& formats,
                                                    const core::CancelToken& cancel, std::size_t samplers = 0,
                                                    const SampleBuffers& buffers = {});

// The size search over the device offsets of sampled hits (sector: the smallest size tried): a few
// hits off the grid do not make it smaller, hits that gather at a second phase do.
[[nodiscard]] ClusterGeometry GeometryFromHits(const std::vector<std::uint64_t>& hits, std::uint32_t sector);

}  // namespace velmora::engine::carve::detail
