/*
 * Shares indexed jobs between the calling threads and a set of helpers. Run queues a batch that
 * lives on its own stack, and both it and HelperMain take jobs through RunOne. The mutex guards
 * the queue and the batch counters but is released while a job runs.
 */
#include "engine/carve/parse_helpers.h"

#include <algorithm>
#include <utility>

namespace velmora::engine::carve::detail {

ParseHelpers::ParseHelpers(unsigned helpers, const StartThread& startThread) {
    // With the space reserved, push_back cannot fail to grow while holding a running thread, whose
    // destruction unjoined would end the program.
    threads_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads_.push_back(startThread ? startThread([this] { HelperMain(); }) : std::thread([this] { HelperMain(); }));
        } catch (...) {
            break;  // fewer helpers
        }
    }
}

ParseHelpers::~ParseHelpers() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    workSignal_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

bool ParseHelpers::RunOne(Batch& batch, std::unique_lock<std::mutex>& lock) {
    if (batch.next >= batch.count) return false;
    const std::size_t index = batch.next++;
    // The batch leaves the queue when its last job is taken, not finished, so the front batch
    // always has a job for a helper.
    if (batch.next == batch.count) std::erase(open_, &batch);
    lock.unlock();
    std::exception_ptr error;
    try {
        (*batch.job)(index);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && !batch.error) batch.error = std::move(error);
    // The caller may return (and its batch end) as soon as the last job is counted.
    if (++batch.finished == batch.count) doneSignal_.notify_all();
    return true;
}

void ParseHelpers::HelperMain() noexcept {
    std::unique_lock lock(mutex_);
    while (true) {
        workSignal_.wait(lock, [this] { return stop_ || !open_.empty(); });
        if (stop_) return;
        (void)RunOne(*open_.front(), lock);
    }
}

void ParseHelpers::Run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    Batch batch;
    batch.job = &job;
    batch.count = count;
    std::unique_lock lock(mutex_);
    // A batch that is not queued is run entirely by the caller.
    if (count > 1 && !threads_.empty()) {
        open_.push_back(&batch);
        workSignal_.notify_all();
    }
    while (RunOne(batch, lock)) {
    }
    // Helpers may still be inside jobs taken earlier, and they use this stack's batch.
    doneSignal_.wait(lock, [&batch] { return batch.finished == batch.count; });
    if (batch.error) std::rethrow_exception(batch.error);
}

}  // namespace velmora::engine::carve::detail
