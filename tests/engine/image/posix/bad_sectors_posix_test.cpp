// Imaging a disk with real unreadable sectors: a FUSE file that fails reads over chosen ranges,
// attached as a read-only direct-I/O loop device. GNU ddrescue images the same disk; the image
// must equal ddrescue's (zero-padded to the range when its last sectors are bad), the map's
// Unreadable spans its '-' ranges and the Copied spans its '+' ranges, and the digest must equal
// sha256sum of the image. In both modes the same holds for the served file read directly, also
// when its file system serves it through the page cache, where a read of one sector fails with
// the whole page around a bad one. A loop device without direct I/O over that file fails whole
// pages whoever reads it: there the image equals ddrescue's of that very device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    if (!test::RunCapturing({"sha256sum", path}, output)) return {};
    return output.substr(0, 64);
}

// What GNU ddrescue -d made of a device: its image, zero-padded to the device's size (it stops at
// the last good byte), and its map.
struct Rescued {
    std::vector<std::uint8_t> image;
    std::vector<test::RescueMapEntry> map;
};

Rescued RunDdrescue(const std::string& device, std::uint32_t sectorSize, std::uint64_t size,
                    const std::filesystem::path& folder) {
    const std::string image = (folder / "ddrescue.img").string();
    const std::string map = (folder / "ddrescue.map").string();
    std::filesystem::remove(image);
    std::filesystem::remove(map);
    Rescued rescued;
    if (!test::RunQuietly({"ddrescue", "-q", "-d", "-b", std::to_string(sectorSize), device, image, map})) {
        return rescued;
    }
    rescued.image = test::ReadFileBytes(platform::Utf8ToWide(image));
    if (rescued.image.size() <= size) rescued.image.resize(size, 0);
    rescued.map = test::ReadRescueMap(map);
    return rescued;
}

// What one part of an image holds, judged against the disk's own bytes there.
const char* Holds(const std::uint8_t* bytes, const std::uint8_t* disk, std::size_t length) {
    if (std::equal(bytes, bytes + length, disk)) return "the disk's bytes";
    if (std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; })) return "zeros";
    return "other bytes";
}

// Where an image differs from ddrescue's: each run of differing sectors with what either holds
// there, so that a failure can be judged from its log alone.
std::string Differences(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& reference,
                        const std::vector<std::uint8_t>& disk, std::uint32_t sectorSize) {
    std::ostringstream text;
    if (image.size() != reference.size() || image.size() != disk.size()) {
        text << "sizes: image " << image.size() << ", ddrescue's " << reference.size() << ", disk " << disk.size();
        return text.str();
    }
    const std::size_t sectors = image.size() / sectorSize;
    const auto differs = [&](std::size_t s) {
        return !std::equal(image.begin() + s * sectorSize, image.begin() + (s + 1) * sectorSize,
                           reference.begin() + s * sectorSize);
    };
    std::size_t runs = 0;
    for (std::size_t s = 0; s < sectors;) {
        if (!differs(s)) {
            ++s;
            continue;
        }
        std::size_t end = s + 1;
        while (end < sectors && differs(end)) ++end;
        if (++runs <= 12) {
            const std::size_t at = s * sectorSize;
            const std::size_t length = (end - s) * sectorSize;
            text << "\n  sectors " << s << "-" << end - 1 << " (bytes " << at << "+" << length << "): image holds "
                 << Holds(image.data() + at, disk.data() + at, length) << ", ddrescue's "
                 << Holds(reference.data() + at, disk.data() + at, length);
        }
        s = end;
    }
    if (runs > 12) text << "\n  and " << runs - 12 << " more runs";
    return std::to_string(runs) + " runs of " + std::to_string(sectorSize) + "-byte sectors differ:" + text.str();
}

// A map as its lines, for a failure's log.
std::string MapText(const std::vector<test::RescueMapEntry>& entries) {
    std::ostringstream text;
    for (const test::RescueMapEntry& entry : entries) text << "\n  " << entry.offset << "+" << entry.length << " " << entry.status;
    return text.str();
}

std::string SpansText(const std::vector<MapSpan>& spans) {
    static const char kStates[] = "?+*-";
    std::ostringstream text;
    for (const MapSpan& span : spans) {
        text << "\n  " << span.start << "+" << span.length << " " << (span.state < 4 ? kStates[span.state] : '!');
    }
    return text.str();
}

// What the kernel says of a loop device (its backing file, direct I/O, sector size), or of a
// served file, for a failure's log: taken when the source was made and again when it failed, so
// that a device another program changed in between shows.
std::string DeviceFacts(const std::string& path) {
    std::error_code ec;
    if (path.rfind("/dev/loop", 0) != 0) {
        return path + ", " + std::to_string(std::filesystem::file_size(path, ec)) + " bytes";
    }
    const std::filesystem::path sys = "/sys/block/" + path.substr(5);
    const auto value = [&](const char* name) {
        std::ifstream in(sys / name);
        std::string text;
        std::getline(in, text);
        return text.empty() ? std::string("?") : text;
    };
    return path + " over " + value("loop/backing_file") + ", direct I/O " + value("loop/dio") + ", " +
           value("queue/logical_block_size") + "-byte sectors, read-only " + value("ro") + ", " + value("size") +
           " sectors of 512 bytes, offset " + value("loop/offset") + ", size limit " + value("loop/sizelimit");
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
    if (!test::RunQuietly({"ddrescue", "--version"})) VELMORA_SKIP_OR_FAIL("GNU ddrescue (package gddrescue) missing");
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
    const test::loop::Mount targets("tmpfs", {"-t", "tmpfs", "-o", "size=64m"});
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
        const std::string loopFacts = DeviceFacts(loop.device());
        const Rescued exact = RunDdrescue(loop.device(), layout.sectorSize, size, scratch.path());
        ASSERT_EQ(exact.image.size(), size) << loopFacts << "; now " << DeviceFacts(loop.device());

        // A read through the page cache fails with the whole page around a bad sector.
        const test::BadFileMount cached(backing, layout.bad, "disk.img", {}, {}, layout.every, true);
        if (!cached.ok()) VELMORA_SKIP_OR_FAIL(cached.error());
        // The loop driver reads its file through the cache: whole pages fail, for ddrescue too.
        const test::ReadOnlyLoopDevice pagedLoop(cached.File(), layout.sectorSize, false);
        if (pagedLoop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
        const std::string pagedFacts = DeviceFacts(pagedLoop.device());
        const Rescued paged = RunDdrescue(pagedLoop.device(), layout.sectorSize, size, scratch.path());
        ASSERT_EQ(paged.image.size(), size) << pagedFacts << "; now " << DeviceFacts(pagedLoop.device());
        struct Source {
            const char* name;
            std::string path;
            bool badDisk;
            const Rescued* reference = nullptr;  // ddrescue's of this very device; else of the exact disk
        };
        std::vector<Source> sources;
        for (const bool badDisk : {false, true}) {
            sources.push_back({"loop device", loop.device(), badDisk});
            sources.push_back({"served file", mount.File().string(), badDisk});
            sources.push_back({"file served through the page cache", cached.File().string(), badDisk});
            sources.push_back({"loop device without direct I/O over that file", pagedLoop.device(), badDisk, &paged});
        }
        const std::vector<std::uint8_t> disk = test::PatternBytes(0, size);
        for (const Source& source : sources) {
            const std::string facts = DeviceFacts(source.path);
            const std::string referenceFacts = source.reference != nullptr ? pagedFacts : loopFacts;
            SCOPED_TRACE(std::string(source.name) + (source.badDisk ? ", bad-disk mode" : ", single pass") + ": " +
                         facts + "; ddrescue read " + referenceFacts);
            const Rescued& reference = source.reference != nullptr ? *source.reference : exact;
            io::OpenResult opened = io::OpenPath(platform::Utf8ToWide(source.path));
            ASSERT_TRUE(opened.result.ok()) << opened.result.detail;
            ASSERT_EQ(opened.device->Size(), size);
            ImageOptions options;
            options.target = platform::Utf8ToWide(targets.point() + "/image.img");
            options.badDisk = source.badDisk;
            const ImageCheck check = CheckImageJob(opened.device, options);
            ASSERT_EQ(check.block, BlockReason::None) << int(check.target.code) << " " << check.target.detail;
            const test::ImagingOutcome run = test::RunImage(opened.device, options);
            ASSERT_EQ(run.result, Result::Ok()) << run.message;
            const std::vector<std::uint8_t> image = test::ReadFileBytes(options.target);
            ImageMapHeader header;
            SpanMap spans;
            ASSERT_EQ(ReadImageMap(options.target + kMapSuffix, header, spans), MapReadResult::Loaded);
            // Whatever differs, the log shows both maps, where the images differ, and the source as
            // it is after the run.
            const auto both = [&] {
                return "ddrescue's map:" + MapText(reference.map) + "\nthe run's map:" + SpansText(spans.Spans()) +
                       "\nthe source after the run: " + DeviceFacts(source.path);
            };
            EXPECT_TRUE(image == reference.image) << "the image differs from ddrescue's: "
                                                  << Differences(image, reference.image, disk, layout.sectorSize)
                                                  << "\n" << both();
            EXPECT_EQ(run.message, Sha256sum(platform::WideToUtf8(options.target)));

            EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), test::RescueRangesWith(reference.map, '-')) << both();
            if (source.reference == nullptr) EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), layout.AllBad());
            EXPECT_EQ(spans.RangesInState(SpanState::Copied), test::RescueRangesWith(reference.map, '+')) << both();
            std::filesystem::remove(platform::WideToUtf8(options.target));
            std::filesystem::remove(platform::WideToUtf8(options.target + kMapSuffix));
        }
    }
}

// Sources that have no uncached twin of their own: a dynamic VHD (qemu-img), whose layer file is
// read past the cache read by read, and a raw image that ends inside a sector, read so but for
// that sector. Served through the page cache, each images in both modes as it does served with
// exact failures (direct I/O), where only reads touching a bad sector fail: the same image, the
// same map.
TEST(BadSectorDisks, SourcesWithoutAnUncachedTwinImageAsWithExactFailures) {
    if (!test::RunQuietly({"qemu-img", "--version"})) VELMORA_SKIP_OR_FAIL("qemu-img (package qemu-utils) missing");
    const test::loop::Mount targets("tmpfs", {"-t", "tmpfs", "-o", "size=64m"});
    if (!targets.ok()) VELMORA_SKIP_OR_FAIL("a tmpfs could not be mounted");
    const test::ScratchDir work;
    const test::ScopedWorkFolder workFolder(test::ToWide(work.path()));
    const test::ScopedReadPolicy policy(static_cast<std::uint32_t>(kMiB));
    const test::ScratchDir scratch;
    scratch.WriteFile("raw.img", test::PatternBytes(0, 4 * kMiB));
    ASSERT_TRUE(test::RunQuietly({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic",
                                  (scratch.path() / "raw.img").string(), (scratch.path() / "disk.vhd").string()}));
    scratch.WriteFile("odd.img", test::PatternBytes(0, 4 * kMiB + 100));
    // In the VHD's block data (its first block's from 2,560, the second's from 2 MiB + 3,072): a
    // bad sector inside a page, and one in every page of 64 KiB. In the odd file also the sector
    // before its last, partial one.
    const std::vector<ByteRange> inData = {{kMiB + 3 * 512, 512}};
    const test::BadPattern everyPage{5 * kMiB / 2 + 5 * 512, 16 * 4096, 4096, 512};
    struct Source {
        const char* name;
        std::string file;
        std::vector<ByteRange> bad;
        std::uint64_t unreadable;  // bytes
    };
    const Source sources[] = {
        {"dynamic VHD", "disk.vhd", inData, 17 * 512},
        {"raw image ending inside a sector", "odd.img", {inData[0], {4 * kMiB - 512, 512}}, 18 * 512},
    };
    for (const Source& source : sources) {
        const std::filesystem::path file = scratch.path() / source.file;
        const test::BadFileMount exact(file, source.bad, "disk.img", {}, {}, {everyPage});
        if (!exact.ok()) VELMORA_SKIP_OR_FAIL(exact.error());
        const test::BadFileMount cached(file, source.bad, "disk.img", {}, {}, {everyPage}, true);
        if (!cached.ok()) VELMORA_SKIP_OR_FAIL(cached.error());
        for (const bool badDisk : {false, true}) {
            SCOPED_TRACE(std::string(source.name) + (badDisk ? ", bad-disk mode" : ", single pass"));
            std::vector<std::uint8_t> images[2];
            std::vector<MapSpan> maps[2];
            for (int served = 0; served < 2; ++served) {
                const test::BadFileMount& mount = served == 0 ? exact : cached;
                io::OpenResult opened = io::OpenPath(platform::Utf8ToWide(mount.File().string()));
                ASSERT_TRUE(opened.result.ok()) << opened.result.detail;
                ImageOptions options;
                options.target = platform::Utf8ToWide(targets.point() + "/image.img");
                options.badDisk = badDisk;
                ASSERT_EQ(test::RunImage(opened.device, options).result, Result::Ok());
                images[served] = test::ReadFileBytes(options.target);
                ImageMapHeader header;
                SpanMap spans;
                ASSERT_EQ(ReadImageMap(options.target + kMapSuffix, header, spans), MapReadResult::Loaded);
                maps[served] = spans.Spans();
                if (served == 0) EXPECT_EQ(spans.UnreadableBytes(), source.unreadable);
                std::filesystem::remove(platform::WideToUtf8(options.target));
                std::filesystem::remove(platform::WideToUtf8(options.target + kMapSuffix));
            }
            EXPECT_TRUE(images[1] == images[0]) << "the image differs from the one made with exact failures";
            EXPECT_EQ(maps[1], maps[0]);
        }
    }
}

}  // namespace
}  // namespace velmora::engine::image
