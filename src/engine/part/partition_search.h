#pragma once
// The search for volumes that a disk's partition table does not (or no longer) describe: a
// quick pass over every sector outside the volumes it recognises (it jumps over them), or a deep
// pass over every sector, which also finds older volumes inside newer ones. Every file-system and
// container detector runs at the positions visited; the hits are grouped per volume and merged
// into found partitions with a confidence and the evidence behind it.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "core/progress.h"
#include "engine/io/block_device.h"
#include "engine/part/partition_table.h"

namespace velmora::engine::part {

struct SearchOptions {
    std::uint8_t deep = 0;    // 1: every sector; 0: the quick pass
    std::uint64_t start = 0;  // first byte of the range
    std::uint64_t end = 0;    // end of the range; 0 = the device end
    // The disk's current table (may be empty): its starts and ends become candidates and evidence.
    std::vector<PartitionEntry> tableEntries;
    std::uint8_t scheme = 0;  // 2 MBR-style, 3 GPT-style, anything else: decided from the disk
};

struct FoundPartition : PartitionEntry {
    std::uint8_t backupOnly = 0;  // seen only through backup boot structures
    std::uint8_t confidence = 0;  // 0..100; while searching, the detector's score
    std::uint64_t serial = 0;
    std::uint32_t fsSectorSize = 0;  // as the file system records it; 0 when it records none
    std::uint8_t sectorSizeDiffers = 0;
    std::uint8_t backupAgrees = 0;
    std::uint8_t lengthInferred = 0;
    std::uint8_t beyondDisk = 0;
    std::uint8_t overlapsBetter = 0;
    std::uint8_t nested = 0;
    std::uint8_t metadataChecked = 0;

    bool operator==(const FoundPartition&) const = default;
};

// How a search ended. Anything but Complete means parts of the range were not searched: the
// last progress report then keeps the position reached.
enum class SearchEnd : std::uint8_t {
    Complete = 0,
    Cancelled = 1,
    DeviceLost = 2,
    Failed = 3,  // the device refused reads (access denied, invalid handle, aborted) or the search broke
};

struct SearchOutcome {
    SearchEnd end = SearchEnd::Complete;
    Result result;  // ok, cancelled, device_removed or the failure
    std::uint64_t position = 0;  // how far the pass got
};

using FoundCallback = std::function<void(const FoundPartition&)>;

// Runs on the calling thread (the deep pass adds one reader thread) and calls both callbacks
// there: `found` once per partition when first recognised, `progress` at most every 50 ms and
// once at the end. `cancel` (may be null) is polled; a cancelled search returns what it merged
// from the hits so far. Never throws; the list is sorted by start.
[[nodiscard]] std::vector<FoundPartition> SearchPartitions(io::BlockDevice& device, const SearchOptions& options,
                                                           const core::CancelToken* cancel, const FoundCallback& found,
                                                           const core::ProgressCallback& progress,
                                                           SearchOutcome* outcome = nullptr);

}  // namespace velmora::engine::part
