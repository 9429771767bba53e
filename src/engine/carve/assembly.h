#pragma once
// The single-threaded heart of a carving pass: walks the carved stream in order, starts a
// candidate at a header hit, feeds its parser until it completes, rejects or runs out of data,
// decides the length to keep, and turns each kept file into an index entry that the carved-entry
// registry can read back. Also: files holding other files' headers, duplicates of files known
// from a file system, partial files, repair, entry batches, the resume position and progress.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/carve/carve_opener.h"
#include "engine/carve/carve_pipeline.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/carve_request.h"
#include "engine/carve/segment.h"
#include "engine/carve/stream_layout.h"
#include "engine/index/file_index.h"

namespace velmora::engine::carve {

// "<name>.<ext>", or "<ext>_<offset as 12+ upper-case hex digits>.<ext>" without a name ("file"
// without an extension).
[[nodiscard]] std::wstring CarvedFileName(const HeaderMatch& match, const std::string& extension,
                                          std::uint64_t deviceOffset);

class Assembly {
public:
    enum class EndKind : std::uint8_t { complete = 0, finished = 1, abandoned = 2 };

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
    };

    explicit Assembly(Setup setup);

    // 0 the stream was worked through; 1 cancelled; the read error that stopped reading early.
    [[nodiscard]] Result Run(std::uint64_t start, std::uint64_t segmentLength, std::uint64_t blockSize);

private:
    using Clock = std::chrono::steady_clock;

    struct Candidate {
        std::uint32_t slot = 0;
        HeaderMatch match;
        std::unique_ptr<IFormatParser> parser;
        std::uint64_t start = 0;
        std::uint64_t deviceStart = 0;
        std::uint64_t fed = 0;
        std::uint64_t limit = ~std::uint64_t{0};
        bool sizeKnown = false;
    };
    struct Pending {
        std::uint32_t slot = 0;
        HeaderMatch match;
        std::uint8_t confidence = 0;
        std::uint64_t start = 0;
        std::uint64_t deviceStart = 0;
        std::uint64_t length = 0;
    };

    void Step(const std::shared_ptr<detail::Segment>& segment, std::uint64_t at);
    void FeedCandidate(const detail::Segment& segment, std::uint64_t at);
    [[nodiscard]] std::shared_ptr<detail::Segment> GetSegment(std::uint64_t position);
    void CacheSegment(const std::shared_ptr<detail::Segment>& segment);
    void StartCandidate(const detail::ScanHit& hit);
    void OnNestedHeader(const detail::ScanHit& hit);
    void End(std::uint64_t length, EndKind kind);
    void FinishCandidate();
    [[nodiscard]] bool TryRepair(const Candidate& candidate);
    void KeepPartial(Candidate& candidate);
    void CutPendingBefore(std::uint64_t start);
    void EmitPending();
    void Emit(std::uint32_t slot, const HeaderMatch& match, std::uint64_t deviceStart, std::uint64_t length,
              bool partial, std::uint8_t confidence);
    void AddEntry(index::NewEntry entry, std::uint64_t fileStart);
    [[nodiscard]] bool IsKnownDuplicate(std::uint64_t deviceStart, std::uint64_t length, bool partial) const;
    [[nodiscard]] bool TouchesDamage(const std::vector<fs::FileExtent>& extents) const;
    [[nodiscard]] bool InSkipRange(std::uint64_t deviceOffset) const;
    void FlushEntries();
    void ReportProgress(bool forced);
    [[nodiscard]] std::uint32_t ZeroFilled() const;
    void SnapshotDamage(std::uint64_t segmentStart);
    [[nodiscard]] Result EndPass(Result result);

    Setup s_;
    const detail::StreamLayout& layout_;
    const detail::CarvePlan& plan_;
    const std::vector<detail::ScanRange>& scanPlan_;
    std::vector<ByteRange> knownExtents_;
    std::unique_ptr<detail::CarvePipeline> pipeline_;
    std::deque<std::shared_ptr<detail::Segment>> recent_;
    std::uint64_t readEnd_ = 0;
    std::uint64_t segmentLength_ = 0;
    bool pipelineEnded_ = false;
    std::optional<Candidate> candidate_;
    std::optional<Pending> pending_;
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
    // Synchronous re-reads of segments that left the cache: their own damage count and the
    // device ranges whose bytes were not wholly read.
    std::uint32_t syncZeroFilled_ = 0;
    std::vector<ByteRange> syncDamage_;
    // The device's bad ranges as last taken, and when: the segment and the damage count then.
    std::vector<ByteRange> bad_;
    std::uint64_t damageSegment_ = ~std::uint64_t{0};
    std::uint32_t damageZeroFilled_ = 0;
    bool damageTaken_ = false;
    // A read that failed for good outside the pipeline (re-read or repair): the pass ends with it.
    std::uint32_t fatalStatus_ = 0;
};

}  // namespace velmora::engine::carve
