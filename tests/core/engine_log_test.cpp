/*
 * Exercises the shared log sink, then the cancel token and the progress throttle. The sink
 * outlives a single test, and the lambdas installed here capture locals by reference, so each
 * logging test leaves the slot empty before it returns.
 */
#include "core/engine_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel_token.h"
#include "core/progress.h"

namespace velmora::engine {
namespace engine_log_test {

TEST(EngineLog, DroppedWithoutSinkAndAfterClearing) {
    SetEngineLogSink({});
    EngineLog(EngineLogLevel::Warn, L"io: nobody listens");  // must simply return

    std::vector<std::wstring> lines;
    SetEngineLogSink([&](EngineLogLevel level, std::wstring_view text) {
        lines.push_back(std::to_wstring(static_cast<int>(level)) + L":" + std::wstring(text));
    });
    EngineLog(EngineLogLevel::Error, L"io: one");
    SetEngineLogSink({});
    EngineLog(EngineLogLevel::Info, L"io: two");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"3:io: one");
}

TEST(EngineLog, SinkRunsOutsideTheSlotLockSoItMayReplaceItself) {
    int calls = 0;
    SetEngineLogSink([&](EngineLogLevel, std::wstring_view) {
        ++calls;
        SetEngineLogSink({});  // would deadlock if the slot mutex were held during the call
    });
    EngineLog(EngineLogLevel::Info, L"test: a");
    EngineLog(EngineLogLevel::Info, L"test: b");
    EXPECT_EQ(calls, 1);
}

TEST(EngineLog, ConcurrentCallersAllReachTheSink) {
    std::atomic<int> count{0};
    SetEngineLogSink([&](EngineLogLevel, std::wstring_view) { count.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) EngineLog(EngineLogLevel::Debug, L"test: line");
        });
    }
    // Joining before the sink is cleared ensures that all 4 * 1000 calls find it. The counter is
    // atomic because the sink may run on several threads at once.
    for (auto& thread : threads) thread.join();
    SetEngineLogSink({});
    EXPECT_EQ(count.load(), 4000);
}

TEST(CancelToken, StaysCancelled) {
    core::CancelToken token;
    EXPECT_FALSE(token.IsCancelled());
    token.Cancel();
    // A second Cancel must not toggle the token back.
    token.Cancel();
    EXPECT_TRUE(token.IsCancelled());
}

TEST(ProgressThrottle, AtMostOneReportPerInterval) {
    core::ProgressThrottle throttle;
    EXPECT_TRUE(throttle.Due(1000));
    EXPECT_FALSE(throttle.Due(1049));
    // A gap of 50 since the last report is due, 49 is not. The interval then restarts at 1050, so
    // 1051 is refused.
    EXPECT_TRUE(throttle.Due(1050));
    EXPECT_FALSE(throttle.Due(1051));
}

}  // namespace
}  // namespace velmora::engine
