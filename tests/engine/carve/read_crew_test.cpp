// The reader's helpers: every job of a round runs once, on several threads at once, the round
// returns only when all have, and a job's failure reaches the caller without losing the others.
#include "engine/carve/read_crew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velmora::engine::carve::detail {
namespace read_crew_test {

std::thread Start(std::function<void()> body) { return std::thread(std::move(body)); }

TEST(ReadCrew, EveryJobOnceOnSeveralThreads) {
    ReadCrew crew(3, Start);
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{37}}) {
        std::vector<std::atomic<int>> runs(count);
        std::mutex mutex;
        std::condition_variable joined;
        std::set<std::thread::id> threads;
        crew.Run(count, [&](std::size_t i) {
            ++runs[i];
            std::unique_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
            joined.notify_all();
            // With many jobs the first waits until another thread has taken one, however late the
            // helpers wake on a loaded machine (ten minutes at most, for a crew that never helps).
            if (count == 37 && i == 0) {
                joined.wait_for(lock, std::chrono::minutes(10), [&] { return threads.size() > 1; });
            }
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " jobs, job " << i;
        EXPECT_LE(threads.size(), std::min<std::size_t>(count, 4));
        if (count == 37) {
            EXPECT_GT(threads.size(), 1u) << count;
        }
    }
}

TEST(ReadCrew, AFailingJobIsThrownAfterTheRoundEnds) {
    ReadCrew crew(2, Start);
    std::atomic<int> finished{0};
    EXPECT_THROW(crew.Run(8,
                          [&](std::size_t i) {
                              if (i == 3) throw std::runtime_error("read");
                              ++finished;
                          }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 7);
    crew.Run(2, [&](std::size_t) { ++finished; });  // the crew serves the next round
    EXPECT_EQ(finished.load(), 9);
}

TEST(ReadCrew, AHelperThatCannotStartStopsTheOthers) {
    int started = 0;
    const auto failSecond = [&started](std::function<void()> body) {
        if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    EXPECT_THROW(ReadCrew(3, failSecond), std::system_error);
}

}  // namespace read_crew_test
}  // namespace velmora::engine::carve::detail
