/*
 * Checks how FreeRanges turns a volume's free cluster runs into byte ranges on the device, using a
 * fake reader that replays a fixed list of runs. Each test fills in the reader's grid and runs,
 * calls FreeRanges with the volume's device offset, and looks at the returned flag and the ranges
 * together. On failure the list must come back empty, not half filled.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/carve/free_ranges.h"
#include "engine/recover/byte_source.h"

namespace velmora::engine::carve {
namespace free_ranges_test {

// A reader that only knows its cluster grid and its free runs.
class RunsFileSystem final : public fs::IFileSystem {
public:
    fs::FsInfo info;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    // Returned only after all runs were handed over, so false plays a walk that fails late, with
    // ranges already gathered.
    bool walkResult = true;
    int walks = 0;

    fs::FsKind Kind() const override { return fs::kFsFat16; }
    fs::FsInfo Info() const override { return info; }
    fs::FileId RootId() const override { return 0; }
    Result Enumerate(fs::IFsEntrySink&, const core::CancelToken&, const fs::FsProgressCallback&) override { return {}; }
    void SetDeepPass(bool) override {}
    std::unique_ptr<recover::ByteSource> Open(fs::FileId) override { return nullptr; }
    std::vector<fs::FileExtent> Extents(fs::FileId) override { return {}; }
    fs::Recoverability Assess(fs::FileId) override { return fs::Recoverability::Unknown; }
    bool AllocationBitmap(Bitmap&) override { return false; }
    bool ForEachFreeRun(const fs::FreeRunCallback& fn, const core::CancelToken&) override {
        ++walks;
        for (const auto& [first, count] : runs) {
            // A callback that returns false ends the walk early, and the caller sees it as a
            // failed walk.
            if (!fn(first, count)) return false;
        }
        return walkResult;
    }
};

using Ranges = std::vector<ByteRange>;

TEST(FreeRanges, RunsBecomeDeviceRanges) {
    RunsFileSystem fsys;
    fsys.info.clusterSize = 4096;
    fsys.info.clusterZeroOffset = 16 * 512;
    // 10 + 2 = 12, so the first two runs touch and become one range of five clusters; cluster 15
    // is not free and keeps 16 apart.
    fsys.runs = {{10, 2}, {12, 3}, {16, 1}};
    core::CancelToken cancel;
    // The old entry must be gone afterwards: the call replaces the list, it does not append.
    Ranges out = {{1, 1}};
    ASSERT_TRUE(FreeRanges(fsys, 1024 * 1024, cancel, out));
    const std::uint64_t base = 1024 * 1024 + 8192;
    EXPECT_EQ(out, (Ranges{{base + 10 * 4096, 5 * 4096}, {base + 16 * 4096, 4096}}));
}

TEST(FreeRanges, Failures) {
    core::CancelToken cancel;
    RunsFileSystem noGrid;
    Ranges out = {{1, 1}};
    EXPECT_FALSE(FreeRanges(noGrid, 0, cancel, out));
    EXPECT_TRUE(out.empty());
    // The missing cluster size is refused before any run is asked for.
    EXPECT_EQ(noGrid.walks, 0);

    RunsFileSystem failing;
    failing.info.clusterSize = 512;
    failing.runs = {{1, 1}};
    failing.walkResult = false;
    EXPECT_FALSE(FreeRanges(failing, 0, cancel, out));
    EXPECT_TRUE(out.empty());

    RunsFileSystem overflowing;
    overflowing.info.clusterSize = 4096;
    // ~0ull / 1024 is 2^54 - 1; times 4096 that passes 64 bits, and the valid first run must be
    // dropped too.
    overflowing.runs = {{1, 1}, {~0ull / 1024, 1}};
    EXPECT_FALSE(FreeRanges(overflowing, 0, cancel, out));
    EXPECT_TRUE(out.empty());
}

TEST(FreeRanges, ManyRunsAreCompactedAcrossGaps) {
    RunsFileSystem fsys;
    fsys.info.clusterSize = 512;
    for (std::uint64_t i = 0; i < 1100000; ++i) fsys.runs.emplace_back(i * 2, 1);  // every other cluster free
    core::CancelToken cancel;
    Ranges out;
    ASSERT_TRUE(FreeRanges(fsys, 0, cancel, out));
    // 1,100,000 separate runs exceed this cap, so some gaps have to be swallowed.
    EXPECT_LE(out.size(), 1048575u);
    EXPECT_EQ(out.front().offset, 0u);
    const ByteRange& last = out.back();
    EXPECT_EQ(last.offset + last.length, (1100000ull - 1) * 2 * 512 + 512);
    std::uint64_t covered = 0;
    for (const ByteRange& r : out) covered += r.length;
    // Joining across gaps may add allocated clusters but must not lose free ones.
    EXPECT_GE(covered, 1100000ull * 512);
    fsys.runs.resize(1000);
    ASSERT_TRUE(FreeRanges(fsys, 0, cancel, out));
    EXPECT_EQ(out.size(), 1000u);  // few runs: one allocated cluster keeps them apart
}

}  // namespace
}  // namespace velmora::engine::carve
