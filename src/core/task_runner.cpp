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
    std::vector<std::thread> workers;  // touched only by the shutdown that claimed the pool (and at creation)
    bool stop = false;
    // One shutdown runs at a time: the first caller claims it (under queueMutex) and does the
    // work; a later caller on another thread waits until it is done, while one on a pool worker
    // returns at once. A worker must never wait here: the claiming shutdown may be joining it,
    // and the exit path's shutdown joining a worker whose task shuts down would otherwise leave
    // both waiting for each other.
    bool shutdownClaimed = false;
    bool shutdownDone = false;
    std::condition_variable shutdownFinished;
    std::uint64_t threadCount = 0;
    // Workers that have not yet left WorkerMain (under queueMutex), so that the owner's
    // destructor can wait for a worker detached by a shutdown from inside its own task.
    std::uint64_t liveWorkers = 0;
    std::condition_variable workerLeft;
};

namespace {
// The pool whose worker the calling thread is (null elsewhere): a worker never waits for itself.
thread_local const TaskRunner::State* tWorkerOf = nullptr;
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
    if (tWorkerOf != nullptr) return;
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
    State& s = *state_;
    const bool onOwnWorker = tWorkerOf == state_.get();
    std::deque<std::function<void()>> discarded;
    {
        std::unique_lock lock(s.queueMutex);
        if (s.shutdownClaimed) {
            // Another shutdown is under way (or done). Its queue is already emptied and no post
            // is accepted any more. A worker leaves at once: that shutdown joins it once its
            // task returns. Any other thread waits until the workers have been joined.
            if (!onOwnWorker) s.shutdownFinished.wait(lock, [&] { return s.shutdownDone; });
            return;
        }
        s.shutdownClaimed = true;
        s.stop = true;
        discarded.swap(s.queue);
    }
    s.wake.notify_all();
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& worker : s.workers) {
        if (!worker.joinable()) continue;
        // A task that shuts the pool down must not wait for its own worker; that worker keeps the
        // shared state alive and ends when the task returns.
        if (worker.get_id() == self) {
            worker.detach();
        } else {
            worker.join();
        }
    }
    s.workers.clear();
    {
        std::lock_guard lock(s.queueMutex);
        s.shutdownDone = true;
    }
    s.shutdownFinished.notify_all();
    // Destroyed last and outside every lock: a task's destructor may post or shut down again.
    discarded.clear();
}

void TaskRunner::WorkerMain(std::shared_ptr<State> state) {
    tWorkerOf = state.get();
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
        Log(LogLevel::Error, std::wstring(L"TaskRunner task") + L": unhandled exception: " + platform::Utf8ToWide(e.what()));
    } catch (...) {
        Log(LogLevel::Error, std::wstring(L"TaskRunner task") + L": unhandled non-standard exception");
    }
}

}  // namespace velmora::app
