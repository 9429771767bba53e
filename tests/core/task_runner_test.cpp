#include "core/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace velmora::app {
namespace task_runner_test {

// A latch the test opens when it is ready to let blocked tasks go on.
class Gate {
public:
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(TaskRunnerTest, ThreadCountIsClampedToTwoThroughEight) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 4}, {8, 8}, {16, 8}, {24, 8}};
    for (const auto& [reported, expected] : cases) EXPECT_EQ(TaskRunner::ThreadCountFor(reported), expected) << reported;
    TaskRunner pool(1);
    EXPECT_EQ(pool.ThreadCount(), 2u);
    EXPECT_GE(TaskRunner::Instance().ThreadCount(), 2u);
    EXPECT_LE(TaskRunner::Instance().ThreadCount(), 8u);
}

TEST(TaskRunnerTest, TasksRunFirstInFirstOut) {
    TaskRunner pool(2);
    Gate gate;
    std::atomic<bool> blocked{false};
    // One worker is held, so the other runs the numbered tasks one after another.
    pool.Post([&] {
        blocked = true;
        gate.Wait();
    });
    while (!blocked.load()) std::this_thread::yield();
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i) {
        pool.Post([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            ++done;
        });
    }
    while (done.load() < 100) std::this_thread::yield();
    gate.Open();
    pool.Shutdown();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(TaskRunnerTest, EmptyTaskIsIgnored) {
    TaskRunner pool(2);
    pool.Post(std::function<void()>());
    std::atomic<bool> ran{false};
    pool.Post([&] { ran = true; });
    while (!ran.load()) std::this_thread::yield();
}

TEST(TaskRunnerTest, ShutdownDiscardsQueuedTasksAndJoins) {
    auto pool = std::make_unique<TaskRunner>(2);
    Gate gate;
    std::atomic<int> blocked{0};
    std::atomic<int> runningFinished{0};
    for (int i = 0; i < 2; ++i) {
        pool->Post([&] {
            ++blocked;
            gate.Wait();
            ++runningFinished;
        });
    }
    while (blocked.load() < 2) std::this_thread::yield();
    std::atomic<int> queuedRan{0};
    auto destroyed = std::make_shared<int>(0);
    for (int i = 0; i < 5; ++i) pool->Post([&queuedRan, destroyed] { ++queuedRan; });
    EXPECT_EQ(destroyed.use_count(), 6);
    // The running tasks are let go only once the shut-down has begun: the pool then drops a post
    // at once (its capture released).
    std::thread releaser([&] {
        for (;;) {
            auto probe = std::make_shared<int>(0);
            pool->Post([probe] {});
            if (probe.use_count() == 1) break;
            std::this_thread::yield();
        }
        gate.Open();
    });
    pool->Shutdown();
    // Joined: the running tasks have finished; discarded: the queued ones never ran and are gone.
    EXPECT_EQ(runningFinished.load(), 2);
    EXPECT_EQ(queuedRan.load(), 0);
    EXPECT_EQ(destroyed.use_count(), 1);
    // After shutdown a post is destroyed at once.
    pool->Post([destroyed] {});
    EXPECT_EQ(destroyed.use_count(), 1);
    pool->Shutdown();  // second shutdown does nothing
    pool.reset();      // neither does the destructor
    releaser.join();
}

TEST(TaskRunnerTest, TaskThatShutsThePoolDownIsSafe) {
    std::atomic<bool> taskReturned{false};
    {
        auto pool = std::make_unique<TaskRunner>(4);
        std::atomic<bool> shutdownReturned{false};
        TaskRunner* raw = pool.get();
        raw->Post([&, raw] {
            raw->Shutdown();
            shutdownReturned = true;
            // The pool object may be destroyed by now; its worker state must still be alive.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            taskReturned = true;
        });
        while (!shutdownReturned.load()) std::this_thread::yield();
        raw->Post([] { FAIL() << "ran after shutdown"; });
        // The destructor waits for the detached worker to leave.
    }
    EXPECT_TRUE(taskReturned.load());
}

TEST(TaskRunnerTest, ThrowingTasksAreLoggedAndThePoolGoesOn) {
    test::LogCapture capture;
    TaskRunner pool(2);
    std::atomic<int> after{0};
    pool.Post([] { throw std::runtime_error("disk went away \xC3\xA9"); });
    pool.Post([] { throw 42; });
    for (int i = 0; i < 4; ++i) pool.Post([&] { ++after; });
    while (after.load() < 4) std::this_thread::yield();
    pool.Shutdown();
    const std::string log = capture.FlushedApp();
    EXPECT_NE(log.find("[ERROR] "), std::string::npos);
    EXPECT_NE(log.find("] TaskRunner task: unhandled exception: disk went away \xC3\xA9\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] TaskRunner task: unhandled non-standard exception\r\n"), std::string::npos) << log;
}

// The exit path is inside Shutdown, joining a worker whose task then calls Shutdown too: the task
// must return, so that the join ends. Run on threads of their own so that a deadlock fails the
// test instead of hanging it (the stuck threads and the pool are then left behind on purpose).
TEST(TaskRunnerTest, TaskShutdownWhileTheExitPathShutsDownDoesNotDeadlock) {
    auto* pool = new TaskRunner(2);
    Gate gate;
    std::atomic<bool> taskStarted{false};
    std::atomic<bool> taskShutdownReturned{false};
    pool->Post([&, pool] {
        taskStarted = true;
        gate.Wait();
        pool->Shutdown();
        taskShutdownReturned = true;
    });
    while (!taskStarted.load()) std::this_thread::yield();

    std::atomic<bool> exitShutdownReturned{false};
    std::thread exitPath([&, pool] {
        pool->Shutdown();
        exitShutdownReturned = true;
    });
    // The exit path has stopped the pool once a post is dropped at once (its capture released).
    for (;;) {
        auto probe = std::make_shared<int>(0);
        pool->Post([probe] {});
        if (probe.use_count() == 1) break;
        std::this_thread::yield();
    }
    gate.Open();

    // Ten minutes at most: the limit only tells a deadlock from a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!(exitShutdownReturned.load() && taskShutdownReturned.load()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool finished = exitShutdownReturned.load() && taskShutdownReturned.load();
    EXPECT_TRUE(finished) << "the two shutdowns wait for each other";
    if (!finished) {
        exitPath.detach();
        return;
    }
    exitPath.join();
    delete pool;
}

// Two threads that are not workers shut down at once: both return only after every worker ended.
TEST(TaskRunnerTest, ConcurrentShutdownsBothWaitForTheWorkers) {
    TaskRunner pool(2);
    Gate gate;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    pool.Post([&] {
        started = true;
        gate.Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
    });
    while (!started.load()) std::this_thread::yield();
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&] {
            pool.Shutdown();
            if (!finished.load()) ++sawUnfinished;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate.Open();
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(sawUnfinished.load(), 0);
}

}  // namespace
}  // namespace velmora::app
