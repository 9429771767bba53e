#pragma once
// Rejoining a carved file that broke off: the candidate is assumed to have been written in up to
// four fragments, each a whole number of clusters, the later ones a little further on in the
// carved stream. Fresh parsers of the same format re-parse the file along trial paths that jump
// such gaps, and the first path on which the parser completes the file wins. Repair only reads;
// all its work is bounded by attempts, bytes parsed, gap width, fragment count and the cancel flag.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/cancel_token.h"
#include "engine/carve/carve_opener.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/format_module.h"
#include "engine/carve/segment.h"
#include "engine/carve/stream_layout.h"
#include "engine/index/index_entry.h"
#include "engine/io/block_device.h"

namespace velmora::engine::carve::detail {

class StreamIndex;

// The work repair did, summed over the files it tried: joins tried, bytes given to parsers, and
// of those the bytes past the cluster that follows each join (what wrong joins cost beyond a
// quick rejection). For benchmarks and tests of its cost.
struct RepairCounters {
    std::uint64_t joinsTried = 0;
    std::uint64_t bytesParsed = 0;
    std::uint64_t bytesPastJoins = 0;
};
void AddRepairCounters(RepairCounters& total, const RepairCounters& spent);

struct RepairContext {
    std::shared_ptr<const StreamLayout> layout;
    io::BlockDevice* device = nullptr;
    const std::vector<ScanRange>* scanPlan = nullptr;
    StreamIndex* index = nullptr;  // the segments the pass still holds are read from it
    // Without a pass: the segment its caller holds at a stream position, null for none (the
    // cluster sampling's window, which a search on a trial grid then does not read again).
    std::function<std::shared_ptr<const Segment>(std::uint64_t)> held;
    CarveOpener* registry = nullptr;
    std::uint8_t openerId = index::kNoOpener;
    const core::CancelToken* cancel = nullptr;
    // A search run ahead of the pass (on a parse worker) that is no longer wanted stops when set,
    // its answer then marked interrupted.
    const std::atomic<bool>* stop = nullptr;
    std::function<void()> heartbeat;  // every 16 attempts, so that progress keeps flowing
};

// One piece of a rejoined file: a stretch of the carved stream.
struct RepairPiece {
    std::uint64_t position = 0;  // stream position
    std::uint64_t length = 0;
};

// What the search for a broken file's pieces found. It only reads, and depends on nothing but the
// stream and the candidate, so it can run ahead of the pass on a parse worker; registering the
// file is left to the pass, in stream order.
struct RepairSearch {
    bool interrupted = false;   // stopped before it ended (cancel or stop): to be searched again
    // A read that failed for good (a lost device): nothing is found, and the pass ends with it
    // instead of parsing zeros.
    std::uint32_t fatalReadStatus = 0;
    RepairCounters counters;
    bool found = false;
    std::vector<RepairPiece> pieces;
    std::uint64_t length = 0;
    HeaderMatch match;
    std::uint8_t confidence = EndConfidence::kExact;
    std::uint8_t kind = index::EntryKind::kPartial;  // as the joins were verified
    std::uint32_t cluster = 0;
};

struct RepairedEntry {
    index::NewEntry entry;
    std::uint64_t headLength = 0;  // length of the file's first piece
};

// Whether a candidate is worth repairing: always for jpg, png and zip; otherwise when its parser
// names a break offset or can be cloned.
[[nodiscard]] bool IsRepairable(const IFormatModule* module, const IFormatParser* parser);

// Whether the format's checks would verify the joins of a rejoined file of the module whose parser
// broke as `parser` did (its entry then claims the joins sound), before anything is searched: a
// parser that names where its data went wrong checks it; entropy-coded or block-compressed data
// whose checks cover no join (jpg, xz, bz2) does not.
[[nodiscard]] bool FormatChecksJoins(const IFormatModule* module, const IFormatParser* parser);

// Searches the pieces of the candidate that broke off at stream position `start` (`parser` is its
// parser as it broke; `maximumLength` all ones = none). Uses the context's layout, device,
// scan plan, cancel, stop and heartbeat; counters and fatal status go into the answer.
[[nodiscard]] RepairSearch SearchRepair(const FormatSlot& slot, const HeaderMatch& match, const IFormatParser* parser,
                                        std::uint64_t start, std::uint64_t maximumLength,
                                        const RepairContext& context);

// Registers a found file's own layout and entry in the registry; the caller adds the entry to the
// index (marked repaired). Nothing when the search found nothing or the file is not sound here.
[[nodiscard]] std::optional<RepairedEntry> RegisterRepair(const FormatSlot& slot, const RepairSearch& search,
                                                          std::uint64_t start, const RepairContext& context);

}  // namespace velmora::engine::carve::detail
