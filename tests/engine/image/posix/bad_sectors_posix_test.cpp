// Imaging a disk with real unreadable sectors: a FUSE file that fails reads over chosen ranges,
// attached as a read-only direct-I/O loop device. GNU ddrescue images the same disk; the image
// must equal ddrescue's (zero-padded to the range when its last sectors are bad), the map's
// Unreadable spans its '-' ranges and the Copied spans its '+' ranges, and the digest must equal
// sha256sum of the image. In bad-disk mode the same holds for the served file read directly,
// also when its file system serves it through the page cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../image_test_support.h"
#include "engine/io/open_source.h"
#include "platform/unicode/utf.h"
#include "support/posix/bad_file_mount.h"
#include "support/posix_loop.h"
#include "support/rescue_map.h"

namespace velmora::engine::image {
namespace bad_sectors_posix_test {

constexpr std::uint64_t kMiB = 1 << 20;

std::string Sha256sum(const std::string& path) {
    std::string output;
    if (!test::loop::Run("sha256sum " + test::loop::Quoted(path), &output)) return {};
    return output.substr(0, 64);
}

struct Layout {
    std::string name;
    std::uint32_t sectorSize;
    std::vector<ByteRange> bad;  // byte ranges of the disk
    std::vector<test::BadPattern> every = {};

    // Every failing range, in order (the patterns lie apart from the single ranges).
    [[nodiscard]] std::vector<ByteRange> AllBad() const {
        std::vector<ByteRange> all = bad;
        for (const test::BadPattern& pattern : every) {
            const std::vector<ByteRange> ranges = pattern.Ranges();
            all.insert(all.end(), ranges.begin(), ranges.end());
        }
        std::sort(all.begin(), all.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
        return all;
    }
};

TEST(BadSectorDisks, ImagesEqualDdrescueInBothModes) {
    if (!test::loop::Run("ddrescue --version")) VELMORA_SKIP_OR_FAIL("GNU ddrescue (package gddrescue) missing");
    const std::uint64_t size = 4 * kMiB;
    const std::vector<Layout> layouts = {
        {"one bad sector", 512, {{3000 * 512, 512}}},
        {"a run across a chunk boundary", 512, {{kMiB - 4096, 8192}}},
        {"first and last sectors", 512, {{0, 512}, {size - 512, 512}}},
        {"scattered", 512, {{5 * 512, 512}, {700 * 512, 1024}, {2 * kMiB, 512}, {3 * kMiB + 7 * 512, 512}}},
        {"4096-byte sectors", 4096, {{3 * 4096, 4096}, {300 * 4096, 8192}}},
        // A surface where every other sector fails, and runs of bad sectors one after another.
        {"every other sector", 512, {{kMiB - 512, 512}}, {{2 * kMiB, 256 * 1024, 1024, 512}}},
        {"runs of 20 every 64 sectors", 512, {}, {{kMiB + 4096, kMiB, 64 * 512, 20 * 512}}},
    };
    // The disk's bytes live in a file on the machine's own disk, where the check refuses images:
    // they go to a memory file system instead.
    const test::loop::Mount targets("tmpfs", "-t tmpfs -o size=64m");
    if (!targets.ok()) VELMORA_SKIP_OR_FAIL("a tmpfs could not be mounted");
    const test::ScratchDir work;
    const test::ScopedWorkFolder workFolder(test::ToWide(work.path()));
    const test::ScopedReadPolicy policy(static_cast<std::uint32_t>(kMiB));
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const test::ScratchDir scratch;
        const std::filesystem::path backing = scratch.path() / "backing.img";
        scratch.WriteFile("backing.img", test::PatternBytes(0, size));
        const test::BadFileMount mount(backing, layout.bad, "disk.img", {}, {}, layout.every);
        if (!mount.ok()) VELMORA_SKIP_OR_FAIL(mount.error());
        const test::ReadOnlyLoopDevice loop(mount.File(), layout.sectorSize, true);
        if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");

        const std::string rescued = (scratch.path() / "ddrescue.img").string();
        const std::string rescueMap = (scratch.path() / "ddrescue.map").string();
        ASSERT_TRUE(test::loop::Run("ddrescue -q -d -b " + std::to_string(layout.sectorSize) + " " + loop.device() +
                                    " " + test::loop::Quoted(rescued) + " " + test::loop::Quoted(rescueMap)));
        std::vector<std::uint8_t> expected = test::ReadFileBytes(platform::Utf8ToWide(rescued));
        ASSERT_LE(expected.size(), size);
        expected.resize(size, 0);  // ddrescue stops at the last good byte
        const std::vector<test::RescueMapEntry> rescueEntries = test::ReadRescueMap(rescueMap);

        // A read through the page cache fails with the whole page around a bad sector.
        const test::BadFileMount cached(backing, layout.bad, "disk.img", {}, {}, layout.every, true);
        if (!cached.ok()) VELMORA_SKIP_OR_FAIL(cached.error());
        struct Source {
            const char* name;
            std::string path;
            bool badDisk;
        };
        for (const Source& source : {Source{"loop device, single pass", loop.device(), false},
                                     Source{"loop device, bad-disk mode", loop.device(), true},
                                     Source{"served file, bad-disk mode", mount.File().string(), true},
                                     Source{"file served through the page cache, bad-disk mode",
                                            cached.File().string(), true}}) {
            SCOPED_TRACE(source.name);
            io::OpenResult opened = io::OpenPath(platform::Utf8ToWide(source.path));
            ASSERT_TRUE(opened.result.ok()) << opened.result.detail;
            ASSERT_EQ(opened.device->Size(), size);
            ImageOptions options;
            options.target = platform::Utf8ToWide(targets.point() + "/image.img");
            options.badDisk = source.badDisk;
            const ImageCheck check = CheckImageJob(opened.device, options);
            ASSERT_EQ(check.block, BlockReason::None) << int(check.target.code) << " " << check.target.detail;
            const test::ImagingOutcome run = test::RunImage(opened.device, options);
            ASSERT_EQ(run.result, Result::Ok());
            const std::vector<std::uint8_t> image = test::ReadFileBytes(options.target);
            EXPECT_TRUE(image == expected) << "image differs from ddrescue's";
            EXPECT_EQ(run.message, Sha256sum(platform::WideToUtf8(options.target)));

            ImageMapHeader header;
            SpanMap spans;
            ASSERT_EQ(ReadImageMap(options.target + kMapSuffix, header, spans), MapReadResult::Loaded);
            EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), test::RescueRangesWith(rescueEntries, '-'));
            EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), layout.AllBad());
            EXPECT_EQ(spans.RangesInState(SpanState::Copied), test::RescueRangesWith(rescueEntries, '+'));
            std::filesystem::remove(platform::WideToUtf8(options.target));
            std::filesystem::remove(platform::WideToUtf8(options.target + kMapSuffix));
        }
    }
}

}  // namespace
}  // namespace velmora::engine::image
