/*
 * Splits one call's indexed jobs between the calling thread and a fixed set of helpers. Run
 * publishes the job in the members, joins in through Work and waits for the finished count. There
 * is a single set of counters, so calls must not overlap.
 */
#include "engine/carve/read_crew.h"

#include <utility>

namespace velmora::engine::carve::detail {

ReadCrew::ReadCrew(unsigned helpers, const StartThread& startThread) {
    try {
        threads_.reserve(helpers);
        for (unsigned i = 0; i < helpers; ++i) threads_.push_back(startThread([this] { HelperMain(); }));
    } catch (...) {
        {
            // The destructor does not run when a constructor throws, so the threads already
            // started are stopped and joined here.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        workSignal_.notify_all();
        for (std::thread& t : threads_) t.join();
        throw;
    }
}

ReadCrew::~ReadCrew() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    workSignal_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void ReadCrew::Work(std::unique_lock<std::mutex>& lock) {
    while (job_ != nullptr && next_ < count_) {
        const std::size_t index = next_++;
        const std::function<void(std::size_t)>& job = *job_;
        lock.unlock();
        std::exception_ptr error;
        try {
            job(index);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !error_) error_ = std::move(error);
        // Counted only after the job returned and its error was stored, so Run wakes to a complete
        // result.
        if (++finished_ == count_) doneSignal_.notify_all();
    }
}

void ReadCrew::HelperMain() noexcept {
    std::unique_lock lock(mutex_);
    while (true) {
        workSignal_.wait(lock, [this] { return stop_ || (job_ != nullptr && next_ < count_); });
        if (stop_) return;
        Work(lock);
    }
}

void ReadCrew::Run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    std::unique_lock lock(mutex_);
    // Set under the mutex before any wake-up, so a helper sees the new job together with its
    // counters.
    job_ = &job;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    error_ = nullptr;
    if (count > 1) workSignal_.notify_all();
    Work(lock);
    doneSignal_.wait(lock, [this] { return finished_ == count_; });
    job_ = nullptr;
    count_ = 0;
    // The exchange empties the member, so the crew does not keep the exception alive after the
    // call.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

}  // namespace velmora::engine::carve::detail
