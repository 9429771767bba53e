// The threads a pass lends its parsers: every job of every caller runs once, a call returns only
// when its own jobs are done, whether other callers hand work over at the same time, a job throws
// or no helper could start.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/carve/parse_helpers.h"

namespace velmora::test::carve {
namespace {

using engine::carve::detail::ParseHelpers;

TEST(ParseHelpers, EveryJobOfEveryCallerRunsOnceBeforeItsCallReturns) {
    struct Case {
        unsigned helpers;
        unsigned callers;
        std::size_t jobs;
    };
    // The cases cover no helpers at all (the 50 jobs must still run), more helpers than jobs, and
    // more callers than helpers, as with 6 callers sharing 4.
    for (const Case c : {Case{0, 1, 50}, Case{3, 1, 1}, Case{3, 1, 500}, Case{4, 6, 300}, Case{1, 4, 2}}) {
        ParseHelpers helpers(c.helpers, {});
        EXPECT_EQ(helpers.Threads(), c.helpers);
        std::vector<std::vector<std::atomic<int>>> runs(c.callers);
        // Atomics cannot be copied or moved, so each row is built at its full size and its storage
        // moved in.
        for (auto& r : runs) r = std::vector<std::atomic<int>>(c.jobs);
        std::atomic<unsigned> complete{0};
        std::vector<std::thread> callers;
        for (unsigned k = 0; k < c.callers; ++k) {
            callers.emplace_back([&, k] {
                for (int round = 0; round < 3; ++round) {
                    helpers.Run(c.jobs, [&](std::size_t i) { ++runs[k][i]; });
                    // Only caller k touches this row, so right after round 0 each count must be 1:
                    // a 0 means Run returned early, a 2 that a job ran twice.
                    bool all = true;
                    for (const auto& n : runs[k]) all = all && n.load() == round + 1;
                    if (all) ++complete;
                }
            });
        }
        for (std::thread& t : callers) t.join();
        EXPECT_EQ(complete.load(), 3 * c.callers) << c.helpers << " helpers, " << c.callers << " callers";
    }
}

TEST(ParseHelpers, AJobThatThrowsFailsOnlyItsCallAfterTheOthersRan) {
    ParseHelpers helpers(3, {});
    std::atomic<int> ran{0};
    EXPECT_THROW(helpers.Run(100,
                             [&](std::size_t i) {
                                 // Counted before the throw, so job 17 is included in the 100.
                                 ++ran;
                                 if (i == 17) throw std::runtime_error("job");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 100);
    // The same helpers are used again: the exception must not carry over into the next call.
    ran = 0;
    helpers.Run(10, [&](std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), 10);
}

TEST(ParseHelpers, HelpersThatCannotStartLeaveFewer) {
    int started = 0;
    ParseHelpers helpers(4, [&started](std::function<void()> body) {
        // The first two starts succeed and the third throws. A fourth would succeed, so a count of
        // 2 also shows that no start is tried after the failure.
        if (started++ == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    });
    EXPECT_EQ(helpers.Threads(), 2u);
    std::atomic<int> ran{0};
    helpers.Run(64, [&](std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), 64);
}

}  // namespace
}  // namespace velmora::test::carve
