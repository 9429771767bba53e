#pragma once
// The process's one background worker pool: 2 to 8 threads started on first use, one unbounded
// first-in first-out queue, no priorities and no futures. Tasks report back by posting to the UI
// thread themselves and carry their own cancel token.
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::app {

class TaskRunner {
public:
    // The process-wide pool; the first call starts every worker before it returns.
    static TaskRunner& Instance();

    // A pool of its own with `threads` workers (clamped to 2..8), for tests and tools.
    explicit TaskRunner(std::uint64_t threads);
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Queues the task; an empty function is ignored, and after shutdown the task is destroyed
    // unrun without telling the caller.
    void Post(std::function<void()> task);
    // Discards queued tasks, waits for running ones, ends the workers. Safe to call twice and from
    // inside a task (that task's worker then ends when the task returns).
    void Shutdown();

    [[nodiscard]] std::uint64_t ThreadCount() const;

    // hardware_concurrency as the pool reads it: 0 counts as 2, then clamped to 2..8.
    [[nodiscard]] static std::uint64_t ThreadCountFor(std::uint64_t logicalProcessors);

    struct State;

private:
    static void WorkerMain(std::shared_ptr<State> state);
    static void RunTask(const std::function<void()>& task);

    // Shared with every worker: a worker detached by a shutdown from inside its own task still
    // holds the state until it leaves, whatever happens to this object meanwhile.
    std::shared_ptr<State> state_;
};

}  // namespace velmora::app
