#pragma once
// Parse workers that follow candidates ahead of the assembly. Once the scanners have found a header,
// its candidate can be run to its end on a worker (RunCandidate) while the assembly is still busy
// with earlier ones; the assembly later takes the outcome when it reaches that header, or drops it
// when an earlier file swallowed the header. Since a run depends only on the stream and its hits,
// the outcome is the one the assembly's own thread would have reached: the pass decides the same
// files whatever the number of workers.
//
// Runs are handed out lowest position first; the assembly takes an outcome that is not started yet
// itself rather than wait, and tells runs it no longer wants to stop between chunks. Work that
// depends only on a run's outcome and the stream (repair's search for the pieces of a candidate
// that broke off) can follow the run on its worker. A run that ends having taken later headers of
// its format as its own (InnerHeaders: the local headers of a cut ZIP) drops their runs and keeps
// them from being offered again; the assembly skips them once it has decided that run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/carve/candidate_run.h"

namespace velmora::engine::carve::detail {

class Speculation {
public:
    // Work done on a run's outcome on the worker, after the run (it may stop early when the run is
    // no longer wanted).
    using AfterRun = std::function<void(const ScanHit&, CandidateOutcome&, const std::atomic<bool>& stop)>;

    // Starts `workers` threads (through `startThread`); a thread that cannot start leaves fewer.
    // `helpers` (null: none) are lent to the parsers of the runs.
    Speculation(const CarvePlan& plan, StreamIndex& index, unsigned workers,
                const std::function<std::thread(std::function<void()>)>& startThread, AfterRun afterRun = {},
                IParseHelpers* helpers = nullptr, std::function<std::uint64_t(std::uint64_t)> unitAt = {});
    ~Speculation();
    Speculation(const Speculation&) = delete;
    Speculation& operator=(const Speculation&) = delete;

    [[nodiscard]] unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }
    // Runs waiting or running (not those done and not taken yet).
    [[nodiscard]] std::size_t Undone();
    // Whether the bytes before `position` are about to be read by a run: one under way reads there
    // next, or one waits to start there that a worker is free to start now, or as soon as it has
    // wound up a run past its reads (not held back behind a run under way). While that holds, the
    // caller is woken (Wake) as runs move on.
    [[nodiscard]] bool ReadsSoonBefore(std::uint64_t position);
    // Waits until ReadsSoonBefore(position) no longer holds: true then, false when `tick` passed
    // first (0: waits as long as it takes).
    bool WaitUntilReadBefore(std::uint64_t position, std::chrono::milliseconds tick);
    // Queues a run for `hit` (ignored when one is there for its position).
    void Offer(const ScanHit& hit);
    // Every run for a position below `position` is no longer wanted.
    void DropBefore(std::uint64_t position);
    // The runs of the headers that the candidate from `owner` took as its own (`owned`) are no
    // longer wanted (the assembly ran that candidate itself).
    void DropOwned(const ScanHit& owner, const PackedOffsets& owned);
    // The outcome for the hit at `position`: taken when done; false when there is no run for it or
    // it has not started (then it is dropped, and the caller runs it itself). While the run is
    // under way `waitStep` is called (the assembly feeds the index from it); when it did nothing
    // (answered false), Take sleeps until the run is done or Wake is called, or, with a `tick`
    // above 0 (the assembly's progress reports), that long at most.
    bool Take(std::uint64_t position, CandidateOutcome& out, const std::function<bool()>& waitStep,
              std::chrono::milliseconds tick = std::chrono::milliseconds(0));
    // Any thread: something a waiting Take should look at again (a run began to wait for data).
    void Wake();

private:
    struct Job {
        ScanHit hit;
        std::atomic<bool> stop{false};
        // While its own run goes on: where its parser has taken every byte up to (0: not yet).
        std::atomic<std::uint64_t> reach{0};
        // While its own run goes on: the position it reads next (all ones: none).
        std::atomic<std::uint64_t> reading{~std::uint64_t{0}};
        // Mutex held: the headers its parser passed over unchecked, in order; their runs are
        // wanted whatever it takes past them.
        std::vector<std::uint64_t> passed;
        bool started = false;
        bool done = false;
        CandidateOutcome outcome;
        std::exception_ptr error;
    };

    void Work() noexcept;
    // Mutex held: the run a free worker takes next (null: none).
    [[nodiscard]] std::shared_ptr<Job> NextToStart() const;
    [[nodiscard]] bool ReadsSoonBeforeLocked(std::uint64_t position);
    [[nodiscard]] bool WorkerFreeSoonLocked() const;
    void EndReading(Job& job);
    void Reached(Job& job, std::uint64_t until);
    void Passed(Job& job, std::uint64_t position);
    void Vouched(Job& job, std::uint64_t until);
    void DropInside(std::uint64_t position, const CandidateOutcome& outcome);
    void DropOwnedLocked(const ScanHit& owner, const PackedOffsets& owned);
    [[nodiscard]] bool ClaimedLocked(const ScanHit& hit) const;

    // The headers that runs done took as their own (a cut ZIP's later local headers), until the
    // assembly has passed them: they are not run ahead.
    struct Claim {
        ScanHit owner;
        PackedOffsets owned;
    };

    const CarvePlan& plan_;
    StreamIndex& index_;
    AfterRun afterRun_;
    IParseHelpers* helpers_;
    std::function<std::uint64_t(std::uint64_t)> unitAt_;
    std::mutex mutex_;
    std::condition_variable workSignal_;
    std::condition_variable doneSignal_;
    std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;  // by position
    std::vector<Claim> claims_;
    std::uint64_t wakes_ = 0;  // calls of Wake, so that a Take sees one made while it looked away
    // The runs whose parsers still read, one for each worker so engaged: a worker past its run's
    // reads (winding it up) or running one no longer wanted takes the next run without a wait.
    std::vector<const Job*> runsReading_;
    std::atomic<bool> watching_{false};  // a Take waits for runs to read on (see ReadsSoonBefore)
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::engine::carve::detail
