// Imaging runs over made-up sources (FaultDevice): what lands in the image and the map, the
// digest, stopping and continuing, a device that goes away, and compaction during a run.
#include "engine/image/create_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image_test_support.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::image {
namespace create_image_test {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint32_t kDeviceGone = 1167;  // ERROR_DEVICE_NOT_CONNECTED

std::vector<ByteRange> SectorRanges(const std::vector<std::uint64_t>& sectors, std::uint64_t sectorSize) {
    std::vector<ByteRange> ranges;
    for (const std::uint64_t sector : sectors) {
        const ByteRange range{sector * sectorSize, sectorSize};
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == range.offset) {
            ranges.back().length += sectorSize;
        } else {
            ranges.push_back(range);
        }
    }
    return ranges;
}

// The complement of `bad` in [0, extent).
std::vector<ByteRange> GoodRanges(const std::vector<ByteRange>& bad, std::uint64_t extent) {
    std::vector<ByteRange> good;
    std::uint64_t at = 0;
    for (const ByteRange& range : bad) {
        if (range.offset > at) good.push_back({at, range.offset - at});
        at = range.offset + range.length;
    }
    if (at < extent) good.push_back({at, extent - at});
    return good;
}

class ImagingRuns : public ::testing::Test {
protected:
    ImagingRuns() : work_(test::ToWide(workDir_.path())), policy_(kMiB) {}

    std::wstring Target(const char* name = "disk.img") const { return scratch_.Wide(platform::Utf8ToWide(name)); }
    ImageOptions Options(bool badDisk, const char* name = "disk.img") const {
        ImageOptions options;
        options.target = Target(name);
        options.badDisk = badDisk;
        return options;
    }
    ImageOptions Continue(bool badDisk, const char* name = "disk.img") const {
        ImageOptions options = Options(badDisk, name);
        options.resume = true;
        return options;
    }
    bool ReadMap(ImageMapHeader& header, SpanMap& spans, const char* name = "disk.img") const {
        return ReadImageMap(Target(name) + kMapSuffix, header, spans) == MapReadResult::Loaded;
    }
    std::vector<std::uint8_t> Image(const char* name = "disk.img") const { return test::ReadFileBytes(Target(name)); }

    test::ScratchDir scratch_;
    test::ScratchDir workDir_;
    test::ScopedWorkFolder work_;
    test::ScopedReadPolicy policy_;
};

TEST_F(ImagingRuns, WithoutSourceDeviceInternalErrorAtOnce) {
    std::string message = "x";
    EXPECT_EQ(CreateImage(nullptr, Options(false), {}, {}, message), Result::Error(ErrorCode::internal, 0));
    EXPECT_TRUE(message.empty());
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "disk.img"));
}

struct Layout {
    std::string name;
    std::uint32_t sectorSize;
    std::uint64_t size;
    std::vector<std::uint64_t> badSectors;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

TEST_F(ImagingRuns, FaultyLayoutsInBothModes) {
    const std::uint64_t size = 4 * kMiB + 1536;
    const std::uint64_t last = size / 512 - 1;
    const std::vector<Layout> layouts = {
        {"clean", 512, size, {}},
        {"one bad sector", 512, size, {3000}},
        {"a run across a chunk boundary", 512, size, {2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047, 2048, 2049}},
        {"first and last sectors", 512, size, {0, last}},
        {"scattered", 512, size, {5, 700, 2047, 2048, 4100, 6000, 8000}},
        {"4096-byte sectors", 4096, 4 * kMiB + 8192, {3, 300, 1000}},
        {"a range that starts off the chunks", 512, size, {2047, 4100}, 3 * 512, size - 5 * 512},
    };
    for (const Layout& layout : layouts) {
        for (const bool badDisk : {false, true}) {
            SCOPED_TRACE(layout.name + (badDisk ? ", bad-disk mode" : ", single pass"));
            const std::string name = "img-" + std::to_string(&layout - layouts.data()) + (badDisk ? "b" : "s");
            const auto source = test::PatternSource(layout.size, layout.sectorSize);
            for (const std::uint64_t sector : layout.badSectors) source->FailSector(sector, 23);
            ImageOptions options = Options(badDisk, name.c_str());
            options.start = layout.start;
            options.length = layout.length;
            const test::ImagingOutcome run = test::RunImage(source, options);
            ASSERT_EQ(run.result, Result::Ok());

            const std::uint64_t length = layout.length == 0 ? layout.size : layout.length;
            const std::vector<ByteRange> bad = SectorRanges(layout.badSectors, layout.sectorSize);
            const std::vector<std::uint8_t> image = Image(name.c_str());
            EXPECT_TRUE(image == test::Expected(layout.start, length, bad)) << "image differs";
            EXPECT_EQ(run.message, test::DigestHexOf(image));

            ImageMapHeader header;
            SpanMap spans;
            ASSERT_TRUE(ReadMap(header, spans, name.c_str()));
            EXPECT_TRUE(header.complete);
            EXPECT_TRUE(header.digestValid);
            EXPECT_EQ(HexDigest(header.digest), run.message);
            // In range offsets: the bad sectors that lie inside the range.
            std::vector<ByteRange> badInRange;
            for (const ByteRange& range : bad) {
                const std::uint64_t from = std::max(range.offset, layout.start);
                const std::uint64_t to = std::min(range.offset + range.length, layout.start + length);
                if (from < to) badInRange.push_back({from - layout.start, to - from});
            }
            EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), badInRange);
            EXPECT_EQ(spans.RangesInState(SpanState::Copied), GoodRanges(badInRange, length));
        }
    }
}

TEST_F(ImagingRuns, ASectorAnEarlierScanFoundBadIsCopiedWhenItReadsNow) {
    // The device remembers every range it ever found bad; a weak sector that failed a scan before
    // the run and reads now holds data like any other, zeros included.
    const std::uint64_t size = 2 * kMiB;
    for (const bool weakHoldsZeros : {false, true}) {
        for (const bool badDisk : {false, true}) {
            SCOPED_TRACE(std::string(badDisk ? "bad-disk mode" : "single pass") +
                         (weakHoldsZeros ? ", weak sector of zeros" : ""));
            const char* name = badDisk ? "b.img" : "s.img";
            auto content = std::make_shared<std::vector<std::uint8_t>>(test::PatternBytes(0, size));
            if (weakHoldsZeros) std::fill_n(content->begin() + 100 * 512, 512, std::uint8_t{0});
            const auto source = std::make_shared<test::FaultDevice>(content, 512, test::TestSourceInfo("test:weak"));
            // Sector 100 fails every read of the scan (piece, 64 KiB part, both salvage attempts).
            source->FailSector(100, 23, 4);
            source->FailSector(300, 23);
            std::vector<std::uint8_t> scan(size);
            ASSERT_EQ(source->Read(0, scan.data(), size).zeroFilledSectors, 2u);
            ASSERT_EQ(source->BadRanges(), SectorRanges({100, 300}, 512));

            ASSERT_EQ(test::RunImage(source, Options(badDisk, name)).result, Result::Ok());
            std::vector<std::uint8_t> expected = *content;
            std::fill_n(expected.begin() + 300 * 512, 512, std::uint8_t{0});
            EXPECT_TRUE(Image(name) == expected) << "image differs";
            ImageMapHeader header;
            SpanMap spans;
            ASSERT_TRUE(ReadMap(header, spans, name));
            EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), SectorRanges({300}, 512));
            std::filesystem::remove(scratch_.path() / name);
            std::filesystem::remove(scratch_.path() / (std::string(name) + ".vxmap"));
        }
    }
}

TEST_F(ImagingRuns, BadDiskModeReadsACleanDiskOnceInAlignedChunks) {
    // Also a disk read unbuffered (aligned offsets, lengths and memory), in chunks larger than the
    // device's bounce buffers: each chunk is still one raw read.
    struct Case {
        const char* name;
        std::uint32_t chunk;
        std::uint32_t ioAlignment;
        std::uint32_t memoryAlignment;
    };
    for (const Case c : {Case{"image file", static_cast<std::uint32_t>(kMiB), 1, 1},
                         Case{"unbuffered disk", static_cast<std::uint32_t>(4 * kMiB), 512, 4096}}) {
        SCOPED_TRACE(c.name);
        const test::ScopedReadPolicy policy(c.chunk);
        const std::uint64_t size = 3 * c.chunk + 4096;
        const auto source = std::make_shared<test::FaultDevice>(
            test::FaultDeviceGeometry{size, 512, 512, c.ioAlignment, c.memoryAlignment}, test::TestSourceInfo(c.name));
        ASSERT_EQ(test::RunImage(source, Options(true, c.name)).result, Result::Ok());
        std::uint64_t total = 0;
        for (const test::FaultDevice::Call& call : source->Calls()) {
            EXPECT_EQ(call.status, 0u);
            EXPECT_EQ(call.offset % c.chunk, 0u);
            EXPECT_LE(call.length, c.chunk);
            total += call.length;
        }
        // The image's digest is hashed from the written buffers; the samples of a new job read nothing.
        EXPECT_EQ(total, size);
        EXPECT_EQ(source->Calls().size(), 4u);
        EXPECT_EQ(source->AlignmentViolations(), 0u);
    }
}

TEST_F(ImagingRuns, HashesWithoutReadingBackWhenWrittenInOrder) {
    const auto source = test::PatternSource(2 * kMiB);
    const test::ImagingOutcome run = test::RunImage(source, Options(false));
    ASSERT_EQ(run.result, Result::Ok());
    for (const ImageStatus& report : run.reports) EXPECT_NE(report.phase, Phase::kReadingBack);
    EXPECT_EQ(run.message, test::DigestHexOf(test::PatternBytes(0, 2 * kMiB)));
    EXPECT_EQ(run.reports.back().hashedBytes, 2 * kMiB);
    EXPECT_EQ(run.reports.back().doneBytes, 2 * kMiB);
    VELMORA_EXPECT_SHA256SUM("pattern-2MiB", run.message);
}

TEST_F(ImagingRuns, WithoutSha256NoDigestAndAskedLaterItIsReadBack) {
    const auto source = test::PatternSource(2 * kMiB);
    ImageOptions options = Options(false);
    options.sha256 = false;
    const test::ImagingOutcome plain = test::RunImage(source, options);
    ASSERT_EQ(plain.result, Result::Ok());
    EXPECT_TRUE(plain.message.empty());
    ImageMapHeader header;
    SpanMap spans;
    ASSERT_TRUE(ReadMap(header, spans));
    EXPECT_TRUE(header.complete);
    EXPECT_FALSE(header.digestValid);

    // Complete without a digest, SHA-256 asked: the whole image is read back, not the source.
    source->ClearCalls();
    const test::ImagingOutcome hashed = test::RunImage(source, Continue(false));
    ASSERT_EQ(hashed.result, Result::Ok());
    EXPECT_EQ(hashed.message, test::DigestHexOf(test::PatternBytes(0, 2 * kMiB)));
    EXPECT_TRUE(source->Calls().empty());
    ASSERT_TRUE(ReadMap(header, spans));
    EXPECT_TRUE(header.digestValid);

    // Complete with a digest: the stored digest comes back, nothing is read.
    source->ClearCalls();
    const test::ImagingOutcome again = test::RunImage(source, Continue(false));
    ASSERT_EQ(again.result, Result::Ok());
    EXPECT_EQ(again.message, hashed.message);
    EXPECT_TRUE(source->Calls().empty());
    VELMORA_EXPECT_SHA256SUM("pattern-2MiB", hashed.message);
}

TEST_F(ImagingRuns, CancelThenContinueGivesTheSameImageAndDigest) {
    for (const bool badDisk : {false, true}) {
        SCOPED_TRACE(badDisk ? "bad-disk mode" : "single pass");
        const char* name = badDisk ? "b.img" : "s.img";
        const std::uint64_t size = 6 * kMiB;
        const auto source = test::PatternSource(size);
        source->FailSector(4500, 23);
        const test::ImagingOutcome stopped = test::RunImageStoppedAt(source, Options(badDisk, name), 5 * kMiB);
        ASSERT_EQ(stopped.result, Result::Cancelled());
        ImageMapHeader header;
        SpanMap before;
        ASSERT_TRUE(ReadMap(header, before, name));
        EXPECT_FALSE(header.complete);
        EXPECT_GE(before.BytesIn(SpanState::Copied), 2 * kMiB);
        EXPECT_LT(before.FinishedBytes(), size);

        source->ClearCalls();
        const test::ImagingOutcome continued = test::RunImage(source, Continue(badDisk, name));
        ASSERT_EQ(continued.result, Result::Ok());
        const std::vector<std::uint8_t> expected = test::Expected(0, size, {{4500 * 512, 512}});
        EXPECT_TRUE(Image(name) == expected);
        EXPECT_EQ(continued.message, test::DigestHexOf(expected));
        test::ExpectOnlyOpenSpansRead(source->Calls(), before);
        VELMORA_EXPECT_SHA256SUM("pattern-6MiB-bad-4500", continued.message);
    }
}

TEST_F(ImagingRuns, ADevicePulledInPass1EndsTheRunWithTheMapSaved) {
    for (const bool badDisk : {false, true}) {
        SCOPED_TRACE(badDisk ? "bad-disk mode" : "single pass");
        const char* name = badDisk ? "b.img" : "s.img";
        const auto source = test::PatternSource(5 * kMiB);
        source->LoseDeviceAfter(2, kDeviceGone);
        const test::ImagingOutcome run = test::RunImage(source, Options(badDisk, name));
        EXPECT_EQ(run.result, Result::Error(ErrorCode::device_removed, kDeviceGone));
        ImageMapHeader header;
        SpanMap spans;
        ASSERT_TRUE(ReadMap(header, spans, name));
        EXPECT_FALSE(header.complete);
        EXPECT_EQ(spans.BytesIn(SpanState::Unreadable), 0u);
        EXPECT_EQ(spans.BytesIn(SpanState::Copied), 2 * kMiB);
        const std::vector<std::uint8_t> image = Image(name);
        ASSERT_GE(image.size(), 2 * kMiB);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 2 * kMiB, test::PatternBytes(0, 2 * kMiB).begin()));
    }
}

TEST_F(ImagingRuns, ADevicePulledInPass2EndsTheRunWithNothingPastTheLossFinished) {
    // How many raw reads pass 2 makes for one bad sector, from a run without loss.
    std::uint64_t pass2Reads = 0;
    {
        const auto source = test::PatternSource(4 * kMiB);
        source->FailSector(3000, 23);
        std::uint64_t before = 0;
        bool seen = false;
        const test::ImagingOutcome run = test::RunImage(source, Options(true, "count.img"), {},
                                                        [&](const ImageStatus& status) {
                                                            if (status.pass == 2 && !seen) {
                                                                seen = true;
                                                                before = source->Calls().size();
                                                            }
                                                        });
        ASSERT_EQ(run.result, Result::Ok());
        pass2Reads = source->Calls().size() - before;
    }
    ASSERT_GT(pass2Reads, 2u);
    // At the first read of pass 2 (trimming) and at its last (the retrying read of the salvage).
    for (const std::uint64_t after : {std::uint64_t{0}, pass2Reads - 1}) {
        SCOPED_TRACE(after);
        const std::string name = "lost" + std::to_string(after) + ".img";
        const auto source = test::PatternSource(4 * kMiB);
        source->FailSector(3000, 23);
        bool armed = false;
        const test::ImagingOutcome run =
            test::RunImage(source, Options(true, name.c_str()), {}, [&](const ImageStatus& status) {
                if (status.pass == 2 && !armed) {
                    armed = true;
                    source->LoseDeviceAfter(after, kDeviceGone);
                }
            });
        EXPECT_EQ(run.result, Result::Error(ErrorCode::device_removed, kDeviceGone));
        ImageMapHeader header;
        SpanMap spans;
        ASSERT_TRUE(ReadMap(header, spans, name.c_str()));
        EXPECT_EQ(header.pass, 2u);
        EXPECT_FALSE(IsFinished(spans.StateAt(3000 * 512)));
        EXPECT_EQ(spans.BytesIn(SpanState::Unreadable), 0u);
    }
}

TEST_F(ImagingRuns, StopStatusesEndPass1AtOnce) {
    struct Case {
        std::uint32_t status;
        Result expected;
    };
    const std::vector<Case> cases = {{5, Result::Error(ErrorCode::read_error, 5)},
                                     {6, Result::Error(ErrorCode::read_error, 6)},
                                     {995, Result::Error(ErrorCode::read_error, 995)},
                                     {kDeviceGone, Result::Error(ErrorCode::device_removed, kDeviceGone)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string name = "stop" + std::to_string(c.status) + ".img";
        const auto source = test::PatternSource(8 * kMiB);
        source->LoseDeviceAfter(1, c.status);
        EXPECT_EQ(test::RunImage(source, Options(true, name.c_str())).result, c.expected);
        std::uint64_t failed = 0;
        for (const test::FaultDevice::Call& call : source->Calls()) failed += call.status != 0 ? 1 : 0;
        // Skipping ahead and trying again would ask a device that is gone for every piece.
        EXPECT_LE(failed, 2u);
        ImageMapHeader header;
        SpanMap spans;
        ASSERT_TRUE(ReadMap(header, spans, name.c_str()));
        EXPECT_EQ(spans.BytesIn(SpanState::Copied), kMiB);
        EXPECT_EQ(spans.BytesIn(SpanState::Unreadable), 0u);
    }
}

TEST_F(ImagingRuns, PassTwoReadsWhatCompactionReopensWhileItRuns) {
    // Bounds this small make compaction run during every step of pass 2 and turn copied spans
    // between skipped ones back into Skipped behind the step's list: the run still ends with
    // every byte read.
    const test::ScopedCompactionBounds bounds({6, 4, 64, 16});
    const std::uint64_t size = 8 * kMiB;
    const auto source = test::PatternSource(size);
    const std::vector<std::uint64_t> bad = {1648, 2772, 4123, 4294, 9275, 15640};
    for (const std::uint64_t sector : bad) source->FailSector(sector, 23);
    const test::ImagingOutcome run = test::RunImage(source, Options(true));
    ASSERT_EQ(run.result, Result::Ok());
    const std::vector<std::uint8_t> image = Image();
    EXPECT_TRUE(image == test::Expected(0, size, SectorRanges(bad, 512)));
    EXPECT_EQ(run.message, test::DigestHexOf(image));
    ImageMapHeader header;
    SpanMap spans;
    ASSERT_TRUE(ReadMap(header, spans));
    EXPECT_TRUE(spans.AllFinished());
    for (const std::uint64_t sector : bad) EXPECT_EQ(spans.StateAt(sector * 512), SpanState::Unreadable) << sector;
}

// Compaction joins copied spans into unreadable ones beside them: the map then calls those bytes
// unreadable, but the figures a user reads (the reports, the check before continuing) count them
// as copied, in one run and across a stop and a continue.
TEST_F(ImagingRuns, CompactionNeverChangesTheCountsOfCopiedAndUnreadableBytes) {
    const test::ScopedCompactionBounds bounds({6, 4, 64, 16});
    const std::uint64_t size = 8 * kMiB;
    const std::vector<std::uint64_t> bad = {1648, 2772, 4123, 4294, 9275, 15640};
    const std::uint64_t badBytes = bad.size() * 512;
    struct Case {
        const char* name;
        bool badDisk;
        bool stopHalfWay;
    };
    for (const Case c : {Case{"single.img", false, false}, Case{"bad-disk.img", true, false},
                         Case{"stopped.img", false, true}}) {
        SCOPED_TRACE(c.name);
        const auto source = test::PatternSource(size);
        for (const std::uint64_t sector : bad) source->FailSector(sector, 23);
        if (c.stopHalfWay) {
            const test::ImagingOutcome stopped =
                test::RunImageStoppedAt(source, Options(c.badDisk, c.name), 7 * kMiB);
            ASSERT_EQ(stopped.result, Result::Cancelled());
            ASSERT_FALSE(stopped.reports.empty());
            const ImageStatus& last = stopped.reports.back();
            // Every bad sector lies below the stop, and every finished byte is copied or one of them.
            ImageOptions check = Continue(c.badDisk, c.name);
            const ImageCheck paused = CheckImageJob(source, check);
            EXPECT_EQ(paused.doneBytes, last.doneBytes);
            EXPECT_EQ(paused.badBytes, last.badBytes);
            SpanMap spans;
            ImageMapHeader header;
            ASSERT_TRUE(ReadMap(header, spans, c.name));
            std::uint64_t badBelow = 0;
            for (const std::uint64_t sector : bad) {
                if (spans.StateAt(sector * 512) == SpanState::Unreadable) badBelow += 512;
            }
            EXPECT_EQ(last.badBytes, badBelow);
        }
        const test::ImagingOutcome run = test::RunImage(source, c.stopHalfWay ? Continue(c.badDisk, c.name)
                                                                              : Options(c.badDisk, c.name));
        ASSERT_EQ(run.result, Result::Ok());
        EXPECT_TRUE(Image(c.name) == test::Expected(0, size, SectorRanges(bad, 512)));
        SpanMap spans;
        ImageMapHeader header;
        ASSERT_TRUE(ReadMap(header, spans, c.name));
        // Compaction did join copied bytes into unreadable spans.
        EXPECT_GT(spans.BytesIn(SpanState::Unreadable), badBytes);
        ASSERT_FALSE(run.reports.empty());
        EXPECT_EQ(run.reports.back().badBytes, badBytes);
        EXPECT_EQ(run.reports.back().doneBytes, size);
        const ImageCheck finished = CheckImageJob(source, Options(c.badDisk, c.name));
        EXPECT_TRUE(finished.mapComplete);
        EXPECT_EQ(finished.doneBytes, size);
        EXPECT_EQ(finished.badBytes, badBytes);
    }
}

// A read that returns some sectors and fails others is one change to the map: compaction between
// "copied" and "these sectors unreadable" could join a sector just called copied into the bad
// sectors before it, and the later "unreadable" found nothing left to change. The salvage of a
// cluster of bad sectors, one sector after another, is exactly that order.
TEST_F(ImagingRuns, ClustersOfBadSectorsAreCountedBadWhateverCompactionJoins) {
    const test::ScopedCompactionBounds bounds({6, 4, 64, 16});
    const std::uint64_t size = 8 * kMiB;
    std::vector<std::uint64_t> bad;
    for (const std::uint64_t first : {1000u, 4100u, 9000u, 12001u}) {
        for (std::uint64_t sector = first; sector < first + 5; ++sector) bad.push_back(sector);
    }
    const std::uint64_t badBytes = bad.size() * 512;
    for (const bool badDisk : {true, false}) {
        SCOPED_TRACE(badDisk ? "bad-disk mode" : "single pass");
        const char* name = badDisk ? "bad-disk.img" : "single.img";
        const auto source = test::PatternSource(size);
        for (const std::uint64_t sector : bad) source->FailSector(sector, 23);
        const test::ImagingOutcome run = test::RunImage(source, Options(badDisk, name));
        ASSERT_EQ(run.result, Result::Ok());
        EXPECT_TRUE(Image(name) == test::Expected(0, size, SectorRanges(bad, 512)));
        ASSERT_FALSE(run.reports.empty());
        EXPECT_EQ(run.reports.back().badBytes, badBytes);
        SpanMap spans;
        ImageMapHeader header;
        ASSERT_TRUE(ReadMap(header, spans, name));
        EXPECT_EQ(spans.UnreadableBytes(), badBytes);
        EXPECT_EQ(spans.CopiedBytes(), size - badBytes);
        for (const std::uint64_t sector : bad) EXPECT_EQ(spans.StateAt(sector * 512), SpanState::Unreadable) << sector;
        const ImageCheck finished = CheckImageJob(source, Options(badDisk, name));
        EXPECT_EQ(finished.badBytes, badBytes);
    }
}

// Bad-disk mode reads an unreadable sector alone 1 + retries times: the retry step's failed read
// of it is its first attempt, the salvage adds the retries the read policy asks for and no more
// (it used to read each such sector 3 + retries times). Where trimming stopped on a bad sector
// that sector is read alone once more; a readable sector in a damaged area is read alone once.
// Also when the damaged area splits the map into more spans than it may hold: compaction then
// joins what the retry step finished, and never hands sectors it read back to be read again (the
// sectors it had read beside ones still open were read a second time).
TEST_F(ImagingRuns, BadDiskModeReadsABadSectorAloneOnceAndThenOnlyItsRetries) {
    const std::uint64_t size = 4 * kMiB;
    std::vector<std::uint64_t> bad;
    for (std::uint64_t sector = (kMiB + 65536) / 512; sector < (kMiB + 2 * 65536) / 512; sector += 2) {
        bad.push_back(sector);
    }
    for (std::uint64_t sector = (3 * kMiB + 8192) / 512; sector < (3 * kMiB + 8192) / 512 + 40; ++sector) {
        bad.push_back(sector);
    }
    struct Case {
        const char* name;
        CompactionBounds bounds;
        std::uint32_t retries;
    };
    // The bounds the every-other-sector area outgrows: its 128 sectors make 128 spans.
    const CompactionBounds small{32, 24, 64, 16};
    const std::vector<Case> cases = {{"retries 0", CompactionBounds{}, 0}, {"retries 1", CompactionBounds{}, 1},
                                     {"retries 2", CompactionBounds{}, 2}, {"retries 0, small map", small, 0},
                                     {"retries 2, small map", small, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t retries = c.retries;
        const test::ScopedCompactionBounds bounds(c.bounds);
        const test::ScopedReadPolicy policy(static_cast<std::uint32_t>(kMiB), retries);
        const std::string name = "retries-" + std::to_string(&c - cases.data()) + ".img";
        const auto source = test::PatternSource(size);
        for (const std::uint64_t sector : bad) source->FailSector(sector, 23);
        const test::ImagingOutcome run = test::RunImage(source, Options(true, name.c_str()));
        ASSERT_EQ(run.result, Result::Ok());
        EXPECT_TRUE(Image(name.c_str()) == test::Expected(0, size, SectorRanges(bad, 512)));

        std::map<std::uint64_t, std::uint32_t> alone;  // sector: raw reads of it alone
        for (const test::FaultDevice::Call& call : source->Calls()) {
            if (call.length == 512) ++alone[call.offset / 512];
        }
        std::uint32_t trimmedEnds = 0;
        for (const std::uint64_t sector : bad) {
            EXPECT_GE(alone[sector], 1 + retries) << sector;
            EXPECT_LE(alone[sector], 2 + retries) << sector;
            if (alone[sector] == 2 + retries) ++trimmedEnds;
            alone.erase(sector);
        }
        EXPECT_LE(trimmedEnds, 2u);
        for (const auto& [sector, reads] : alone) EXPECT_EQ(reads, 1u) << "readable sector " << sector;
    }
}

// Between two runs of bad sectors, the readable sectors of a piece that failed are read a few at
// a time after the first two read alone: one read per sector was as many reads for them as for
// the bad ones beside them. A surface where every other sector is bad costs no read more than
// one per readable sector, where every wider read would fail.
TEST_F(ImagingRuns, ReadableSectorsBesideRunsOfBadOnesTakeFewReads) {
    const std::uint64_t size = 4 * kMiB;
    struct Case {
        const char* name;
        std::uint64_t period;  // sectors
        std::uint64_t run;     // bad sectors at the start of each period
        std::uint64_t otherReadsPerPeriod;  // at most, readable sectors' and failed pieces' alike
    };
    for (const Case c : {Case{"runs of 100 bad sectors every 256", 256, 100, 10},
                         Case{"every other sector bad", 2, 1, 1}}) {
        SCOPED_TRACE(c.name);
        const test::ScopedReadPolicy policy(static_cast<std::uint32_t>(kMiB), 0);
        const std::string name = std::string("runs-") + std::to_string(c.period) + ".img";
        const auto source = test::PatternSource(size);
        std::vector<std::uint64_t> bad;
        // The damaged area lies within [1 MiB, 3 MiB), between clean chunks.
        for (std::uint64_t first = kMiB / 512; first < 3 * kMiB / 512; first += c.period) {
            for (std::uint64_t sector = first; sector < first + c.run; ++sector) bad.push_back(sector);
        }
        for (const std::uint64_t sector : bad) source->FailSector(sector, 23);
        ASSERT_EQ(test::RunImage(source, Options(true, name.c_str())).result, Result::Ok());
        EXPECT_TRUE(Image(name.c_str()) == test::Expected(0, size, SectorRanges(bad, 512)));

        // Reads inside the damaged area other than the bad sectors' own and whole 64 KiB pieces.
        const std::set<std::uint64_t> badSet(bad.begin(), bad.end());
        std::uint64_t other = 0;
        for (const test::FaultDevice::Call& call : source->Calls()) {
            if (call.offset < kMiB || call.offset >= 3 * kMiB || call.length >= 65536) continue;
            if (call.length == 512 && badSet.count(call.offset / 512) != 0) continue;
            ++other;
        }
        // A few more for the ends of the area, where trimming and the retry step cut pieces short.
        EXPECT_LE(other, 2 * kMiB / 512 / c.period * c.otherReadsPerPeriod + 4);
    }
}

TEST_F(ImagingRuns, AReopenedSpanWhoseSectorNowFailsKeepsItsBytes) {
    // Bounds this small make pass 1's map compact: a copied chunk between skipped ones is
    // reopened and read again in pass 2, where one of its sectors now fails.
    const test::ScopedCompactionBounds bounds({4, 3, 64, 16});
    const std::uint64_t size = 8 * kMiB;
    const auto source = test::PatternSource(size);
    source->FailSector(1 * kMiB / 512 + 10, 23);
    source->FailSector(4 * kMiB / 512 + 10, 23);
    const std::uint64_t laterBad = 3 * kMiB / 512 + 100;
    bool armed = false;
    std::uint64_t pass2From = 0;
    const test::ImagingOutcome run = test::RunImage(source, Options(true), {}, [&](const ImageStatus& status) {
        if (status.pass == 2 && !armed) {
            armed = true;
            pass2From = source->Calls().size();
            source->FailSector(laterBad, 23);
        }
    });
    ASSERT_EQ(run.result, Result::Ok());
    // The chunk was really read again.
    bool reread = false;
    const std::vector<test::FaultDevice::Call> calls = source->Calls();
    for (std::size_t i = pass2From; i < calls.size(); ++i) {
        reread = reread || (calls[i].offset >= 3 * kMiB && calls[i].offset < 4 * kMiB);
    }
    ASSERT_TRUE(reread) << "compaction did not reopen the chunk";
    const std::vector<std::uint8_t> image = Image();
    EXPECT_TRUE(image == test::Expected(0, size, {{1 * kMiB + 10 * 512, 512}, {4 * kMiB + 10 * 512, 512}}));
    EXPECT_EQ(run.message, test::DigestHexOf(image));
    ImageMapHeader header;
    SpanMap spans;
    ASSERT_TRUE(ReadMap(header, spans));
    EXPECT_EQ(spans.StateAt(laterBad * 512), SpanState::Unreadable);
    VELMORA_EXPECT_SHA256SUM("pattern-8MiB-bad-2058-8202", run.message);
}

}  // namespace
}  // namespace velmora::engine::image


namespace velmora::engine::image {
namespace create_image_test {

// Forwards to a made-up disk and stops the run at the first retry of a bad sector (the last reads
// of bad-disk mode), noting how many raw reads the disk had served by then. That is the first read
// of a sector that has failed a read of its own twice: the first bad sector of an area fails one
// in trimming and one in the retry step before its retry.
class StopAtSalvage final : public io::BlockDevice {
public:
    StopAtSalvage(std::shared_ptr<test::FaultDevice> inner, core::CancelToken& cancel)
        : inner_(std::move(inner)), cancel_(cancel) {}
    [[nodiscard]] std::uint64_t Size() const override { return inner_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    [[nodiscard]] const io::SourceInfo& Info() const override { return inner_->Info(); }
    [[nodiscard]] io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return inner_->Read(offset, buffer, length);
    }
    [[nodiscard]] io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        const bool sector = length == inner_->SectorSize();
        if (sector && !cancel_.IsCancelled() && failedAlone_.count(offset) >= 2) {
            readsBeforeStop = inner_->Calls().size();
            cancel_.Cancel();
        }
        const io::ReadResult read = inner_->ReadTolerant(offset, buffer, length);
        if (sector && read.zeroFilledSectors != 0) failedAlone_.insert(offset);
        return read;
    }
    [[nodiscard]] io::ReadResult ReadNotingFailures(std::uint64_t offset, void* buffer, std::uint64_t length,
                                                    std::vector<ByteRange>& failed) override {
        return inner_->ReadNotingFailures(offset, buffer, length, failed);
    }
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    std::size_t readsBeforeStop = 0;

private:
    std::shared_ptr<test::FaultDevice> inner_;
    core::CancelToken& cancel_;
    std::multiset<std::uint64_t> failedAlone_;
};

TEST_F(ImagingRuns, AStopDuringTheSalvageOfBadSectorsTakesEffectAfterOneRead) {
    const std::uint64_t size = kMiB;
    ASSERT_EQ(io::GetReadPolicy().retries, 1u);
    for (const std::uint32_t physical : {512u, 4096u}) {
        SCOPED_TRACE(physical);
        const char* name = physical == 512 ? "salvage-512.img" : "salvage-4096.img";
        const auto disk = std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{size, 512, physical, 1, 1},
                                                              test::TestSourceInfo(name));
        // 32 sectors that never read, in one retry piece: the salvage gets them as one open area.
        std::vector<std::uint64_t> bad;
        for (std::uint64_t sector = 64; sector < 96; ++sector) {
            disk->FailSector(sector, 23);
            bad.push_back(sector);
        }
        core::CancelToken cancel;
        const auto source = std::make_shared<StopAtSalvage>(disk, cancel);
        const test::ImagingOutcome stopped = test::RunImage(source, Options(true, name), cancel);
        ASSERT_EQ(stopped.result, Result::Cancelled());
        // After the stop, only the read already asked for: the one retry of the first sector.
        EXPECT_LE(disk->Calls().size() - source->readsBeforeStop, 1u);

        // That sector had all its attempts and is unreadable in the saved map; the rest of the
        // area is still open.
        ImageMapHeader header;
        SpanMap spans;
        ASSERT_TRUE(ReadMap(header, spans, name));
        EXPECT_FALSE(header.complete);
        EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), (std::vector<ByteRange>{{64 * 512, 512}}));
        EXPECT_EQ(spans.BytesIn(SpanState::Skipped), 31 * 512u);
        EXPECT_EQ(spans.BytesIn(SpanState::Pending), 0u);

        const test::ImagingOutcome continued = test::RunImage(disk, Continue(true, name));
        ASSERT_EQ(continued.result, Result::Ok());
        EXPECT_TRUE(Image(name) == test::Expected(0, size, SectorRanges(bad, 512)));
        ASSERT_TRUE(ReadMap(header, spans, name));
        EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), SectorRanges(bad, 512));
    }
}

TEST_F(ImagingRuns, AStopInsideTheReadOfADamagedChunkTakesEffectAfterOneSector) {
    // Single pass reads 1 MiB chunks ahead of the copy; the second holds 128 sectors that never read,
    // which the device salvages one by one with retries inside that one read.
    const std::uint64_t size = 4 * kMiB;
    const auto disk = std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{size, 512, 512, 1, 1},
                                                          test::TestSourceInfo("chunk-stop.img"));
    std::vector<std::uint64_t> bad;
    for (std::uint64_t sector = 2048 + 128; sector < 2048 + 256; ++sector) {
        disk->FailSector(sector, 23);
        bad.push_back(sector);
    }
    const test::HoldGuard holdEnd(disk->Hold());
    core::CancelToken cancel;
    std::atomic<bool> ended{false};
    std::uint64_t readsAtStop = 0;
    // Stops once the salvage is under way: the chunk before it and the chunk's failed reads took
    // five raw reads, its sectors with their retries need 384 more. The twelfth waits until the
    // stop has been asked for.
    disk->HoldAfterReads(11);
    std::thread stopper([&] {
        while (!ended.load() && !disk->Held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        readsAtStop = disk->ReadsBegun();
        cancel.Cancel();
        disk->ReleaseHeld();
    });
    const test::ImagingOutcome stopped = test::RunImage(disk, Options(false, "chunk-stop.img"), cancel);
    ended = true;
    stopper.join();
    ASSERT_EQ(stopped.result, Result::Cancelled());
    // At most the raw read that had begun when the stop came.
    EXPECT_LE(disk->ReadsBegun() - readsAtStop, 1u);

    // The chunk cut short counts as neither read nor bad.
    ImageMapHeader header;
    SpanMap spans;
    ASSERT_TRUE(ReadMap(header, spans, "chunk-stop.img"));
    EXPECT_FALSE(header.complete);
    EXPECT_EQ(spans.BytesIn(SpanState::Unreadable), 0u);
    EXPECT_LE(spans.BytesIn(SpanState::Copied), kMiB);

    const test::ImagingOutcome continued = test::RunImage(disk, Continue(false, "chunk-stop.img"));
    ASSERT_EQ(continued.result, Result::Ok());
    EXPECT_TRUE(Image("chunk-stop.img") == test::Expected(0, size, SectorRanges(bad, 512)));
    ASSERT_TRUE(ReadMap(header, spans, "chunk-stop.img"));
    EXPECT_EQ(spans.RangesInState(SpanState::Unreadable), SectorRanges(bad, 512));
}

}  // namespace create_image_test
}  // namespace velmora::engine::image
