/*
 * Queues wake-ups from any thread and runs their callback on the thread that calls PumpUiWakeups.
 * Targets and pump share one mutex-guarded board, where a generation number ties the callback and
 * pending count to the newest target.
 */
#include <mutex>

#include "platform/ui_wake.h"

namespace velmora::platform {
namespace {

// The one live target of the process and its pending wake-ups.
struct WakeBoard {
    std::mutex mutex;
    std::function<void()> onWake;
    std::size_t pending = 0;
    std::uint64_t generation = 0;
};

WakeBoard& Board() {
    static WakeBoard board;
    return board;
}

class PosixWakeTarget final : public UiWakeTarget {
public:
    explicit PosixWakeTarget(std::uint64_t generation) : generation_(generation) {}
    ~PosixWakeTarget() override { Close(true); }

    // Only counts the wake-up; the callback runs later in the pump. Posts are not merged, so three
    // posts give three calls.
    bool PostWake() override {
        std::lock_guard lock(Board().mutex);
        if (Board().generation != generation_ || !Board().onWake) return false;
        ++Board().pending;
        return true;
    }

    void Close(bool) override {
        std::lock_guard lock(Board().mutex);
        // A replaced target must not clear its successor's callback and count.
        if (Board().generation != generation_) return;
        Board().onWake = nullptr;
        Board().pending = 0;
    }

private:
    std::uint64_t generation_;
};

}  // namespace

std::uint32_t CreateUiWakeTarget(std::function<void()> onWake, std::unique_ptr<UiWakeTarget>& target,
                                 const char*& failedStep) {
    failedStep = nullptr;
    std::lock_guard lock(Board().mutex);
    Board().onWake = std::move(onWake);
    Board().pending = 0;
    // Raising the generation makes earlier targets stale: their posts return false and their Close
    // does nothing.
    target = std::make_unique<PosixWakeTarget>(++Board().generation);
    return 0;
}

std::size_t PumpUiWakeups() {
    std::size_t delivered = 0;
    for (;;) {
        std::function<void()> onWake;
        {
            std::lock_guard lock(Board().mutex);
            if (Board().pending == 0 || !Board().onWake) return delivered;
            --Board().pending;
            // The callback is copied and called outside the lock, so it may post or close without
            // deadlocking. Wake-ups it posts are delivered in this same loop.
            onWake = Board().onWake;
        }
        onWake();
        ++delivered;
    }
}

}  // namespace velmora::platform
