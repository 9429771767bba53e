#pragma once
// The one way for other threads to get code run on the UI thread. Posts go to a mutex-guarded
// queue; only the first post of a burst sends a wake-up, and the UI thread then runs the whole
// queue in posting order. Callables must check themselves that their page still exists.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora::app {

// Queues the callable for the UI thread; dropped unrun while the dispatcher is not running.
void PostToUiThread(std::function<void()> callable);

class UiDispatcher {
public:
    static UiDispatcher& Instance();

    UiDispatcher();
    ~UiDispatcher();
    UiDispatcher(const UiDispatcher&) = delete;
    UiDispatcher& operator=(const UiDispatcher&) = delete;

    // On the UI thread: makes the platform's wake-up target (the message-only window). A failure
    // is logged at ERROR and leaves the dispatcher not running.
    void Start();
    // Starts with a wake-up of the caller's choosing (tests, other UI loops): `wake` sends one
    // wake-up and answers whether it could; `close` ends it (true when called on the UI thread).
    void StartWith(std::function<bool()> wake, std::function<void(bool onUiThread)> close);
    // Stops taking posts, ends the wake-up target and destroys what is still queued, unrun.
    void Shutdown();

    void Post(std::function<void()> callable);
    // The wake-up's work on the UI thread: clears the pending flag, then runs callables until the
    // queue is empty (posts made meanwhile join this drain).
    void OnWake();
    // Runs one callable and logs what it throws.
    static void RunTask(const std::function<void()>& callable);

    [[nodiscard]] bool IsRunning();

private:
    std::mutex mutex_;  // guards everything below
    std::deque<std::function<void()>> queue_;
    std::function<bool()> wake_;
    std::function<void(bool)> close_;
    bool running_ = false;
    bool wakePending_ = false;
    std::atomic<std::uint32_t> uiThread_{0};
};

}  // namespace velmora::app
