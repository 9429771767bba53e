#pragma once
// Reading a byte range of a non-resident stream through its run list: $MFT itself, attribute
// lists. Gaps and sparse runs read as zeros; each run touched costs one device read.
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/io/block_device.h"
#include "engine/io/byte_range.h"

namespace velmora::engine::fs::ntfs {

// Adds one device read's result to a larger read's: zero-filled counts add up (saturating), the
// last failing status wins.
void MergeReadResult(io::ReadResult& into, const io::ReadResult& from);

// Calls `fn` for each stretch of stream bytes [offset, offset + length) in order, with its
// device offset, or `stored` false for a gap or a sparse run. `runs` are in VCN order and do not
// overlap; their clusters lie inside 64-bit byte offsets.
using RunSpanFn = std::function<void(std::uint64_t streamOffset, std::uint64_t length, bool stored,
                                     std::uint64_t deviceOffset)>;
void ForEachRunSpan(const std::vector<DataRun>& runs, std::uint32_t clusterSize, std::uint64_t offset,
                    std::uint64_t length, const RunSpanFn& fn);

// Reads stream bytes through the runs; `out` is zeroed first. Counts add up, the last failing
// device status wins.
[[nodiscard]] io::ReadResult ReadThroughRuns(io::BlockDevice& device, const std::vector<DataRun>& runs,
                                             std::uint32_t clusterSize, std::uint64_t offset, std::uint8_t* out,
                                             std::uint64_t length);

// Whether any device byte behind stream bytes [offset, offset + length) lies in `bad` (sorted,
// non-overlapping ranges).
[[nodiscard]] bool TouchesRanges(const std::vector<DataRun>& runs, std::uint32_t clusterSize, std::uint64_t offset,
                                 std::uint64_t length, const std::vector<ByteRange>& bad);

}  // namespace velmora::engine::fs::ntfs
