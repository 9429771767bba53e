#pragma once
// Rejoining a carved file that broke off: the candidate is assumed to have been written in up to
// four fragments, each a whole number of clusters, the later ones a little further on in the
// carved stream. Fresh parsers of the same format re-parse the file along trial paths that jump
// such gaps, and the first path on which the parser completes the file wins. Repair only reads;
// all its work is bounded by attempts, bytes parsed, gap width, fragment count and the cancel flag.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/cancel_token.h"
#include "engine/carve/carve_opener.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/format_module.h"
#include "engine/carve/stream_layout.h"
#include "engine/index/index_entry.h"
#include "engine/io/block_device.h"

namespace velmora::engine::carve::detail {

// The work repair did, summed over the files it tried: joins tried, bytes given to parsers, and
// of those the bytes past the cluster that follows each join (what wrong joins cost beyond a
// quick rejection). For benchmarks and tests of its cost.
struct RepairCounters {
    std::uint64_t joinsTried = 0;
    std::uint64_t bytesParsed = 0;
    std::uint64_t bytesPastJoins = 0;
};

struct RepairContext {
    std::shared_ptr<const StreamLayout> layout;
    io::BlockDevice* device = nullptr;
    const std::vector<ScanRange>* scanPlan = nullptr;
    CarveOpener* registry = nullptr;
    std::uint8_t openerId = index::kNoOpener;
    const core::CancelToken* cancel = nullptr;
    std::function<void()> heartbeat;  // every 16 attempts, so that progress keeps flowing
    // Set when a read failed for good (a lost device): repair then gives nothing, and the pass
    // ends with that status instead of parsing zeros.
    std::uint32_t* fatalReadStatus = nullptr;
    RepairCounters* counters = nullptr;  // added to when set
};

struct RepairedEntry {
    index::NewEntry entry;
    std::uint64_t headLength = 0;  // length of the file's first piece
};

// Whether a candidate is worth repairing: always for jpg, png and zip; otherwise when its parser
// names a break offset or can be cloned.
[[nodiscard]] bool IsRepairable(const IFormatModule* module, const IFormatParser* parser);

// Registers the repaired file's own layout and entry in the registry; the caller adds the entry
// to the index (marked repaired). `start` is a stream position; `maximumLength` all ones = none.
[[nodiscard]] std::optional<RepairedEntry> RepairCarvedFile(const FormatSlot& slot, const HeaderMatch& match,
                                                            const IFormatParser* parser, std::uint64_t start,
                                                            std::uint64_t maximumLength, const RepairContext& context);

}  // namespace velmora::engine::carve::detail
