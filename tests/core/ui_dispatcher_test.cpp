/*
 * Checks how UiDispatcher takes callbacks from other threads and runs them on the UI thread. A
 * post queues its callback and asks for a wake-up unless one is pending; OnWake then drains the
 * queue in posting order. Most tests use FakeUi and call OnWake themselves, so they decide when
 * the drain happens, while the last two go through the platform's wake target and PumpUiWakeups. A
 * dispatcher must be started before it accepts posts, and Shutdown drops what is still queued.
 */
#include "core/ui_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/ui_wake.h"

namespace velmora::app {
namespace ui_dispatcher_test {

// A dispatcher whose wake-ups are counted and delivered by the test (the UI thread's role).
struct FakeUi {
    UiDispatcher dispatcher;
    std::atomic<int> wakes{0};
    // Makes one wake-up fail: the exchange in the wake function clears it as it is read.
    std::atomic<bool> failNextWake{false};
    std::atomic<int> closes{0};
    // Not atomic, so a test that shuts down on another thread must join it before reading this.
    bool closedOnUiThread = false;

    // The thread that builds the FakeUi counts as the UI thread in the flag passed to the close
    // function. Both functions capture this, so the object must stay where it is.
    FakeUi() {
        dispatcher.StartWith(
            [this] {
                if (failNextWake.exchange(false)) return false;
                ++wakes;
                return true;
            },
            [this](bool onUiThread) {
                ++closes;
                closedOnUiThread = onUiThread;
            });
    }
};

// Ten posts from five threads share one wake-up, because nothing drains the queue between them.
// The vector ran needs no lock: it is touched on the test's thread alone, during OnWake.
TEST(UiDispatcherTest, BurstFromSeveralThreadsGivesOneWakeUpAndRunsInOrder) {
    FakeUi ui;
    std::vector<int> ran;
    std::atomic<int> next{0};
    std::mutex order;
    std::vector<int> posted;
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                // Number and post under one lock, so the posting order is known.
                std::lock_guard lock(order);
                const int n = next++;
                posted.push_back(n);
                ui.dispatcher.Post([&ran, n] { ran.push_back(n); });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ui.wakes.load(), 1);
    EXPECT_TRUE(ran.empty());
    ui.dispatcher.OnWake();
    EXPECT_EQ(ran, posted);
    EXPECT_EQ(ran.size(), 10u);
}

// Post has to work from inside a running callback. The first post sends wake-up one, the second
// finds it pending, and the one made during the drain sends wake-up two.
TEST(UiDispatcherTest, PostDuringDrainRunsInTheSameDrainAfterQueuedOnes) {
    FakeUi ui;
    std::vector<std::string> ran;
    ui.dispatcher.Post([&] {
        ran.push_back("first");
        ui.dispatcher.Post([&] { ran.push_back("posted by first"); });
    });
    ui.dispatcher.Post([&] { ran.push_back("second"); });
    ui.dispatcher.OnWake();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));
    // The post during the drain sent a fresh wake-up, which then finds nothing to do.
    EXPECT_EQ(ui.wakes.load(), 2);
    ui.dispatcher.OnWake();
    EXPECT_EQ(ran.size(), 3u);
}

TEST(UiDispatcherTest, PostsBeforeStartAndAfterShutdownAreDropped) {
    UiDispatcher dispatcher;
    // Its use count shows whether a callback is still held: 2 while one is queued, 1 once it has
    // been destroyed.
    auto token = std::make_shared<int>(0);
    dispatcher.Post([token] { FAIL(); });
    EXPECT_EQ(token.use_count(), 1);

    FakeUi ui;
    ui.dispatcher.Post([token] { FAIL() << "queued at shutdown must not run"; });
    EXPECT_EQ(token.use_count(), 2);
    ui.dispatcher.Shutdown();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(ui.closes.load(), 1);
    EXPECT_TRUE(ui.closedOnUiThread);
    ui.dispatcher.Post([token] { FAIL(); });
    EXPECT_EQ(token.use_count(), 1);
    // A late wake-up and a second shutdown must both do nothing, so the close count stays at 1.
    ui.dispatcher.OnWake();
    ui.dispatcher.Shutdown();
    EXPECT_EQ(ui.closes.load(), 1);
}

TEST(UiDispatcherTest, ShutdownFromAnotherThreadAsksTheTargetToClose) {
    FakeUi ui;
    std::thread other([&] { ui.dispatcher.Shutdown(); });
    other.join();
    EXPECT_EQ(ui.closes.load(), 1);
    EXPECT_FALSE(ui.closedOnUiThread);
}

// A failed wake-up must not lose the callback or count as pending. The first callback stays
// queued, the second post asks again, and one drain runs both.
TEST(UiDispatcherTest, FailedWakeUpIsRetriedByTheNextPost) {
    FakeUi ui;
    int ran = 0;
    ui.failNextWake = true;
    ui.dispatcher.Post([&] { ++ran; });
    EXPECT_EQ(ui.wakes.load(), 0);
    ui.dispatcher.Post([&] { ++ran; });
    EXPECT_EQ(ui.wakes.load(), 1);
    ui.dispatcher.OnWake();
    EXPECT_EQ(ran, 2);
}

TEST(UiDispatcherTest, ThrowingCallbacksAreLoggedAndTheDrainGoesOn) {
    // Declared first and so destroyed last, after the dispatcher.
    test::LogCapture capture;
    FakeUi ui;
    int after = 0;
    ui.dispatcher.Post([] { throw std::runtime_error("page gone"); });
    ui.dispatcher.Post([] { throw 7; });
    ui.dispatcher.Post([&] { ++after; });
    ui.dispatcher.OnWake();
    EXPECT_EQ(after, 1);
    const std::string log = capture.FlushedApp();
    EXPECT_NE(log.find("[ERROR] "), std::string::npos);
    EXPECT_NE(log.find("] UiDispatcher: callback threw: page gone\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] UiDispatcher: callback threw a non-standard exception\r\n"), std::string::npos) << log;
}

TEST(UiDispatcherTest, PlatformWakeTargetDeliversOnThePumpingThread) {
    UiDispatcher dispatcher;
    dispatcher.Start();
    ASSERT_TRUE(dispatcher.IsRunning());
    std::vector<int> ran;
    std::thread worker([&] {
        for (int i = 0; i < 10; ++i) dispatcher.Post([&ran, i] { ran.push_back(i); });
    });
    worker.join();
    EXPECT_TRUE(ran.empty());
    // Counts wake-ups, not callbacks: the ten posts were joined into one.
    EXPECT_EQ(platform::PumpUiWakeups(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    dispatcher.Shutdown();
    dispatcher.Post([] { FAIL(); });
    EXPECT_EQ(platform::PumpUiWakeups(), 0u);
}

TEST(UiDispatcherTest, ProcessWideFunctionPostsToTheInstance) {
    UiDispatcher& instance = UiDispatcher::Instance();
    instance.Start();
    int ran = 0;
    PostToUiThread([&] { ++ran; });
    // An empty function must be ignored, as calling it would throw.
    PostToUiThread(std::function<void()>());
    // A lower bound, because the instance is shared by the whole process.
    EXPECT_GE(platform::PumpUiWakeups(), 1u);
    EXPECT_EQ(ran, 1);
    // Keeps the shared instance from running on into later tests.
    instance.Shutdown();
}

}  // namespace
}  // namespace velmora::app
