#include "engine/fs/paged_cluster_map.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/io/bitmap.h"

namespace velmora::engine::fs {
namespace paged_cluster_map_test {

using Span = std::pair<std::uint64_t, std::uint64_t>;

// A map over an in-memory bitmap, counting fill calls.
struct Fixture {
    Bitmap bits;
    int fills = 0;
    std::unique_ptr<PagedClusterMap> map;

    Fixture(std::uint64_t clusters, std::uint64_t perPage) {
        bits.Reset(clusters);
        map = std::make_unique<PagedClusterMap>(clusters, perPage, [this, perPage](std::uint64_t page, std::uint8_t* out, std::uint64_t count) {
            ++fills;
            // Pages start on whole words, so the page's bytes are the bitmap's bytes there.
            const std::uint64_t firstByte = page * perPage / 8;
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t at = firstByte + i;
                out[i] = static_cast<std::uint8_t>(bits.words[at / 8] >> (8 * (at % 8)));
            }
        });
    }
    std::vector<Span> Runs(bool used, const core::CancelToken* cancel = nullptr, bool* complete = nullptr) {
        std::vector<Span> runs;
        const bool done = map->WalkRuns(used, [&](std::uint64_t f, std::uint64_t c) { runs.emplace_back(f, c); return true; }, cancel);
        if (complete) *complete = done;
        return runs;
    }
};

TEST(PagedClusterMap, InvalidGeometriesAnswerNothing) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {1000, 0}, {1000, 100}, {1000, 0x1000040}, {0x400001ull * 64, 64},
    };
    for (auto [clusters, perPage] : cases) {
        PagedClusterMap map(clusters, perPage, [](std::uint64_t, std::uint8_t*, std::uint64_t) {});
        EXPECT_FALSE(map.Valid()) << clusters << " " << perPage;
        int calls = 0;
        EXPECT_TRUE(map.WalkRuns(false, [&](std::uint64_t, std::uint64_t) { ++calls; return true; }, nullptr));
        EXPECT_EQ(calls, 0);
    }
    EXPECT_FALSE(PagedClusterMap(1000, 64, nullptr).Valid());
}

TEST(PagedClusterMap, RunsJoinAcrossPagesAndStopAtTheVolumeEnd) {
    Fixture f(200, 64);  // pages of 64, 64, 64, 8
    f.bits.SetRange(0, 50);
    f.bits.SetRange(70, 130);  // everything from 70 to the end is used
    EXPECT_EQ(f.Runs(false), (std::vector<Span>{{50, 20}}));
    EXPECT_EQ(f.Runs(true), (std::vector<Span>{{0, 50}, {70, 130}}));
    std::uint64_t free = 0;
    ASSERT_TRUE(f.map->FreeClusters(free));
    EXPECT_EQ(free, 20u);
    EXPECT_TRUE(f.map->IsUsed(0));
    EXPECT_FALSE(f.map->IsUsed(60));
    EXPECT_FALSE(f.map->IsUsed(200));
}

TEST(PagedClusterMap, BitsPastTheEndAndUnwrittenBytes) {
    // The fill claims every bit of the short last page is used; only 8 clusters exist there.
    PagedClusterMap map(72, 64, [](std::uint64_t page, std::uint8_t* out, std::uint64_t count) {
        if (page == 1) std::fill(out, out + count, 0xFF);
        // page 0: writes nothing, so it reads free
    });
    std::vector<Span> runs;
    ASSERT_TRUE(map.WalkRuns(true, [&](std::uint64_t f, std::uint64_t c) { runs.emplace_back(f, c); return true; }, nullptr));
    EXPECT_EQ(runs, (std::vector<Span>{{64, 8}}));
}

TEST(PagedClusterMap, ThrowingFillReadsFreeAndCountsOnce) {
    int calls = 0;
    PagedClusterMap map(128, 64, [&](std::uint64_t page, std::uint8_t* out, std::uint64_t) {
        ++calls;
        out[0] = 0xFF;
        if (page == 1) throw std::runtime_error("unreadable");
    });
    EXPECT_FALSE(map.IsUsed(64));
    EXPECT_TRUE(map.IsUsed(0));
    EXPECT_EQ(map.GetCounts().usedTotal, 8u);
    EXPECT_EQ(map.GetCounts().pagesUncounted, 0u);
    // Page 0 is mixed and cached: no second fill, and the count is never added twice.
    EXPECT_TRUE(map.IsUsed(1));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(map.GetCounts().usedTotal, 8u);
}

TEST(PagedClusterMap, EvictedPageReloadsWithoutRecounting) {
    // 1 << 24 clusters per page: 2 MiB of bits, so the cache holds 16 pages.
    const std::uint64_t perPage = 0x1000000;
    Fixture f(perPage * 20, perPage);
    for (std::uint64_t p = 0; p < 20; ++p) f.bits.SetRange(p * perPage, 1);  // every page mixed
    EXPECT_TRUE(f.Runs(true).size() == 20);
    const auto counts = f.map->GetCounts();
    EXPECT_EQ(counts.usedTotal, 20u);
    EXPECT_TRUE(f.map->IsUsed(0));  // page 0 was evicted: loaded again
    EXPECT_EQ(f.fills, 21);
    EXPECT_EQ(f.map->GetCounts().usedTotal, 20u);
}

TEST(PagedClusterMap, CancelIsNoticedAtMixedPagesAndEvery1000thUniformPage) {
    Fixture f(64 * 1500, 64);
    f.bits.SetRange(0, 64 * 1500);  // every page all used
    bool complete = true;
    EXPECT_EQ(f.Runs(true, nullptr, &complete).size(), 1u);  // counts all pages
    core::CancelToken cancel;
    cancel.Cancel();
    EXPECT_TRUE(f.Runs(true, &cancel, &complete).empty());
    EXPECT_FALSE(complete);
    EXPECT_EQ(f.fills, 1500);

    Fixture fresh(64 * 10, 64);
    EXPECT_TRUE(fresh.Runs(false, &cancel, &complete).empty());
    EXPECT_FALSE(complete);
    EXPECT_EQ(fresh.fills, 0);  // the first never-loaded page noticed it
}

TEST(PagedClusterMap, CallbackStopEndsTheWalk) {
    Fixture f(256, 64);
    f.bits.SetRange(10, 1);
    f.bits.SetRange(100, 1);
    int calls = 0;
    EXPECT_FALSE(f.map->WalkRuns(false, [&](std::uint64_t, std::uint64_t) { return ++calls < 1; }, nullptr));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmora::engine::fs
