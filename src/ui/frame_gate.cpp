/*
 * Counts frames being drawn and lets other work pause until none is. FrameStarted and FrameEnded
 * must be paired around a frame; FramePacer::Look is called repeatedly during long work and waits
 * at the gate once its share of time has passed.
 */
#include "ui/frame_gate.h"

namespace velmora::ui {

FrameGate& FrameGate::Shared() {
    static FrameGate gate;
    return gate;
}

void FrameGate::FrameStarted() {
    std::lock_guard lock(mutex_);
    ++drawing_;
}

void FrameGate::FrameEnded() {
    {
        std::lock_guard lock(mutex_);
        if (drawing_ > 0) --drawing_;
        if (drawing_ > 0) return;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    ended_.notify_all();
}

bool FrameGate::Drawing() const {
    std::lock_guard lock(mutex_);
    return drawing_ > 0;
}

bool FrameGate::WaitWhileDrawing(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (drawing_ == 0) return false;
    ended_.wait_for(lock, limit, [this] { return drawing_ == 0; });
    // True means that a wait took place, even if the limit ran out with a frame still being drawn.
    return true;
}

FramePacer::FramePacer(FrameGate& gate) : gate_(gate), running_(std::chrono::steady_clock::now()) {}

void FramePacer::Look() {
    const auto now = std::chrono::steady_clock::now();
    // running_ moves on only after a wait, so once the share is used up each further call checks
    // the gate until it meets a frame.
    if (now - running_ < kShare) return;
    if (gate_.WaitWhileDrawing(kLongestWait)) {
        ++waits_;
        // The clock is read again so that the time spent waiting does not count as work.
        running_ = std::chrono::steady_clock::now();
    }
}

}  // namespace velmora::ui
