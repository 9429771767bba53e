// The reader's helpers: every job of a round runs once, on several threads at once, the round
// returns only when all have, and a job's failure reaches the caller without losing the others.
#include "engine/carve/read_crew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
        std::set<std::thread::id> threads;
        crew.Run(count, [&](std::size_t i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++runs[i];
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " jobs, job " << i;
        EXPECT_LE(threads.size(), std::min<std::size_t>(count, 4));
        if (count == 37) {  // long enough for the helpers to wake on a loaded machine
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
