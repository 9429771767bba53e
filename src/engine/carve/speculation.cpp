#include "engine/carve/speculation.h"

#include <algorithm>
#include <utility>

namespace velmora::engine::carve::detail {
namespace {

bool IsPassedPosition(const std::vector<std::uint64_t>& sorted, std::uint64_t position) {
    return std::binary_search(sorted.begin(), sorted.end(), position);
}

bool OutcomePassedOver(const CandidateOutcome& outcome, std::uint64_t position) {
    const auto it = std::lower_bound(outcome.passed.begin(), outcome.passed.end(), position,
                                     [](const PassedHeader& p, std::uint64_t v) { return p.hit.position < v; });
    return it != outcome.passed.end() && it->hit.position == position;
}

}  // namespace

Speculation::Speculation(const CarvePlan& plan, StreamIndex& index, unsigned workers,
                         const std::function<std::thread(std::function<void()>)>& startThread, AfterRun afterRun,
                         IParseHelpers* helpers, std::function<std::uint64_t(std::uint64_t)> unitAt)
    : plan_(plan), index_(index), afterRun_(std::move(afterRun)), helpers_(helpers), unitAt_(std::move(unitAt)) {
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads_.push_back(startThread ? startThread([this] { Work(); }) : std::thread([this] { Work(); }));
        } catch (...) {
            break;  // fewer workers: the assembly runs the rest itself
        }
    }
}

Speculation::~Speculation() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        for (auto& [position, job] : jobs_) job->stop = true;
    }
    workSignal_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

std::size_t Speculation::Undone() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) { return !entry.second->done; }));
}

bool Speculation::ReadsSoonBefore(std::uint64_t position) {
    std::lock_guard lock(mutex_);
    return ReadsSoonBeforeLocked(position);
}

// The runs it waits for wake it as they read on, start or end (see Wake and Work).
bool Speculation::WaitUntilReadBefore(std::uint64_t position, std::chrono::milliseconds tick) {
    std::unique_lock lock(mutex_);
    const auto read = [&] { return quit_ || !ReadsSoonBeforeLocked(position); };
    if (tick.count() > 0) return doneSignal_.wait_for(lock, tick, read);
    doneSignal_.wait(lock, read);
    return true;
}

// Mutex held.
bool Speculation::ReadsSoonBeforeLocked(std::uint64_t position) {
    bool soon = false;
    for (const auto& [at, job] : jobs_) {
        if (at >= position) break;
        if (job->started && !job->done && job->reading.load(std::memory_order_relaxed) < position) soon = true;
    }
    if (!soon && WorkerFreeSoonLocked()) {
        const std::shared_ptr<Job> next = NextToStart();
        if (next && next->hit.position < position) {
            soon = true;
            workSignal_.notify_one();  // it may have become free to start without a word (a run dropped)
        }
    }
    watching_.store(soon, std::memory_order_relaxed);
    return soon;
}

// Mutex held. A worker counts as free from the moment its run has read its last byte: what it does
// after (the search for a broken file's pieces, handing the outcome over) reads nothing of the
// stream, and it takes the next run as soon as it is done, so that run is about to read too.
bool Speculation::WorkerFreeSoonLocked() const {
    const auto engaged = std::count_if(runsReading_.begin(), runsReading_.end(),
                                       [](const Job* job) { return !job->stop.load(std::memory_order_relaxed); });
    return static_cast<std::size_t>(engaged) < threads_.size();
}

// A header that a run under way before it has already parsed past is most likely inside that file
// (a ZIP entry of a large archive, each of whose runs would inflate the archive's rest once more):
// it waits until that run ends, which then drops it or lets it go. The assembly takes a run not
// started yet itself, so the outcome is the same either way. One the run passed over unchecked
// may begin a file of its own, wanted whatever that run ends as: it starts.
std::shared_ptr<Speculation::Job> Speculation::NextToStart() const {
    std::uint64_t covered = 0;
    const Job* coverer = nullptr;
    for (const auto& [position, candidate] : jobs_) {
        if (!candidate->started) {
            if (position < covered && !IsPassedPosition(coverer->passed, position)) continue;
            return candidate;
        }
        if (candidate->done) continue;
        const std::uint64_t reach = candidate->reach.load(std::memory_order_relaxed);
        if (reach > covered) {
            covered = reach;
            coverer = candidate.get();
        }
    }
    return nullptr;
}

void Speculation::Offer(const ScanHit& hit) {
    auto job = std::make_shared<Job>();
    job->hit = hit;
    {
        std::lock_guard lock(mutex_);
        if (quit_ || ClaimedLocked(hit) || !jobs_.emplace(hit.position, std::move(job)).second) return;
    }
    workSignal_.notify_one();
}

// Mutex held. A header that a run done before it took as its own (a later local header of a cut
// ZIP) would only be walked to the same end again: it is not run ahead. Should the assembly meet it
// all the same (that run's header lay inside a file kept before it), it runs it itself.
bool Speculation::ClaimedLocked(const ScanHit& hit) const {
    return std::any_of(claims_.begin(), claims_.end(),
                       [&hit](const Claim& c) { return HoldsHeader(c.owner, c.owned, hit); });
}

void Speculation::DropOwned(const ScanHit& owner, const PackedOffsets& owned) {
    std::lock_guard lock(mutex_);
    DropOwnedLocked(owner, owned);
}

// Mutex held: the runs, under way or not, of the headers the candidate from `owner` took as its own.
void Speculation::DropOwnedLocked(const ScanHit& owner, const PackedOffsets& owned) {
    if (owned.Empty()) return;
    const std::uint64_t last = owner.position + std::min(owned.Last(), ~std::uint64_t{0} - owner.position);
    for (auto it = jobs_.upper_bound(owner.position); it != jobs_.end() && it->first <= last;) {
        if (!HoldsHeader(owner, owned, it->second->hit)) {
            ++it;
            continue;
        }
        it->second->stop = true;
        it = jobs_.erase(it);
    }
}

void Speculation::DropBefore(std::uint64_t position) {
    std::lock_guard lock(mutex_);
    std::erase_if(claims_, [position](const Claim& c) {
        return c.owner.position + std::min(c.owned.Last(), ~std::uint64_t{0} - c.owner.position) < position;
    });
    while (!jobs_.empty() && jobs_.begin()->first < position) {
        jobs_.begin()->second->stop = true;
        jobs_.erase(jobs_.begin());
    }
}

void Speculation::Wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    doneSignal_.notify_all();
}

bool Speculation::Take(std::uint64_t position, CandidateOutcome& out, const std::function<bool()>& waitStep,
                       std::chrono::milliseconds tick) {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        const auto it = jobs_.find(position);
        if (it == jobs_.end()) return false;
        job = it->second;
        if (!job->started) {
            jobs_.erase(it);
            return false;
        }
    }
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::unique_lock lock(mutex_);
            if (job->done) {
                jobs_.erase(position);
                if (job->error) std::rethrow_exception(job->error);
                out = std::move(job->outcome);
                return true;
            }
            seen = wakes_;
        }
        if (waitStep && waitStep()) continue;
        std::unique_lock lock(mutex_);
        const auto woken = [&] { return job->done || wakes_ != seen; };
        if (tick.count() > 0) {
            doneSignal_.wait_for(lock, tick, woken);
        } else {
            doneSignal_.wait(lock, woken);
        }
    }
}

// Mutex held. A file kept from `position` is the assembly's next step once it gets there: it then
// goes on past the file's end, so that no header inside the file is wanted any more (a ZIP's own
// entries, a text inside a document). Their runs are dropped, those under way stopped; should the
// assembly meet one of them all the same (an earlier file ended inside this one, which it then
// never reaches), it runs that header itself, to the same outcome.
void Speculation::DropInside(std::uint64_t position, const CandidateOutcome& outcome) {
    if (!outcome.Kept()) return;
    const std::uint64_t end = position + std::min(outcome.length, ~std::uint64_t{0} - position);
    for (auto it = jobs_.upper_bound(position); it != jobs_.end() && it->first < end;) {
        // A header the file passed over unchecked may begin a whole file the assembly keeps too.
        if (it->second->done || OutcomePassedOver(outcome, it->first)) {
            ++it;
            continue;
        }
        it->second->stop = true;
        it = jobs_.erase(it);
    }
}

// A run has taken every byte up to `until`: the runs under way for headers it passed are most
// likely inside its file (the entries of a large ZIP, each of whose runs would inflate the rest of
// the archive again) and are stopped; should the file not be kept after all, the assembly runs
// those headers itself, to the same outcome. Those not started wait (see Work).
void Speculation::Reached(Job& job, std::uint64_t until) {
    std::lock_guard lock(mutex_);
    if (job.stop.load(std::memory_order_relaxed)) return;  // itself no longer wanted: it decides nothing
    job.reach.store(until, std::memory_order_relaxed);
    for (auto it = jobs_.upper_bound(job.hit.position); it != jobs_.end() && it->first < until;) {
        if (!it->second->started || it->second->done || IsPassedPosition(job.passed, it->first)) {
            ++it;
            continue;
        }
        it->second->stop = true;
        it = jobs_.erase(it);
    }
}

void Speculation::Passed(Job& job, std::uint64_t position) {
    std::lock_guard lock(mutex_);
    job.passed.push_back(position);
}

// The headers a run passed over before `until` are its file's own content after all: their runs are
// no longer wanted for their own sake, and the run's reach lets them go like any other.
void Speculation::Vouched(Job& job, std::uint64_t until) {
    std::lock_guard lock(mutex_);
    const auto first = std::lower_bound(job.passed.begin(), job.passed.end(), until);
    job.passed.erase(job.passed.begin(), first);
}

// The run has read its last byte: a wait for the runs about to read a segment looks again, since
// this worker is about to take the next one.
void Speculation::EndReading(Job& job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        job.reading.store(~std::uint64_t{0}, std::memory_order_relaxed);
        // The run's own bytes are settled: what follows (repair's search) holds nothing back.
        job.reach.store(0, std::memory_order_relaxed);
        std::erase(runsReading_, &job);
        wake = watching_.load(std::memory_order_relaxed);
        if (wake) ++wakes_;
    }
    if (wake) doneSignal_.notify_all();
}

void Speculation::Work() noexcept {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (quit_) return;
                job = NextToStart();
                if (job) break;
                workSignal_.wait(lock);
            }
            job->started = true;
            // It reads its own header first: counted from now, not from its first read, so that
            // the assembly does not let those bytes go while the run is still being set up.
            job->reading.store(job->hit.position, std::memory_order_relaxed);
            runsReading_.push_back(job.get());
            ++wakes_;  // the assembly may wait for it to start before it lets its bytes go
        }
        doneSignal_.notify_all();
        CandidateOutcome outcome;
        std::exception_ptr error;
        try {
            CandidateContext context;
            context.plan = &plan_;
            context.index = &index_;
            context.stop = &job->stop;
            context.helpers = helpers_;
            context.unitAt = unitAt_;
            context.reached = [this, &job = *job](std::uint64_t until) { Reached(job, until); };
            context.passedOver = [this, &job = *job](std::uint64_t position) { Passed(job, position); };
            context.vouched = [this, &job = *job](std::uint64_t until) { Vouched(job, until); };
            context.reading = [this, &job = *job](std::uint64_t at) {
                job.reading.store(at, std::memory_order_relaxed);
                if (watching_.load(std::memory_order_relaxed)) Wake();
            };
            outcome = RunCandidate(job->hit, context);
        } catch (...) {
            error = std::current_exception();
        }
        EndReading(*job);
        if (!error && afterRun_ && outcome.end != CandidateEnd::stopped) {
            try {
                afterRun_(job->hit, outcome, job->stop);
            } catch (...) {
                error = std::current_exception();
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (!error) {
                DropInside(job->hit.position, outcome);
                DropOwnedLocked(job->hit, outcome.inner.owned);
                if (!outcome.inner.owned.Empty() && !job->stop) claims_.push_back({job->hit, outcome.inner.owned});
            }
            job->outcome = std::move(outcome);
            job->error = error;
            job->done = true;
        }
        doneSignal_.notify_all();
        workSignal_.notify_all();  // the headers it held back may start now
    }
}

}  // namespace velmora::engine::carve::detail
