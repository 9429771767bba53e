#pragma once
#include <atomic>

namespace velmora::core {

// One run's stop flag: set by the owner, polled by the worker. Only the flag crosses threads,
// so relaxed ordering is enough. It never goes back to false; a new run takes a new token.
class CancelToken {
public:
    void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool IsCancelled() const { return cancelled_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace velmora::core
