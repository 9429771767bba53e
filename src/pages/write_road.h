#pragma once
// Pieces shared by the pages that write raw sectors through the write gate (partitions, repair):
// reporting back to a page that may be gone, the guard that lets shut-down wait for a running
// commit, what a prepare worker hands back, and the shared state of a background job.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/cancel_token.h"
#include "core/ui_dispatcher.h"
#include "engine/safety/write_plan.h"

namespace velmora::pages {

// Queues `callable` for the UI thread; it runs only while the page's liveness token still lives.
// Workers report only through this, so a destroyed page never sees a late report.
template <typename Callable>
void PostIfAlive(const std::weak_ptr<int>& alive, Callable&& callable) {
    app::PostToUiThread([alive, fn = std::forward<Callable>(callable)]() mutable {
        if (alive.lock()) fn();
    });
}

// Set while a commit is between the gate and its end; Shutdown waits on it so the window never
// closes under a half-written table.
struct CommitGuard {
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;

    void SetBusy() {
        std::lock_guard lock(mutex);
        busy = true;
    }
    void ClearBusy() {
        {
            std::lock_guard lock(mutex);
            busy = false;
        }
        changed.notify_all();
    }
    [[nodiscard]] bool IsBusy() {
        std::lock_guard lock(mutex);
        return busy;
    }
    void WaitIdle() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !busy; });
    }
};

// Owned by a commit task: clears the guard's busy flag when the task ends or when it is destroyed
// unrun (a pool that has stopped drops its queued tasks), so a waiting shut-down never hangs.
// Copies share one release; the last owner clears busy unless Release already did.
class CommitBusyScope {
public:
    explicit CommitBusyScope(std::shared_ptr<CommitGuard> guard)
        : state_(std::make_shared<Holder>(std::move(guard))) {}
    // Clears busy now (right after the gate returned); later calls do nothing.
    void Release() const { state_->Release(); }

private:
    struct Holder {
        explicit Holder(std::shared_ptr<CommitGuard> g) : guard(std::move(g)) {}
        ~Holder() { Release(); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        void Release() {
            std::shared_ptr<CommitGuard> g;
            {
                std::lock_guard lock(mutex);
                g = std::move(guard);
            }
            if (g) g->ClearBusy();
        }
        std::mutex mutex;
        std::shared_ptr<CommitGuard> guard;
    };
    std::shared_ptr<Holder> state_;
};

// What a prepare worker hands back beside the device it prepared for.
// Codes: 0 prepared; 3 no table kind; 9 the planner refused; 10 nothing to write; 11 the gate
// refused (or gave no write).
struct PrepareResult {
    std::uint8_t code = 0;
    std::string key;
    std::optional<engine::safety::PreparedWrite> write;
};

// The state one run of a background job shares with its worker: the cancel flag the engine polls,
// and a running flag cleared (under the mutex, with a notification) when the worker has delivered.
struct JobState {
    core::CancelToken cancel{};
    std::mutex mutex;
    std::condition_variable finished;
    bool running = true;

    [[nodiscard]] bool IsRunning() {
        std::lock_guard lock(mutex);
        return running;
    }
    void MarkFinished() {
        {
            std::lock_guard lock(mutex);
            running = false;
        }
        finished.notify_all();
    }
};

}  // namespace velmora::pages
