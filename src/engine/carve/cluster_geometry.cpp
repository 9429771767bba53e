#include "engine/carve/cluster_geometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/carve/carve_pipeline.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/repair/carved_file_repair.h"
#include "engine/carve/segment.h"
#include "engine/carve/stream_layout.h"

namespace velmora::engine::carve::detail {
namespace {

constexpr std::uint64_t kWindow = 16ull * 1024 * 1024;
constexpr std::uint64_t kWindows = 8;  // of a large area, at most, evenly spread
constexpr std::uint64_t kSampleAbove = 128ull * 1024 * 1024;
constexpr std::size_t kMaxHits = 4096;
constexpr std::size_t kMinHits = 8;
// Fewer votes than this from the first windows of a large area (files lie far apart): windows are
// read between them until there are as many (seven at most), so that one stray header does not
// outvote the rest.
constexpr std::size_t kEnoughVotes = 16;
constexpr std::uint64_t kLargestCluster = 2ull * 1024 * 1024;
constexpr std::uint8_t kStrongScore = 80;
constexpr std::uint64_t kGeometryCancelPoll = 4096;
constexpr std::uint64_t kFeedChunk = 16 * 1024;
// A parser that took this much before it broke has met a file, whose data then went wrong: a
// fragmented file, whose first piece lies on the grid as any file does, and holds a cluster or
// more of the common grids. Headers that noise holds break within their first sectors.
constexpr std::uint64_t kLateBreak = 4 * 1024;
// Up to here a parser is fed a sector at a time, so that where it broke is known to the sector.
constexpr std::uint64_t kFineFeed = 64 * 1024;
constexpr std::uint64_t kFineChunk = 512;
// Joins tried for one file on one trial grid: where a file has no later piece in the area (it was
// overwritten), the search would try the pass's full allowance for nothing, on every trial grid.
// Every file of the test images whose joins its format checks was rejoined within 1,600 joins on
// a grid no coarser than its own. Repair reports every 16 joins.
constexpr std::uint32_t kTrialJoins = 2048;
constexpr std::uint32_t kJoinsPerBeat = 16;
// Threads that read the windows (reusing the buffers of windows without headers) and parse the
// headers found, at least.
constexpr std::size_t kSamplers = 2;
// Spare window buffers kept for the next windows when the caller gives no pool of its own.
constexpr std::size_t kKeptBuffers = 64;

struct SampledHit {
    std::uint64_t logical = 0;
    std::uint64_t device = 0;
    std::size_t part = 0;  // the piece of its window that holds it
    HeaderHit hit;
};

// A window's bytes, in pieces that lie back to back in stream order, each with the look-ahead of
// the one after it. Once nobody reads them any more, they are kept for the pass (`keep`, when it
// has room for the window) or their buffers go to the pool. A piece whose read met damage is not
// kept: the pass reads it again and counts the damage itself.
struct WindowBytes {
    std::vector<std::shared_ptr<Segment>> parts;
    std::shared_ptr<SegmentBufferPool> pool;
    std::shared_ptr<PrereadBytes> keep;

    WindowBytes() = default;
    WindowBytes(const WindowBytes&) = delete;
    WindowBytes& operator=(const WindowBytes&) = delete;
    ~WindowBytes() {
        for (const std::shared_ptr<Segment>& part : parts) {
            if (!part || part->data.capacity() == 0) continue;
            const bool clean = part->zeroFilled == 0 && part->uncounted.empty() && part->fatalStatus == 0;
            if (keep && clean) {
                keep->Keep(part->start, part->length, std::move(part->data));
            } else {
                pool->Give(std::move(part->data));
            }
        }
    }
    [[nodiscard]] std::uint64_t End() const { return parts.empty() ? 0 : parts.back()->End(); }
};

// Every strong header of the window's tested positions, in order (at most kMaxHits).
bool CollectHits(const Segment& segment, std::size_t part, const std::vector<ScanRange>& scanPlan,
                 const CarvePlan& plan, const core::CancelToken& cancel, std::vector<SampledHit>& hits) {
    if (hits.size() >= kMaxHits) return true;
    std::uint64_t tested = 0;
    for (const SegmentPiece& piece : segment.pieces) {
        const std::uint64_t pieceEnd = piece.deviceOffset + piece.length;
        for (auto range = RangeFrom(scanPlan, piece.deviceOffset); range != scanPlan.end() && range->start < pieceEnd; ++range) {
            const std::uint64_t end = std::min(range->end, pieceEnd);
            std::uint64_t position = 0;
            if (!RaiseToPhase(std::max(range->start, piece.deviceOffset), range->step, range->phase, position)) continue;
            for (; position < end; position += range->step) {
                if (++tested % kGeometryCancelPoll == 0 && cancel.IsCancelled()) return false;
                const std::uint64_t logical = piece.logicalStart + (position - piece.deviceOffset);
                const std::uint64_t at = logical - segment.start;
                SampledHit h{logical, position, part, {}};
                if (MatchBestHeader(plan, segment.data.data() + at, segment.data.size() - at, h.hit, false,
                                    kStrongScore)) {
                    hits.push_back(std::move(h));
                    if (hits.size() >= kMaxHits) return true;
                }
                if (end - position <= range->step) break;
            }
        }
    }
    return true;
}

// runsOn: the file goes on past the window through bytes its parser checks; passesOver: its parser
// only passes over what follows its evidence (a length the file states, a search for an end
// marker), and that stretch goes on past the window.
enum class Verdict : std::uint8_t { file, noFile, runsOn, brokeLate, passesOver };

// The most a candidate of the hit's format may take: its stated size, within the format's limit
// (all ones: no limit).
std::uint64_t SizeLimit(const CarvePlan& plan, const HeaderHit& hit) {
    const FormatSlot& slot = plan.slots[hit.slot];
    std::uint64_t limit = hit.match.size != 0 ? hit.match.size : ~std::uint64_t{0};
    if (slot.maxSize != 0) limit = std::min(limit, slot.maxSize);
    return limit;
}

// Whether the hit's own parser takes the bytes that follow it as a file whose end it vouches for,
// and how long that file is. A candidate still going when the window ends is taken on trust, and
// so is one that broke only after kLateBreak bytes (its length then is what it took before; its
// parser, as it broke, goes to `broken`). One that passes over a stretch it cannot check, on to the
// window's end or past all it could be fed, is taken where its evidence ends (its length): a file
// cut short whose header promises gigabytes (a ZIP64 entry, a RIFF or tar size, a PDF stream
// searched for its end) says where it begins, not that the files behind its header are inside it.
Verdict ParseSampled(const CarvePlan& plan, const WindowBytes& window, const SampledHit& h, std::uint64_t& length,
                     std::unique_ptr<IFormatParser>& broken) {
    try {
        const FormatSlot& slot = plan.slots[h.hit.slot];
        std::unique_ptr<IFormatParser> parser = slot.module->CreateParser(h.hit.match);
        if (!parser) return Verdict::noFile;
        const std::uint64_t limit = SizeLimit(plan, h.hit);
        const std::uint64_t end = window.End();
        const std::uint64_t available = std::min<std::uint64_t>(end - std::min(h.logical, end), limit);
        const auto passesOver = [&parser, &length, available](std::uint64_t fed, bool windowEnded) {
            const UncheckedStretch u = parser->Unchecked();
            if (u.until <= fed || u.from > fed) return false;
            if (!windowEnded && !(u.exact && u.until > available)) return false;
            length = u.from;
            return true;
        };
        std::size_t part = h.part;
        std::uint64_t at = h.logical - window.parts[part]->start;  // within the part
        std::uint64_t fed = 0;
        while (fed < available) {
            if (at >= window.parts[part]->length) {
                ++part;
                at = 0;
                if (part >= window.parts.size()) break;  // the parts were shorter than their window
            }
            const Segment& piece = *window.parts[part];
            const std::uint64_t chunk = fed < kFineFeed ? kFineChunk : kFeedChunk;
            const std::uint64_t n = std::min({chunk, available - fed, piece.length - at});
            std::uint64_t reported = 0;
            const std::uint8_t r = parser->Feed(piece.data.data() + at, n, &reported);
            const std::uint64_t before = fed;
            fed += n;
            at += n;
            if (r == FeedResult::kReject) {
                if (before < kLateBreak) return Verdict::noFile;
                length = before;
                broken = std::move(parser);
                return Verdict::brokeLate;
            }
            if (r == FeedResult::kComplete) {
                if (reported == 0) return Verdict::noFile;
                length = std::min(reported, fed);
                return parser->EndConfidence() == EndConfidence::kExact ? Verdict::file : Verdict::noFile;
            }
            if (passesOver(fed, false)) return Verdict::passesOver;
        }
        if (fed < limit) return passesOver(fed, true) ? Verdict::passesOver : Verdict::runsOn;
        HeaderMatch match = h.hit.match;
        length = parser->Finish(fed, match);
        return length != 0 && parser->EndConfidence() == EndConfidence::kExact ? Verdict::file : Verdict::noFile;
    } catch (...) {
        return Verdict::noFile;
    }
}

// A file whose parser broke off after its first piece: where its later pieces lie is evidence of
// the grid as well.
struct BrokenFile {
    SampledHit hit;
    std::unique_ptr<IFormatParser> parser;  // as it broke
    // The window that holds it, when that is the whole area: a search on a trial grid reads its
    // bytes from there instead of the device.
    std::shared_ptr<const WindowBytes> window;
};

struct WindowTask {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::vector<std::uint64_t> votes;  // device offsets of the files found
    bool keep = false;                 // its bytes are kept for the pass
    bool wholeArea = false;            // it is the area's one window
    // The first kEnoughVotes of its files that broke late, of formats whose checks verify a join.
    std::vector<BrokenFile> broken;

    // While its headers are judged: the window's bytes, its strong headers in order and what each
    // header's parser said (taken: a thread parses it; done: the verdict is in).
    struct Judgement {
        bool taken = false;
        bool done = false;
        Verdict verdict = Verdict::noFile;
        std::uint64_t length = 0;
        std::unique_ptr<IFormatParser> parser;  // of a file that broke late, until decided
    };
    std::shared_ptr<const WindowBytes> bytes;
    std::vector<SampledHit> hits;
    std::vector<Judgement> judged;
    std::size_t decided = 0;        // headers before it have had their say
    std::uint64_t nextAllowed = 0;  // headers before it lie inside a file accepted earlier
    bool finished = true;
};

struct SamplingJob {
    io::BlockDevice& device;
    const StreamLayout& layout;
    const std::vector<ScanRange>& scanPlan;
    const CarvePlan& plan;
    const core::CancelToken& cancel;
    std::vector<WindowTask>& tasks;
    std::uint64_t pieceLength;  // 0: a window in one piece
    std::uint64_t gridStart;
    std::uint64_t bufferBytes;
    std::shared_ptr<SegmentBufferPool> pool;
    std::shared_ptr<PrereadBytes> keep;
    std::atomic<std::size_t> next{0};
};

// Where the piece of a window that begins at `at` ends: at the next line of the pass's segment grid.
std::uint64_t PieceEnd(const SamplingJob& job, std::uint64_t at, std::uint64_t windowEnd) {
    if (job.pieceLength == 0) return windowEnd;
    const std::uint64_t length = job.pieceLength;
    const std::uint64_t into = (at % length + length - job.gridStart % length) % length;
    return at + std::min(length - into, windowEnd - at);
}

// A window read piece by piece into buffers from the pool (fresh ones when it has none); null when
// a read failed for good: the rest of a buffer need not have been written and may still hold bytes
// of other offsets, whose headers would vote on the wrong grid. Every byte is read once: a piece's
// look-ahead is copied from the pieces after it, and only the last one's lies past the window, as
// if it were read in one piece.
std::shared_ptr<WindowBytes> ReadWindow(SamplingJob& job, const WindowTask& task) {
    auto window = std::make_shared<WindowBytes>();
    window->pool = job.pool;
    const std::uint64_t end = task.start + task.length;
    for (std::uint64_t at = task.start; at < end;) {
        const std::uint64_t length = PieceEnd(job, at, end) - at;
        const bool last = at + length >= end;
        ReadBuffer buffer = job.pool->Take();
        // A piece kept for the pass that is not a whole segment is copied from, never read into:
        // it needs no room for one.
        const bool whole = !task.keep || length == job.pieceLength;
        const std::uint64_t room = std::max(whole ? job.bufferBytes : 0, length + job.plan.maxWindow);
        if (buffer.capacity() < room) buffer.reserve(room);
        std::shared_ptr<Segment> part =
            MakeSegment(job.device, job.layout, at, length, last ? job.plan.maxWindow : 0, std::move(buffer));
        const bool failed = part->length == 0 || part->fatalStatus != 0;
        at += part->length;
        window->parts.push_back(std::move(part));
        if (failed) return nullptr;
    }
    const std::uint64_t total = job.layout.Total();
    for (std::size_t k = window->parts.size(); k-- > 1;) {
        Segment& piece = *window->parts[k - 1];
        const Segment& next = *window->parts[k];
        const std::uint64_t tail = std::min({job.plan.maxWindow, total - piece.End(), next.data.size()});
        piece.data.resize(piece.length + tail);
        std::memcpy(piece.data.data() + piece.length, next.data.data(), tail);
        piece.tail = tail;
    }
    if (task.keep) window->keep = job.keep;
    return window;
}

// Takes windows until none is left, reads each and collects its strong headers. A window without
// any is kept for the pass at once, or gives its buffers back to the pool for the next one: a
// window's pages are faulted in once per sampler, not once per window (fresh buffers for every
// window cost several times the reading itself, most of it in page faults that wait on each
// other). A window with headers keeps its bytes for the judging.
void CollectWindows(SamplingJob& job) noexcept {
    for (std::size_t i = job.next++; i < job.tasks.size(); i = job.next++) {
        WindowTask& task = job.tasks[i];
        try {
            const std::shared_ptr<WindowBytes> window = ReadWindow(job, task);
            bool complete = window != nullptr;
            for (std::size_t k = 0; complete && k < window->parts.size(); ++k) {
                complete = CollectHits(*window->parts[k], k, job.scanPlan, job.plan, job.cancel, task.hits);
            }
            if (complete && !task.hits.empty()) {
                task.judged.resize(task.hits.size());
                task.bytes = window;
                task.finished = false;
            } else {
                task.hits.clear();
            }
        } catch (...) {
            task.hits.clear();
            task.judged.clear();
            task.bytes.reset();
            task.finished = true;
        }
    }
}

// Every window's strong headers vote for the grid only where their parsers accept a file there; a
// header inside an accepted file does not vote (a picture inside a document says nothing of the
// clusters), and a file that runs on past the window ends it. Headers in noise, which no parser
// accepts, do not vote at all. The verdicts are taken in each window's order, exactly as one
// thread walking the headers would; the parsing runs on several threads, each header at most
// `ahead` headers beyond the first one still undecided in its window, so that the headers an
// accepted file turns out to hold cost little.
class Judging {
public:
    Judging(std::vector<WindowTask>& tasks, const CarvePlan& plan, const core::CancelToken& cancel, std::size_t ahead)
        : tasks_(tasks), plan_(plan), cancel_(cancel), ahead_(std::max<std::size_t>(ahead, 1)) {}

    void Work() noexcept {
        try {
            std::unique_lock lock(mutex_);
            while (!failed_ && !cancel_.IsCancelled()) {
                std::size_t window = 0;
                std::size_t index = 0;
                if (!Take(window, index)) {
                    if (AllFinished()) break;
                    signal_.wait(lock);
                    continue;
                }
                WindowTask& task = tasks_[window];
                const std::shared_ptr<const WindowBytes> bytes = task.bytes;  // alive while parsed
                const SampledHit& hit = task.hits[index];
                lock.unlock();
                std::uint64_t length = 0;
                std::unique_ptr<IFormatParser> broken;
                const Verdict verdict = ParseSampled(plan_, *bytes, hit, length, broken);
                lock.lock();
                WindowTask::Judgement& j = task.judged[index];
                j.done = true;
                j.verdict = verdict;
                j.length = length;
                if (!task.finished) j.parser = std::move(broken);
                Decide(task);
                signal_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            failed_ = true;
        }
        signal_.notify_all();
    }

    [[nodiscard]] bool Failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    // Mutex held. The nearest header not yet taken that may still vote, within `ahead` of its
    // window's first undecided one.
    bool Take(std::size_t& window, std::size_t& index) {
        for (std::size_t w = 0; w < tasks_.size(); ++w) {
            WindowTask& task = tasks_[w];
            if (task.finished) continue;
            const std::size_t end = std::min(task.hits.size(), task.decided + ahead_);
            for (std::size_t i = task.decided; i < end; ++i) {
                if (task.judged[i].taken || task.hits[i].logical < task.nextAllowed) continue;
                task.judged[i].taken = true;
                window = w;
                index = i;
                return true;
            }
        }
        return false;
    }

    // Mutex held: the verdicts in, taken in order.
    void Decide(WindowTask& task) const {
        while (!task.finished && task.decided < task.hits.size()) {
            const SampledHit& h = task.hits[task.decided];
            WindowTask::Judgement& j = task.judged[task.decided];
            if (h.logical < task.nextAllowed) {
                j.parser.reset();
                ++task.decided;
                continue;
            }
            if (!j.done) return;
            if (j.verdict == Verdict::file || j.verdict == Verdict::brokeLate) {
                task.votes.push_back(h.device);
                task.nextAllowed = h.logical + j.length;
                if (j.parser && task.broken.size() < kEnoughVotes &&
                    FormatChecksJoins(plan_.slots[h.hit.slot].module, j.parser.get())) {
                    task.broken.push_back({h, std::move(j.parser), task.wholeArea ? task.bytes : nullptr});
                }
                j.parser.reset();
            } else if (j.verdict == Verdict::passesOver) {
                task.votes.push_back(h.device);
                task.nextAllowed = h.logical + j.length;
            } else if (j.verdict == Verdict::runsOn) {
                task.votes.push_back(h.device);
                task.finished = true;
            }
            ++task.decided;
        }
        if (task.decided >= task.hits.size()) task.finished = true;
        if (task.finished) {
            task.bytes.reset();  // released once no thread parses in it any more
            for (WindowTask::Judgement& later : task.judged) later.parser.reset();
        }
    }

    bool AllFinished() const {
        return std::all_of(tasks_.begin(), tasks_.end(), [](const WindowTask& t) { return t.finished; });
    }

    std::vector<WindowTask>& tasks_;
    const CarvePlan& plan_;
    const core::CancelToken& cancel_;
    const std::size_t ahead_;
    std::mutex mutex_;
    std::condition_variable signal_;
    bool failed_ = false;
};

// Runs `body` on the calling thread and up to `threads` - 1 more (fewer when one cannot start).
template <typename Body>
void OnThreads(std::size_t threads, const Body& body) {
    std::vector<std::thread> started;
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            started.emplace_back([&body] { body(); });
        } catch (...) {
            break;  // the threads running share the work between them
        }
    }
    body();
    for (std::thread& t : started) t.join();
}

// What a file that broke late says of a trial grid: where its pieces lie, when a repairing pass on
// that grid rejoins it and the format's checks cover the joins (a CRC over each Ogg page or PNG
// chunk, over a ZIP entry): every piece but the last ends on the grid and every piece but the first
// begins on it, just as the header does, a file's pieces being whole clusters. Such a join is the
// one true join, found on any grid that holds it. A join the format cannot check (entropy-coded
// data joins almost anywhere, on a wrong grid too) says nothing, and the file is not tried again.
struct TrialAnswer {
    std::vector<std::uint64_t> boundaries;  // device offsets
    bool rejoined = false;
    bool unverifiable = false;
};

// The device as the searches on trial grids read it: they may read only what the pass's allowance
// leaves (their reads count against the pass's), and stop once that is spent.
class TrialReads final : public io::BlockDevice {
public:
    TrialReads(io::BlockDevice& device, std::uint64_t allowance) : device_(device), allowance_(allowance) {}

    [[nodiscard]] std::uint64_t Size() const override { return device_.Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return device_.SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return device_.PhysicalSectorSize(); }
    [[nodiscard]] const io::SourceInfo& Info() const override { return device_.Info(); }
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return device_.BadRanges(); }
    [[nodiscard]] io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        read_.fetch_add(length, std::memory_order_relaxed);
        return device_.Read(offset, buffer, length);
    }

    [[nodiscard]] bool Spent() const { return read_.load(std::memory_order_relaxed) > allowance_; }

private:
    io::BlockDevice& device_;
    const std::uint64_t allowance_;
    std::atomic<std::uint64_t> read_{0};
};

// The part of a held window that holds a stream position, null for none.
std::shared_ptr<const Segment> HeldPart(const WindowBytes& window, std::uint64_t position) {
    for (const std::shared_ptr<Segment>& part : window.parts) {
        if (position >= part->start && position - part->start < part->data.size()) return part;
    }
    return nullptr;
}

TrialAnswer PieceBoundaries(TrialReads& device, const std::shared_ptr<const StreamLayout>& layout,
                            const std::vector<ScanRange>& trialPlan, const CarvePlan& plan,
                            const core::CancelToken& cancel, const BrokenFile& file) noexcept {
    TrialAnswer answer;
    try {
        RepairContext context;
        context.layout = layout;
        context.device = &device;
        context.scanPlan = &trialPlan;
        context.cancel = &cancel;
        if (file.window) {
            context.held = [window = file.window](std::uint64_t position) { return HeldPart(*window, position); };
        }
        std::atomic<bool> enough{device.Spent()};
        std::uint32_t beats = 0;
        context.stop = &enough;
        context.heartbeat = [&] {
            if (++beats >= kTrialJoins / kJoinsPerBeat || device.Spent()) enough.store(true, std::memory_order_relaxed);
        };
        const RepairSearch search = SearchRepair(plan.slots[file.hit.hit.slot], file.hit.hit.match, file.parser.get(),
                                                 file.hit.logical, SizeLimit(plan, file.hit.hit), context);
        if (!search.found || search.interrupted || search.fatalReadStatus != 0) return answer;
        if (search.kind == index::EntryKind::kPartial || search.confidence != EndConfidence::kExact) {
            answer.unverifiable = true;
            return answer;
        }
        for (std::size_t i = 0; i < search.pieces.size(); ++i) {
            const RepairPiece& piece = search.pieces[i];
            if (piece.length == 0) continue;
            if (i > 0) answer.boundaries.push_back(layout->LogicalToPhysical(piece.position));
            if (i + 1 < search.pieces.size()) {
                answer.boundaries.push_back(layout->LogicalToPhysical(piece.position + piece.length - 1) + 1);
            }
        }
        answer.rejoined = true;
    } catch (...) {
        answer = {};
    }
    return answer;
}

// The broken files tried on one grid: their piece boundaries, file by file in their order, and
// whether every file whose joins can be checked was rejoined.
struct Trial {
    std::vector<std::uint64_t> boundaries;
    bool allRejoined = true;
};

// Searched side by side (each search keeps up to 32 MiB of the stream at hand: few at once); a
// file whose joins its format cannot check is dropped from `broken`.
Trial TryGrid(TrialReads& device, const std::shared_ptr<const StreamLayout>& layout, std::uint32_t cluster,
              const CarvePlan& plan, const core::CancelToken& cancel, std::vector<BrokenFile>& broken,
              std::size_t threads) {
    const std::vector<ScanRange> trialPlan = BuildScanSegments(layout->Extents(), {}, cluster, 0);
    std::vector<TrialAnswer> answers(broken.size());
    std::atomic<std::size_t> next{0};
    OnThreads(std::min(threads, broken.size()), [&] {
        for (std::size_t i = next++; i < broken.size(); i = next++) {
            answers[i] = PieceBoundaries(device, layout, trialPlan, plan, cancel, broken[i]);
        }
    });
    Trial trial;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < broken.size(); ++i) {
        const TrialAnswer& answer = answers[i];
        if (answer.unverifiable) continue;
        trial.boundaries.insert(trial.boundaries.end(), answer.boundaries.begin(), answer.boundaries.end());
        trial.allRejoined = trial.allRejoined && answer.rejoined;
        if (kept != i) broken[kept] = std::move(broken[i]);
        ++kept;
    }
    broken.resize(kept);
    trial.allRejoined = trial.allRejoined && kept != 0;
    return trial;
}

// The largest size, from the sector's up, at which all the votes share one phase.
std::uint64_t CommonGrid(const std::vector<std::uint64_t>& votes, std::uint64_t sector) {
    std::uint64_t size = sector;
    const auto shareOnePhase = [&votes](std::uint64_t grid) {
        return std::all_of(votes.begin(), votes.end(), [&](std::uint64_t v) { return v % grid == votes.front() % grid; });
    };
    while (size * 2 <= kLargestCluster && shareOnePhase(size * 2)) size *= 2;
    return size;
}

// How the size is chosen. Every vote is a device offset where a file began (or where one of its
// pieces began or ended): on the grid, unless it is a stray (a whole file inside another, such as a
// picture in an archive's later piece, which lies wherever its container put it). So the grid holds
// nearly every vote at every size up to the true one, and strays only by chance; above the true
// size its votes split between the phases at random. The share of all votes held is therefore no
// test: a few strays pulled it under any fixed bar at the larger sizes, and the search settled on
// the smallest size that held them too. Instead each doubling is taken only where it keeps far more
// of the votes of its parent phase than the half that chance would keep if the grid were no larger
// (strays weigh against it only as far as they still lie on the smaller grid), and only while the
// votes it leaves off are scattered: votes off the grid that gather at one phase of their own are
// another grid (a second volume), which a single phase would lose, so the search stays at a size
// both share. Either doubt keeps the smaller size, whose scan still tests every position of the
// larger grid: a grid too fine only costs time, one too coarse loses files.
constexpr double kChance = 0.01;
// At the sector size every sampled position is on the grid: hits that are not come from elsewhere.
constexpr double kSectorShare = 0.9;

// Tails of the binomial distribution over up to n trials, from log-factorials (std::lgamma would
// write a global shared by the threads).
class Binomial {
public:
    explicit Binomial(std::size_t n) : logFactorial_(n + 1, 0.0) {
        for (std::size_t i = 2; i <= n; ++i) logFactorial_[i] = logFactorial_[i - 1] + std::log(static_cast<double>(i));
    }

    // P[X >= k] for X ~ Bin(n, p), n within the constructor's.
    [[nodiscard]] double Tail(std::size_t n, std::size_t k, double p) const {
        if (k == 0 || p >= 1.0) return 1.0;
        if (k > n || n >= logFactorial_.size() || p <= 0.0) return 0.0;
        const double logP = std::log(p);
        const double logQ = std::log1p(-p);
        double sum = 0;
        for (std::size_t i = k; i <= n; ++i) {
            const double logChoose = logFactorial_[n] - logFactorial_[i] - logFactorial_[n - i];
            sum += std::exp(logChoose + static_cast<double>(i) * logP + static_cast<double>(n - i) * logQ);
        }
        return std::min(1.0, sum);
    }

private:
    std::vector<double> logFactorial_;
};

std::map<std::uint64_t, std::size_t> CountByRemainder(const std::vector<std::uint64_t>& hits, std::uint64_t size) {
    std::map<std::uint64_t, std::size_t> counts;
    for (const std::uint64_t h : hits) ++counts[h % size];
    return counts;
}

// The remainder holding most votes; the smaller one on equal counts (the map is ordered).
std::uint64_t BestRemainder(const std::map<std::uint64_t, std::size_t>& counts) {
    std::uint64_t best = 0;
    std::size_t most = 0;
    for (const auto& [rest, count] : counts) {
        if (count > most) {
            most = count;
            best = rest;
        }
    }
    return best;
}

// Whether `kept` of the `parent` votes at one phase of half the size are too many to have fallen
// on one of its two halves by chance (either half could have been the larger).
bool KeepsMoreThanChance(const Binomial& chance, std::size_t parent, std::size_t kept) {
    if (2 * kept <= parent) return false;
    return 2.0 * chance.Tail(parent, kept, 0.5) <= kChance;
}

// Whether the `off` votes off the best phase gather at another phase more than votes scattered
// over the `others` other phases would.
bool OffGridVotesAgree(const Binomial& chance, const std::map<std::uint64_t, std::size_t>& counts,
                       std::uint64_t best, std::size_t off, std::uint64_t others) {
    if (off == 0 || others < 2) return false;
    std::size_t second = 0;
    for (const auto& [rest, count] : counts) {
        if (rest != best) second = std::max(second, count);
    }
    const double p = 1.0 / static_cast<double>(others);
    return static_cast<double>(others) * chance.Tail(off, second, p) <= kChance;
}

}  // namespace

ClusterGeometry GeometryFromHits(const std::vector<std::uint64_t>& hits, std::uint32_t sector) {
    ClusterGeometry result;
    if (hits.size() < kMinHits) return result;
    const std::uint64_t unit = std::max<std::uint32_t>(sector, 1);
    const Binomial chance(hits.size());
    // Votes off the sector grid were never sampled: such hits describe some other device.
    std::map<std::uint64_t, std::size_t> previous = CountByRemainder(hits, unit);
    std::uint64_t rest = BestRemainder(previous);
    std::size_t held = previous[rest];
    if (static_cast<double>(held) < kSectorShare * static_cast<double>(hits.size())) return result;
    result.size = static_cast<std::uint32_t>(unit);
    result.offset = rest;
    for (std::uint64_t size = unit * 2; size <= kLargestCluster; size *= 2) {
        std::map<std::uint64_t, std::size_t> counts = CountByRemainder(hits, size);
        const std::uint64_t best = BestRemainder(counts);
        const std::size_t kept = counts[best];
        const std::size_t parent = previous[best % (size / 2)];
        if (!KeepsMoreThanChance(chance, parent, kept)) break;
        if (OffGridVotesAgree(chance, counts, best, hits.size() - kept, size / unit - 1)) break;
        result.size = static_cast<std::uint32_t>(size);
        result.offset = best;
        held = kept;
        previous = std::move(counts);
    }
    const double share = static_cast<double>(held) / static_cast<double>(hits.size());
    const double weight = std::min(1.0, static_cast<double>(hits.size()) / 16.0);
    result.confidence = static_cast<std::uint8_t>(std::min(100.0, share * 100.0 * weight));
    return result;
}

ClusterGeometry DetectClusterGeometry(io::BlockDevice& device, const std::vector<ByteRange>& ranges,
                                      const std::vector<std::string>& formats, const core::CancelToken& cancel,
                                      std::size_t samplers, const SampleBuffers& buffers) {
    try {
        std::vector<const IFormatModule*> modules = SelectFormatModules(formats);
        std::erase_if(modules, [](const IFormatModule* m) { return m->Descriptor().signatures.empty(); });
        const CarvePlan plan = BuildCarvePlan(modules);
        if (plan.slots.empty()) return {};
        const std::uint32_t sector = std::max<std::uint32_t>(device.SectorSize(), 1);
        const std::shared_ptr<const StreamLayout> layout =
            MakeStreamLayout(StreamLayout::FromRanges(ranges, device.Size()));
        const std::vector<ScanRange> scanPlan = BuildScanSegments(layout->Extents(), {}, sector, 0);

        const std::uint64_t total = layout->Total();
        // The windows are read side by side, then their headers parsed side by side; the answer
        // depends neither on the order nor on which thread did what.
        const std::size_t threads = samplers != 0 ? samplers
                                                  : std::max<std::size_t>(kSamplers, ScannerCountFor(std::thread::hardware_concurrency()));
        std::shared_ptr<SegmentBufferPool> pool =
            buffers.pool ? buffers.pool : std::make_shared<SegmentBufferPool>(kKeptBuffers);
        std::vector<std::uint64_t> votes;
        std::vector<BrokenFile> broken;
        bool failed = false;
        std::uint64_t readAgain = 0;  // bytes of windows the pass reads once more
        // Adds the votes of windows of kWindow bytes at the given stream positions.
        const auto sample = [&](const std::vector<std::uint64_t>& starts, std::uint64_t length) {
            std::vector<WindowTask> tasks;
            for (const std::uint64_t start : starts) {
                tasks.push_back({start, length, {}});
                // Windows the pass will read are kept for it while there is room, nearest first. A
                // small area's one window is kept whole: the pass takes its pieces as its segments
                // and needs no buffers of its own meanwhile.
                tasks.back().keep = buffers.keep && start + length > buffers.gridStart &&
                                    (length >= total || buffers.keep->Reserve(length));
                tasks.back().wholeArea = length >= total;
                if (!tasks.back().keep) readAgain += length;
            }
            SamplingJob job{device, *layout, scanPlan, plan, cancel, tasks, buffers.pieceLength, buffers.gridStart,
                            buffers.bufferBytes, pool, buffers.keep};
            OnThreads(std::min(tasks.size(), threads), [&job] { CollectWindows(job); });
            std::size_t headers = 0;
            for (const WindowTask& t : tasks) headers += t.hits.size();
            Judging judging(tasks, plan, cancel, threads);
            OnThreads(std::min(headers, threads), [&judging] { judging.Work(); });
            failed = failed || judging.Failed() || cancel.IsCancelled();
            for (WindowTask& t : tasks) {
                for (const std::uint64_t v : t.votes) {
                    if (votes.size() < kMaxHits) votes.push_back(v);
                }
                for (BrokenFile& f : t.broken) {
                    if (broken.size() < kEnoughVotes) broken.push_back(std::move(f));
                }
            }
        };
        // What the sampling reads that the pass does not take from it counts against the allowance:
        // a large area is sampled with fewer windows where the pass could not keep all eight, and
        // the windows between are read only while the allowance has room for them.
        const std::uint64_t allowance = buffers.readAllowance;
        const auto roomToKeep = [&buffers] { return buffers.keep ? buffers.keep->Room() : 0; };
        const auto affordable = [&](std::uint64_t length) {
            return roomToKeep() >= length || (readAgain <= allowance && allowance - readAgain >= length);
        };
        if (total <= kSampleAbove) {
            sample({0}, total);
        } else {
            std::uint64_t count = kWindows;
            if (allowance != ~std::uint64_t{0}) {
                count = std::clamp<std::uint64_t>(roomToKeep() / kWindow + allowance / kWindow, 2, kWindows);
            }
            const std::uint64_t q = (total - kWindow) / (count - 1);
            std::vector<std::uint64_t> starts;
            for (std::uint64_t i = 0; i < count; ++i) starts.push_back(i * q);
            sample(starts, kWindow);
            // The windows between are read only while the votes are few, and so one at a time: where
            // the first two of them make up the votes, the pass need not read the other five again.
            for (std::uint64_t i = 0; i + 1 < count && !failed && votes.size() < kEnoughVotes && q >= 2 * kWindow &&
                                      affordable(kWindow);
                 ++i) {
                sample({i * q + q / 2}, kWindow);
            }
        }
        if (failed) return {};
        const ClusterGeometry byHeaders = GeometryFromHits(votes, sector);
        // Few headers, as on a memory card of a few fragmented files, may be too few to tell a grid
        // from chance, or from a larger one their files happen to share: where they do not settle
        // on the grid they all share, the files that broke off say more, rejoined on trial grids
        // from that one down. Their pieces found on a trial grid lie where they truly lie, so the
        // size search over them and the headers is sound above that grid: if the true grid were the
        // trial's, each boundary would fall on the double one about as often as not. On the trial
        // grid itself the files that failed there are missing, whose pieces may lie off it; only
        // where none failed do the boundaries test the trial grid too. Where no trial settles, the
        // headers decide alone. One file alone gives seven votes at most (four pieces), one short
        // of any grid.
        const std::uint64_t shared = votes.size() >= 2 ? CommonGrid(votes, sector) : 0;
        if (votes.size() < kEnoughVotes && byHeaders.size < shared) {
            // The searches read what the allowance leaves after the windows the pass reads again;
            // the whole area sampled as one window they search where the sampling holds it.
            TrialReads trialReads(device, allowance > readAgain ? allowance - readAgain : 0);
            for (std::uint64_t size = shared; size > sector && !broken.empty() && !trialReads.Spent(); size /= 2) {
                const Trial trial = TryGrid(trialReads, layout, static_cast<std::uint32_t>(size), plan, cancel, broken,
                                            std::min(threads, kSamplers));
                if (cancel.IsCancelled()) return {};
                if (trial.boundaries.empty()) continue;
                std::vector<std::uint64_t> all = votes;
                all.insert(all.end(), trial.boundaries.begin(), trial.boundaries.end());
                const ClusterGeometry found = GeometryFromHits(all, sector);
                if (found.size >= 2 * size || (found.size >= size && trial.allRejoined)) return found;
            }
        }
        return byHeaders;
    } catch (...) {
        return {};
    }
}

}  // namespace velmora::engine::carve::detail
