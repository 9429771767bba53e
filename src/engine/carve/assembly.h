#pragma once
// The heart of a carving pass: walks the carved stream's header hits in order, takes the candidate
// that starts at the first hit not inside an earlier file (run on the pass's own thread, or ahead
// of it on a parse worker: candidate_run.h, speculation.h), decides the length to keep, and turns
// each kept file into an index entry that the carved-entry registry can read back. Also:
// duplicates of files known from a file system, partial files, repair, the later headers that a
// file which broke off took as its own (a cut ZIP's local headers, which start no file of their
// own), entry batches, the resume position and progress. Every decision is made on the pass's own
// thread, in stream order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/carve/carve_opener.h"
#include "engine/carve/carve_pipeline.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/carve_request.h"
#include "engine/carve/candidate_run.h"
#include "engine/carve/parse_helpers.h"
#include "engine/carve/segment.h"
#include "engine/carve/speculation.h"
#include "engine/carve/stream_index.h"
#include "engine/carve/stream_layout.h"
#include "engine/index/file_index.h"

namespace velmora::engine::carve {

namespace detail {
struct RepairContext;
struct RepairCounters;
}

// "<name>.<ext>", or "<ext>_<offset as 12+ upper-case hex digits>.<ext>" without a name ("file"
// without an extension).
[[nodiscard]] std::wstring CarvedFileName(const HeaderMatch& match, const std::string& extension,
                                          std::uint64_t deviceOffset);

class Assembly {
public:
    struct Setup {
        std::shared_ptr<io::BlockDevice> device;
        index::FileIndex* index = nullptr;
        detail::CarveOpener* opener = nullptr;
        std::uint8_t openerId = index::kNoOpener;
        std::atomic<std::uint64_t>* position = nullptr;  // the context's resume point
        const CarveRequest* request = nullptr;
        std::shared_ptr<const detail::StreamLayout> layout;
        std::uint32_t layoutIndex = 0;
        const std::vector<detail::ScanRange>* scanPlan = nullptr;
        const detail::CarvePlan* plan = nullptr;
        std::vector<ByteRange> skipRanges;  // normalised
        std::uint32_t clusterSize = 0;
        std::uint64_t clusterOffset = 0;
        const core::CancelToken* cancel = nullptr;
        CarveProgressCallback progress;
        detail::PipelineOptions pipeline;
        detail::RepairCounters* repairCounters = nullptr;
    };

    explicit Assembly(Setup setup);
    ~Assembly();

    // 0 the stream was worked through; 1 cancelled; the read error that stopped reading early.
    [[nodiscard]] Result Run(std::uint64_t start, std::uint64_t segmentLength, std::uint64_t blockSize);

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        std::uint32_t slot = 0;
        HeaderMatch match;
        std::uint8_t confidence = 0;
        std::uint64_t start = 0;
        std::uint64_t deviceStart = 0;
        std::uint64_t length = 0;
        // The stretch its structure states as its own content (a member's data) and in which it
        // broke off, as stream positions [from, until); until 0: none.
        std::uint64_t contentFrom = 0;
        std::uint64_t contentUntil = 0;
    };

    [[nodiscard]] unsigned ParseWorkerCount() const;
    void TopUpWindow();
    [[nodiscard]] std::uint64_t WindowEnd();
    [[nodiscard]] detail::CandidateOutcome Outcome(const detail::ScanHit& hit);
    [[nodiscard]] std::uint64_t UnitAt(std::uint64_t deviceOffset) const;
    // `keptOnly`: the hit is a header an earlier candidate took as its own, which counts only as
    // the start of a file kept (InnerHeaders::keptOnly). `depth`: how many kept files hold it.
    void Decide(const detail::ScanHit& hit, detail::CandidateOutcome outcome, bool keptOnly, unsigned depth);
    void KeepWithPassed(const detail::ScanHit& hit, detail::CandidateOutcome outcome, unsigned depth);
    [[nodiscard]] bool ProvesWhole(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome) const;
    [[nodiscard]] Holding HoldingOf(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome,
                                    const detail::PassedHeader& passed, const detail::CandidateOutcome& inner) const;
    [[nodiscard]] static bool FillsSample(const detail::PassedHeader& passed, std::uint64_t innerEnd);
    [[nodiscard]] Holding AskHolds(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome,
                                   const detail::PassedHeader& passed, const detail::CandidateOutcome& inner) const;
    void OfferAhead();
    [[nodiscard]] bool WaitStep();
    [[nodiscard]] bool WantsRepair(const detail::CandidateOutcome& outcome) const;
    [[nodiscard]] detail::RepairContext RepairSetting() const;
    void SearchRepairAhead(const detail::ScanHit& hit, detail::CandidateOutcome& outcome,
                           const std::atomic<bool>& stop) const;
    [[nodiscard]] bool TryRepair(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome);
    void NoteRejoinedFiles(std::uint64_t start);
    void NoteInnerHeaders(const detail::ScanHit& owner, InnerHeaders inner);
    // Whether `hit` is one of the owned (or the kept-only) headers of a candidate decided before.
    [[nodiscard]] bool IsInnerHeader(const detail::ScanHit& hit, bool keptOnly);
    // Where the later piece of a rejoined file that holds `position` ends; 0 when none does.
    [[nodiscard]] std::uint64_t RejoinedPieceEnd(std::uint64_t position);
    void KeepPartial(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome);
    void KeepPartialAndGoOn(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome);
    void CutPendingBefore(std::uint64_t start);
    [[nodiscard]] bool InPendingContent(std::uint64_t position) const;
    [[nodiscard]] bool TextGoesOnInPendingContent(std::uint64_t position);
    void EmitPending();
    void Emit(std::uint32_t slot, const HeaderMatch& match, std::uint64_t deviceStart, std::uint64_t length,
              bool partial, std::uint8_t confidence, bool mayBeCut = false);
    void AddEntry(index::NewEntry entry, std::uint64_t fileStart);
    void NoteDamage(detail::DirectReadDamage& damage);
    [[nodiscard]] bool IsKnownDuplicate(std::uint64_t deviceStart, std::uint64_t length, bool partial) const;
    [[nodiscard]] bool TouchesDamage(const std::vector<fs::FileExtent>& extents) const;
    void FlushEntries();
    void ReportProgress(bool forced);
    [[nodiscard]] std::uint32_t ZeroFilled() const;
    void SnapshotDamage(std::uint64_t segmentStart);
    [[nodiscard]] Result EndPass(Result result);
    void Shutdown() noexcept;

    Setup s_;
    const detail::StreamLayout& layout_;
    const detail::CarvePlan& plan_;
    const std::vector<detail::ScanRange>& scanPlan_;
    std::vector<ByteRange> knownExtents_;
    std::unique_ptr<detail::CarvePipeline> pipeline_;
    std::unique_ptr<detail::ParseHelpers> helpers_;
    std::unique_ptr<detail::StreamIndex> index_;
    std::unique_ptr<detail::Speculation> speculation_;
    std::uint64_t lookahead_ = 0;     // how far ahead of the assembly hits are offered and read
    std::uint64_t offerCursor_ = 0;   // hits before this were considered for a parse worker
    std::optional<std::uint64_t> lastTextHit_;  // the last header without a signature considered for one
    std::optional<std::uint64_t> active_;  // the start of the candidate being decided
    std::optional<Pending> pending_;
    // The later pieces of files rejoined by repair, as stream stretches [first, second), until the
    // assembly has passed them: like a kept file's bytes, they start no file of their own.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rejoinedPieces_;
    // Headers that candidates ended before took as their own (a cut ZIP's later local headers,
    // each of which would walk the rest of the archive again to the same end), until the assembly
    // has passed them: they start no file of their own, or only one it keeps.
    struct InnerOf {
        detail::ScanHit owner;
        InnerHeaders headers;
    };
    std::vector<InnerOf> inner_;
    std::uint64_t nextScan_ = 0;
    std::uint64_t startPosition_ = 0;
    std::uint64_t progressPosition_ = 0;
    std::vector<index::NewEntry> batch_;
    std::uint64_t batchFirst_ = ~std::uint64_t{0};
    std::uint64_t filesFound_ = 0;
    CarveStatus status_;
    Clock::time_point started_;
    Clock::time_point lastReport_;
    Clock::time_point lastFlush_;
    // Reads outside the pipeline's segments: their own damage count and the device ranges whose
    // bytes were not wholly read; the same for segments the device counted nothing for.
    std::uint32_t syncZeroFilled_ = 0;
    std::vector<ByteRange> syncDamage_;
    // The device's bad ranges as last taken, and when: the segment and the damage count then.
    std::vector<ByteRange> bad_;
    std::uint64_t damageSegment_ = ~std::uint64_t{0};
    std::uint32_t damageZeroFilled_ = 0;
    bool damageTaken_ = false;
    // A read that failed for good outside the pipeline (a candidate's own read or repair): the
    // pass ends with it.
    std::uint32_t fatalStatus_ = 0;
};

}  // namespace velmora::engine::carve
