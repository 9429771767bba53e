#include "ui/frame_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;

TEST(FrameGateTest, AWorkerWaitsOutTheFrameBeingDrawnAndNoLonger) {
    FrameGate gate;
    EXPECT_FALSE(gate.WaitWhileDrawing(1000ms));  // no frame: on at once

    // Nested frames (two windows): the wait ends with the outer one.
    gate.FrameStarted();
    gate.FrameStarted();
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        gate.WaitWhileDrawing(std::chrono::milliseconds(60000));
        returned.store(true);
    });
    gate.FrameEnded();
    EXPECT_TRUE(gate.Drawing());
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned.load());
    gate.FrameEnded();
    worker.join();  // a minute, were the worker not woken by the frame's end
    EXPECT_FALSE(gate.Drawing());
    gate.FrameEnded();  // one end too many leaves the gate open
    gate.FrameStarted();
    EXPECT_TRUE(gate.Drawing());
    gate.FrameEnded();
    EXPECT_FALSE(gate.Drawing());

    // A frame that never ends holds a worker no longer than the limit.
    const FrameDrawing endless(gate);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(gate.WaitWhileDrawing(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(FrameGateTest, APacedWorkerStepsAsideOnlyAfterItsShareAndOnlyForAFrame) {
    FrameGate gate;
    FramePacer idle(gate);
    std::this_thread::sleep_for(FramePacer::kShare);
    for (std::uint32_t i = 0; i < 10 * FramePacer::kStepsBetweenLooks; ++i) idle.Step();
    EXPECT_EQ(idle.Waits(), 0u);  // no frame drawn

    // A frame is drawn: before its share has run the worker goes on.
    gate.FrameStarted();
    FramePacer fresh(gate);
    for (std::uint32_t i = 0; i < FramePacer::kStepsBetweenLooks; ++i) fresh.Step();
    // (on a very slow machine the share may have run out meanwhile)
    EXPECT_LE(fresh.Waits(), 1u);

    // After its share it stands aside for the frame being drawn. The frame here never ends, so the
    // wait's limit ends it: a worker thread racing the frame's end would make the test depend on
    // when the thread starts (the other test shows that a wait ends with the frame).
    FramePacer paced(gate);
    std::this_thread::sleep_for(FramePacer::kShare);
    for (std::uint32_t i = 0; i < FramePacer::kStepsBetweenLooks; ++i) paced.Step();
    EXPECT_EQ(paced.Waits(), 1u);
    gate.FrameEnded();
}

}  // namespace
}  // namespace velmora::ui
