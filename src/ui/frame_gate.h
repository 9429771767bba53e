#pragma once
// Lets long background work of the window's own (a sort of a million rows) step aside while the
// window draws a frame. Under wine on two cores a busy worker competes with the UI thread and
// the threads that put its drawing on screen, and a frame drawn meanwhile took four times as
// long; a worker that waits out the frame being drawn leaves it the processor. Thread priorities
// cannot do this: under wine they never reach the host's scheduler.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora::ui {

class FrameGate {
public:
    // The window's gate: its frames mark it, its workers pace themselves by it.
    static FrameGate& Shared();

    // Around the drawing and showing of a frame (UI thread; windows may nest).
    void FrameStarted();
    void FrameEnded();
    [[nodiscard]] bool Drawing() const;
    // Waits until no frame is being drawn, at most `limit`; false when it did not wait.
    bool WaitWhileDrawing(std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    int drawing_ = 0;
};

// Marks a frame for its scope.
class FrameDrawing {
public:
    explicit FrameDrawing(FrameGate& gate = FrameGate::Shared()) : gate_(gate) { gate_.FrameStarted(); }
    ~FrameDrawing() { gate_.FrameEnded(); }
    FrameDrawing(const FrameDrawing&) = delete;
    FrameDrawing& operator=(const FrameDrawing&) = delete;

private:
    FrameGate& gate_;
};

// Paces a worker's loop: Step() is called at every unit of work (a comparison) and is cheap;
// every few thousand steps it looks at the gate, and once the worker has run for its share
// since it last stood aside, it waits out the frame being drawn. The share keeps the worker
// going while frames follow one another without a break (a list scrolled on and on); the limit
// bounds a wait for a frame that never ends.
class FramePacer {
public:
    static constexpr std::uint32_t kStepsBetweenLooks = 4096;
    static constexpr std::chrono::milliseconds kShare{25};
    static constexpr std::chrono::milliseconds kLongestWait{100};

    explicit FramePacer(FrameGate& gate = FrameGate::Shared());
    void Step() {
        if (++steps_ < kStepsBetweenLooks) return;
        steps_ = 0;
        Look();
    }
    // How often it stood aside (for tests and benchmarks).
    [[nodiscard]] std::uint64_t Waits() const { return waits_; }

private:
    void Look();

    FrameGate& gate_;
    std::uint32_t steps_ = 0;
    std::uint64_t waits_ = 0;
    std::chrono::steady_clock::time_point running_;
};

}  // namespace velmora::ui
