// The dispatcher's message-only window against posts racing its close: once closed, a wake-up
// fails; it never goes to a null window (the posting thread's own queue) or a stale one.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ui_wake.h"

namespace velmora::platform {
namespace ui_wake_win32_test {

std::unique_ptr<UiWakeTarget> MakeTarget(std::atomic<int>& wakes) {
    std::unique_ptr<UiWakeTarget> target;
    const char* step = nullptr;
    EXPECT_EQ(CreateUiWakeTarget([&wakes] { ++wakes; }, target, step), 0u) << (step != nullptr ? step : "");
    return target;
}

// Messages a thread finds in its own queue (thread messages, as a post to a null window makes).
int DrainThreadQueue() {
    int found = 0;
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.hwnd == nullptr && message.message == kUiWakeMessage) ++found;
        ::DispatchMessageW(&message);
    }
    return found;
}

TEST(UiWakeWin32Test, PostsAfterCloseFailOnEveryThread) {
    for (const bool onOwner : {true, false}) {
        std::atomic<int> wakes{0};
        std::unique_ptr<UiWakeTarget> target = MakeTarget(wakes);
        ASSERT_TRUE(target);
        std::thread([&] { EXPECT_TRUE(target->PostWake()); }).join();
        EXPECT_EQ(PumpUiWakeups(), 1u);
        if (onOwner) {
            target->Close(true);
        } else {
            std::thread([&] { target->Close(false); }).join();
        }
        int strayOnWorker = 0;
        bool posted = true;
        std::thread([&] {
            posted = target->PostWake();
            strayOnWorker = DrainThreadQueue();
        }).join();
        EXPECT_FALSE(posted) << "closed on owner: " << onOwner;
        EXPECT_EQ(strayOnWorker, 0);
        EXPECT_FALSE(target->PostWake());
        EXPECT_EQ(DrainThreadQueue(), 0);
        (void)PumpUiWakeups();  // lets a WM_CLOSE end the window
    }
}

TEST(UiWakeWin32Test, WorkersPostingWhileTheUiThreadClosesNeverReachAClosedTarget) {
    std::atomic<int> wakes{0};
    std::unique_ptr<UiWakeTarget> target = MakeTarget(wakes);
    ASSERT_TRUE(target);
    std::atomic<bool> closed{false};
    std::atomic<int> postedAfterClose{0};
    std::atomic<int> strays{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                const bool wasClosed = closed.load();
                if (target->PostWake() && wasClosed) ++postedAfterClose;
            }
            strays += DrainThreadQueue();
        });
    }
    (void)PumpUiWakeups();
    target->Close(true);
    closed = true;
    for (std::thread& worker : workers) worker.join();
    (void)PumpUiWakeups();
    EXPECT_EQ(postedAfterClose.load(), 0);
    EXPECT_EQ(strays.load(), 0);
}

}  // namespace
}  // namespace velmora::platform
