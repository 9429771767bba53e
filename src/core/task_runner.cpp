#include "core/task_runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/logger.h"
#include "core/text.h"

namespace velmora::app {

struct TaskRunner::State {
    std::mutex queueMutex;  // guards queue and stop
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> workers;  // touched only under shutdownMutex (and at creation)
    std::mutex shutdownMutex;          // taken before queueMutex, never the other way round
    bool stop = false;
    std::uint64_t threadCount = 0;
    // Workers that have not yet left WorkerMain (under queueMutex), so that the owner's
    // destructor can wait for a worker detached by a shutdown from inside its own task.
    std::uint64_t liveWorkers = 0;
    std::condition_variable workerLeft;
};

namespace {
// Set on pool workers: a worker never waits for itself.
thread_local bool tOnPoolWorker = false;
}  // namespace

std::uint64_t TaskRunner::ThreadCountFor(std::uint64_t logicalProcessors) {
    const std::uint64_t reported = logicalProcessors == 0 ? 2 : logicalProcessors;
    return std::clamp<std::uint64_t>(reported, 2, 8);
}

TaskRunner& TaskRunner::Instance() {
    // The logger must outlive the pool: a task still running while the pool is torn down at exit
    // logs into it. Statics are destroyed in reverse order of construction.
    (void)Logger::Instance();
    static TaskRunner runner(ThreadCountFor(std::thread::hardware_concurrency()));
    return runner;
}

TaskRunner::TaskRunner(std::uint64_t threads) : state_(std::make_shared<State>()) {
    state_->threadCount = std::clamp<std::uint64_t>(threads, 2, 8);
    std::lock_guard shutdownLock(state_->shutdownMutex);
    try {
        for (std::uint64_t i = 0; i < state_->threadCount; ++i) {
            {
                std::lock_guard lock(state_->queueMutex);
                ++state_->liveWorkers;
            }
            try {
                state_->workers.emplace_back(WorkerMain, state_);
            } catch (...) {
                std::lock_guard lock(state_->queueMutex);
                --state_->liveWorkers;
                throw;
            }
        }
    } catch (...) {
        // Workers already started must not be left joinable when the failure propagates.
        {
            std::lock_guard lock(state_->queueMutex);
            state_->stop = true;
        }
        state_->wake.notify_all();
        for (std::thread& worker : state_->workers) worker.join();
        throw;
    }
}

TaskRunner::~TaskRunner() {
    Shutdown();
    // A worker detached by a shutdown from inside its task may still be running it; what it
    // touches (the logger, the task's captures) must not be torn down under it.
    if (tOnPoolWorker) return;
    std::unique_lock lock(state_->queueMutex);
    state_->workerLeft.wait(lock, [&] { return state_->liveWorkers == 0; });
}

std::uint64_t TaskRunner::ThreadCount() const { return state_->threadCount; }

void TaskRunner::Post(std::function<void()> task) {
    if (!task) return;
    std::unique_lock lock(state_->queueMutex);
    if (state_->stop) {
        lock.unlock();
        task = nullptr;  // dropped: destroyed outside the lock, its destructor may post again
        return;
    }
    state_->queue.push_back(std::move(task));
    lock.unlock();
    state_->wake.notify_one();
}

void TaskRunner::Shutdown() {
    std::lock_guard shutdownLock(state_->shutdownMutex);
    std::deque<std::function<void()>> discarded;
    {
        std::lock_guard lock(state_->queueMutex);
        if (state_->stop && state_->workers.empty()) return;
        state_->stop = true;
        discarded.swap(state_->queue);
    }
    state_->wake.notify_all();
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& worker : state_->workers) {
        if (!worker.joinable()) continue;
        // A task that shuts the pool down must not wait for its own worker; that worker keeps the
        // shared state alive and ends when the task returns.
        if (worker.get_id() == self) {
            worker.detach();
        } else {
            worker.join();
        }
    }
    state_->workers.clear();
    discarded.clear();
}

void TaskRunner::WorkerMain(std::shared_ptr<State> state) {
    tOnPoolWorker = true;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->queueMutex);
            // The stop flag is tested before the queue: a stopping pool runs nothing more.
            state->wake.wait(lock, [&] { return state->stop || !state->queue.empty(); });
            if (state->stop) {
                --state->liveWorkers;
                state->workerLeft.notify_all();
                return;
            }
            task = std::move(state->queue.front());
            state->queue.pop_front();
        }
        RunTask(task);
    }
}

void TaskRunner::RunTask(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, std::wstring(L"TaskRunner task") + L": unhandled exception: " + core::Utf8ToWide(e.what()));
    } catch (...) {
        Log(LogLevel::Error, std::wstring(L"TaskRunner task") + L": unhandled non-standard exception");
    }
}

}  // namespace velmora::app
