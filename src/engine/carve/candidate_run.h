#pragma once
// One candidate file followed from its header to its end, exactly as the assembly decides it: fed
// in order, in chunks that end at the pipeline's segment grid, at 1 MiB, at the size limit and at
// every header found inside it through a signature; such a nested header ends it or not as its
// parser says; the end of the data makes it finish. The run depends only on the stream, its hits
// and the candidate's own header, never on what the assembly did before, so it can run ahead on a
// parse worker (speculatively) and give the same answer as on the assembly's own thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/carve/carve_plan.h"
#include "engine/carve/format_module.h"
#include "engine/carve/stream_index.h"

namespace velmora::engine::carve::detail {

struct RepairSearch;

enum class CandidateEnd : std::uint8_t { complete = 0, finished = 1, abandoned = 2, stopped = 3 };

// A header found through a signature inside a stretch the candidate's parser passed over without
// checking it (format_module.h): nothing in the candidate vouches for those bytes, so the header
// may begin a whole file of its own. The stretch in stream positions; `exact` and `samples` as the
// parser said. Vouched: the parser went on to vouch for the stretch, one of samples, which tells
// that the file was not cut there but not that nothing was written over it. Samples until: the end
// of the samples the header lies in, up to the last stretch of them that followed this one with
// nothing the parser vouched for between (a chunk header that did not fit, where its walk broke).
struct PassedHeader {
    ScanHit hit;
    std::uint64_t stretchFrom = 0;
    std::uint64_t stretchUntil = 0;
    bool exact = true;
    bool samples = false;
    bool vouched = false;
    std::uint64_t samplesUntil = 0;
};

// Passed headers a run keeps, at most: a bound on its memory whatever the disk holds.
inline constexpr std::size_t kMaxPassedHeaders = 4096;

struct CandidateOutcome {
    CandidateEnd end = CandidateEnd::stopped;
    std::uint64_t length = 0;  // complete or finished: the length kept (at most fed)
    std::uint64_t fed = 0;
    std::uint64_t limit = ~std::uint64_t{0};
    HeaderMatch match;  // after Describe (complete) or Finish
    std::uint8_t confidence = EndConfidence::kExact;
    std::uint64_t salvage = 0;  // abandoned: SalvageLength, 0 none
    // complete, when the parser suspects foreign data inside the file: kept whole but damaged
    bool suspect = false;
    std::unique_ptr<IFormatParser> parser;  // abandoned, or complete and suspect: kept for repair
    DirectReadDamage damage;  // what reads outside the held segments met
    bool dataEnded = false;   // the stream (or the readable part of it) ended inside the candidate
    // abandoned, when the pass repairs: the search for its pieces, made ahead on a parse worker
    std::shared_ptr<const RepairSearch> repair;
    // abandoned, unless at its size limit: headers of its format inside it that its parser took as
    // its own (IFormatParser::OwnHeaders)
    InnerHeaders inner;
    // Kept: the headers inside it that its parser passed over unchecked, in stream order (the
    // parser is then kept too, to say whether it can hold the files they begin).
    std::vector<PassedHeader> passed;
    // Abandoned where a stated length ran past all it could be fed: how far from its start a
    // partial file may keep the bytes, past what was fed (to where the data ends).
    std::uint64_t partialReach = 0;
    // How far from its start its parser vouched for every byte as its own (VouchedUntil): the
    // headers before it are the file's content, whatever becomes of the file, but for those inside
    // its samples.
    std::uint64_t vouched = 0;
    // Abandoned inside a stretch it passed over unchecked: that stretch, from the file's start
    // ([from, until), until 0: none). A partial file may have been cut anywhere in it.
    UncheckedStretch openStretch;

    // Whether the candidate ended in a file the pass keeps.
    [[nodiscard]] bool Kept() const {
        return (end == CandidateEnd::complete || end == CandidateEnd::finished) && length > 0;
    }
};

struct CandidateContext {
    const CarvePlan* plan = nullptr;
    StreamIndex* index = nullptr;
    const std::atomic<bool>* stop = nullptr;  // a speculative run that is no longer wanted
    // Told, after each chunk the parser took on, the stream position up to which it has taken
    // every byte outside the unchecked stretch it is in (format_module.h): a speculative run's
    // workers learn which headers it is likely to swallow.
    std::function<void(std::uint64_t)> reached;
    // Told the position of each header the parser passed over unchecked (PassedHeader): whatever
    // the run goes on to take, that header's own run is still wanted.
    std::function<void(std::uint64_t)> passedOver;
    // Told the stream position before which every header the parser passed over is its own
    // content after all (VouchedUntil, or the first header inside its samples before that).
    std::function<void(std::uint64_t)> vouched;
    // Told, before the run waits for or reads the stream, the position it reads next.
    std::function<void(std::uint64_t)> reading;
    std::function<void()> heartbeat;          // called between chunks (the assembly's own runs)
    // The allocation unit at a device offset (UseAllocationUnit): the cluster the pass tests there.
    std::function<std::uint64_t(std::uint64_t)> unitAt;
    IParseHelpers* helpers = nullptr;         // lent to the candidate's parser
};

// No parser (CreateParser failed): `end` abandoned with fed 0.
[[nodiscard]] CandidateOutcome RunCandidate(const ScanHit& hit, const CandidateContext& context);

// Whether `hit` is one of `headers` (of its own format, InnerHeaders) of the candidate from `owner`.
[[nodiscard]] bool HoldsHeader(const ScanHit& owner, const PackedOffsets& headers, const ScanHit& hit);

}  // namespace velmora::engine::carve::detail
