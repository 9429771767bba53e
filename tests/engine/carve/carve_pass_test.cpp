// A whole pass over devices in memory: the same entries whatever the threads and read sizes,
// cancel and resume, progress reports, damaged and lost devices, and threads that cannot start.
#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/carve_pipeline.h"
#include "engine/carve/cluster_geometry.h"
#include "scripted_formats.h"
#include "support/fixtures.h"
#include "support/raw_image.h"

namespace velmora::test::carve {
namespace carve_pass_test {

using engine::carve::CarveRequest;
using engine::carve::CarveStatus;
using engine::carve::detail::CarveTuning;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Script Completes(std::uint32_t length) {
    Script s;
    s.length = length;
    return s;
}

// Many small scripted and sequence files (and a few nested ones) over 8 MiB of zeros.
Bytes BusyImage(std::uint64_t size = 8 * 1024 * 1024) {
    Bytes image(size, 0);
    std::uint64_t at = 4096;
    std::uint32_t n = 0;
    while (at + 20000 < size) {
        if (n % 3 == 0) {
            Put(image, at, SeqFile(static_cast<std::uint16_t>(n), 1500 + 37 * (n % 50), n));
        } else {
            Script s = Completes(700 + 13 * (n % 90));
            s.refuseNested = n % 5 == 0;
            s.finish = s.length / 2;
            Put(image, at, ScriptedFile(s, s.length));
        }
        at += 4096 + 512 * (n % 7);
        ++n;
    }
    return image;
}

struct Entry {
    std::uint64_t key;
    std::uint64_t size;
    std::wstring name;
    std::uint8_t kind;
    std::uint16_t hints;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> Entries(const CarveSession& session) {
    std::vector<Entry> out;
    for (const CarvedFile& f : session.Files()) out.push_back({f.key, f.size, f.name, f.kind, f.hints});
    return out;
}

CarveRequest AllTestFormats() { return RequestFor({kScriptName, kSeqName}); }

TEST(CarvePass, SameEntriesWhateverThreadsAndReadSizes) {
    const Bytes image = BusyImage();
    std::vector<Entry> reference;
    struct Tuning {
        unsigned scanners;
        unsigned parsers;  // 1: every candidate on the assembly's own thread
        std::uint64_t segment;
        std::uint64_t block;
    };
    for (const Tuning t : {Tuning{1, 1, 0, 0}, Tuning{8, 8, 0, 0}, Tuning{3, 2, 64 * 1024, 4096},
                           Tuning{8, 8, 300000, 65536}, Tuning{2, 8, 40000, 1024 * 1024}, Tuning{4, 1, 40000, 4096}}) {
        CarveSession session(MemoryDevice(image));
        CarveTuning tuning;
        tuning.pipeline.scanners = t.scanners;
        tuning.pipeline.parsers = t.parsers;
        tuning.segmentLength = t.segment;
        tuning.blockSize = t.block;
        ASSERT_TRUE(session.Run(AllTestFormats(), tuning).ok());
        const std::vector<Entry> entries = Entries(session);
        if (reference.empty()) {
            reference = entries;
            EXPECT_GT(reference.size(), 1000u);
        } else {
            EXPECT_EQ(entries, reference) << t.scanners << " scanners, " << t.parsers << " parsers, segment " << t.segment << ", block " << t.block;
        }
    }
}

// Containers full of complete files on every cluster: once a worker has run a container to its
// end, the runs of the files inside it are dropped or stopped. Every other container begins inside
// a file kept before it, so that the assembly never takes the container and meets the files inside
// it after all (it runs them itself). The entries stay those of the assembly alone.
TEST(CarvePass, FilesInsideAContainerAWorkerRanAreFoundWhenTheContainerIsNot) {
    constexpr std::uint64_t kCluster = 4096;
    constexpr std::uint64_t kContainer = 24 * kCluster;
    constexpr std::uint64_t kEvery = 40 * kCluster;
    Bytes image(8 * 1024 * 1024, 0);
    std::vector<std::uint64_t> swallowedStarts;
    for (std::uint64_t at = kEvery, n = 0; at + kEvery < image.size(); at += kEvery, ++n) {
        if (n % 2 == 1) {
            // Covers the container's start and its first inner file.
            const Script before = Completes(static_cast<std::uint32_t>(kCluster + 6000));
            Put(image, at - kCluster, ScriptedFile(before, before.length));
            swallowedStarts.push_back(at);
        }
        Put(image, at, ScriptedFile(Completes(static_cast<std::uint32_t>(kContainer)), kContainer));
        for (std::uint64_t inner = at + kCluster; inner + kCluster < at + kContainer; inner += kCluster) {
            const auto tag = static_cast<std::uint16_t>(inner / kCluster);
            if (tag % 2 == 0) {
                Put(image, inner, SeqFile(tag, 1500, tag));
            } else {
                Put(image, inner, ScriptedFile(Completes(1200), 1200));
            }
        }
    }
    std::vector<Entry> reference;
    for (const unsigned parsers : {1u, 8u, 3u, 8u}) {
        CarveSession session(MemoryDevice(image));
        CarveTuning tuning;
        tuning.pipeline.parsers = parsers;
        ASSERT_TRUE(session.Run(AllTestFormats(), tuning).ok());
        const std::vector<Entry> entries = Entries(session);
        if (reference.empty()) {
            reference = entries;
            // The files inside a container the assembly did not take are there, the others not.
            const auto found = [&](std::uint64_t key) {
                return std::any_of(reference.begin(), reference.end(), [key](const Entry& e) { return e.key == key; });
            };
            for (const std::uint64_t at : swallowedStarts) {
                EXPECT_FALSE(found(at)) << at;
                EXPECT_TRUE(found(at + 2 * kCluster)) << at;
                EXPECT_FALSE(found(at + kEvery + 2 * kCluster)) << at;
            }
        } else {
            EXPECT_EQ(entries, reference) << parsers << " parsers";
        }
    }
}

// An image file is read by the reader and its helpers, a segment's reads side by side, and its
// geometry sampled from it: the entries stay those of the same bytes in memory.
TEST(CarvePass, AnImageFileGivesTheEntriesOfItsBytesInMemory) {
    const Bytes image = BusyImage();
    CarveSession memory(MemoryDevice(image));
    ASSERT_TRUE(memory.Run(AllTestFormats()).ok());
    const std::vector<Entry> reference = Entries(memory);
    ScratchDir scratch;
    scratch.WriteFile("busy.img", image);
    struct Tuning {
        unsigned helpers;
        std::uint64_t segment;
        std::uint64_t block;
        std::uint32_t cluster;  // 0: detected from the data
    };
    for (const Tuning t : {Tuning{0, 0, 0, 512}, Tuning{3, 0, 0, 512}, Tuning{1, 300000, 65536, 512},
                           Tuning{7, 40000, 1024 * 1024, 512}, Tuning{3, 0, 0, 0}}) {
        std::uint32_t error = 0;
        CarveSession session(OpenRawImage(scratch.Wide(L"busy.img"), false, 512, error));
        ASSERT_NE(session.device, nullptr) << error;
        CarveTuning tuning;
        tuning.pipeline.readHelpers = t.helpers;
        tuning.segmentLength = t.segment;
        tuning.blockSize = t.block;
        CarveRequest request = AllTestFormats();
        request.clusterSize = t.cluster;
        ASSERT_TRUE(session.Run(request, tuning).ok());
        EXPECT_EQ(Entries(session), reference) << t.helpers << " helpers, segment " << t.segment << ", block " << t.block
                                               << ", cluster " << t.cluster;
    }
}

TEST(CarvePass, ScannerCounts) {
    const unsigned expected[17] = {1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8};
    for (unsigned h = 0; h <= 16; ++h) EXPECT_EQ(engine::carve::detail::ScannerCountFor(h), expected[h]) << h;
}

TEST(CarvePass, ThreadThatCannotStartFailsThePass) {
    const Bytes image = BusyImage(1024 * 1024);
    for (const int failAt : {0, 1, 2}) {
        CarveSession session(MemoryDevice(image));
        CarveTuning tuning;
        tuning.pipeline.scanners = 2;
        auto started = std::make_shared<std::atomic<int>>(0);
        tuning.pipeline.startThread = [started, failAt](std::function<void()> body) {
            if (started->fetch_add(1) == failAt) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
        const engine::Result r = session.Run(AllTestFormats(), tuning);
        EXPECT_EQ(r.code, engine::ErrorCode::internal) << failAt;
        EXPECT_TRUE(session.Files().empty());
    }
}

TEST(CarvePass, CancelAndResumeAddExactlyTheRest) {
    const Bytes image = BusyImage();
    CarveSession full(MemoryDevice(image));
    ASSERT_TRUE(full.Run(AllTestFormats()).ok());
    const std::vector<Entry> all = Entries(full);

    auto device = MemoryDevice(image);
    const test::HoldGuard holdEnd(device->Hold());
    CarveSession session(device);
    core::CancelToken cancel;
    CarveTuning tuning;
    tuning.blockSize = 65536;
    // The threads that may be inside a read when the stop comes are fixed, not the machine's count.
    tuning.pipeline.scanners = 2;
    tuning.pipeline.parsers = 2;
    // The pass is held at its first read past half the image until the stop has been asked for.
    device->HoldFrom(image.size() / 2);
    std::atomic<bool> ended{false};
    std::atomic<bool> cancelled{false};
    std::uint64_t readsAtCancel = 0;
    std::thread stopper([&] {
        while (!ended.load() && !device->Held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        readsAtCancel = device->ReadsBegun();
        cancelled = device->Held();
        cancel.Cancel();
        device->ReleaseHeld();
    });
    const engine::Result first = session.Run(AllTestFormats(), tuning, {}, &cancel);
    ended = true;
    stopper.join();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(first.code, engine::ErrorCode::cancelled);
    // A prompt stop is counted in work, not in time (a busy machine stretches time): the reader
    // looks at the token between blocks, so reads already under way may finish and hardly any
    // begins after it, where a stop that waited for the pass would read the rest of the image.
    EXPECT_LE(device->ReadsBegun() - readsAtCancel, 4u);
    const std::uint64_t position = session.context->position.load();
    const std::vector<Entry> before = Entries(session);
    ASSERT_FALSE(before.empty());
    ASSERT_LT(before.size(), all.size());
    for (const Entry& e : before) EXPECT_LT(e.key, position + 20000);  // all flushed to the index

    CarveRequest resume = AllTestFormats();
    resume.resumeOffset = position;
    ASSERT_TRUE(session.Run(resume, tuning).ok());
    EXPECT_EQ(Entries(session), all);
}

// A stop that comes while the files inside a kept one are judged: the position stays before the
// file around them, so that the pass resumed there still finds those not judged yet, and judges
// the file around them as a whole pass does. The stop is asked for as the first file inside
// completes, all on the assembly's own thread; the files lie inside a file, or one level deeper.
TEST(CarvePass, AStopWhileTheFilesInsideAFileAreJudgedLosesNoneOfThem) {
    constexpr std::uint64_t kOuterAt = 64 * 1024;
    constexpr std::uint64_t kMiddleAt = kOuterAt + 16 * 1024;
    for (const bool nested : {false, true}) {
        Bytes image(1024 * 1024, 0);
        Put(image, kOuterAt, StatedFile(nested ? 512 * 1024 : 256 * 1024));
        if (nested) Put(image, kMiddleAt, StatedFile(256 * 1024));
        const std::uint64_t first = (nested ? kMiddleAt : kOuterAt) + 32 * 1024;
        for (const std::uint64_t inside : {first, first + 96 * 1024}) {
            Put(image, inside, ScriptedFile(Completes(3000), 3000));
        }
        const CarveRequest request = RequestFor({kStatedName, kScriptName});
        CarveTuning tuning;
        tuning.pipeline.parsers = 1;
        tuning.pipeline.parseHelpers = 0;
        CarveSession whole(MemoryDevice(image));
        ASSERT_TRUE(whole.Run(request, tuning).ok());
        const std::vector<Entry> all = Entries(whole);
        ASSERT_EQ(all.size(), nested ? 4u : 3u);

        CarveSession session(MemoryDevice(image));
        core::CancelToken cancel;
        ScriptHooks hooks;
        hooks.scriptCompleted = [&cancel] { cancel.Cancel(); };
        SetScriptHooks(std::move(hooks));
        const engine::Result stopped = session.Run(request, tuning, {}, &cancel);
        SetScriptHooks({});
        EXPECT_EQ(stopped.code, engine::ErrorCode::cancelled);
        const std::uint64_t position = session.context->position.load();
        CarveRequest resume = request;
        resume.resumeOffset = position;
        ASSERT_TRUE(session.Run(resume, tuning).ok());
        EXPECT_EQ(Entries(session), all) << (nested ? "nested, " : "") << "stopped at " << position;
    }
}

// The stop comes while the files inside a file held inside another are judged, after a first file
// inside the outer one was kept: the resume position stays before the outer file. Behind them in
// the outer file lies a file that does not prove itself whole, which a whole pass takes for the
// outer file's own bytes; a pass resumed inside the outer file would take it for a file of its own.
TEST(CarvePass, AStopAmongTheFilesInsideAFileKeepsThePositionBeforeIt) {
    constexpr std::uint64_t kOuterAt = 64 * 1024;
    constexpr std::uint64_t kMiddleAt = kOuterAt + 128 * 1024;
    Bytes image(1024 * 1024, 0);
    Put(image, kOuterAt, StatedFile(512 * 1024));
    Put(image, kOuterAt + 32 * 1024, ScriptedFile(Completes(3000), 3000));
    Put(image, kMiddleAt, StatedFile(128 * 1024));
    Put(image, kMiddleAt + 32 * 1024, ScriptedFile(Completes(3000), 3000));
    Script estimated = Completes(3000);
    estimated.endConfidence = 1;
    Put(image, kOuterAt + 448 * 1024, ScriptedFile(estimated, 3000));
    const CarveRequest request = RequestFor({kStatedName, kScriptName});
    CarveTuning tuning;
    tuning.pipeline.parsers = 1;
    tuning.pipeline.parseHelpers = 0;
    CarveSession whole(MemoryDevice(image));
    ASSERT_TRUE(whole.Run(request, tuning).ok());
    const std::vector<Entry> all = Entries(whole);
    ASSERT_EQ(all.size(), 4u);  // the outer file, the first inside, the middle one and the one inside it

    // Stopped as the file inside the middle one completes, the third to complete in the pass.
    CarveSession session(MemoryDevice(image));
    core::CancelToken cancel;
    int completed = 0;
    ScriptHooks hooks;
    hooks.scriptCompleted = [&] {
        if (++completed == 3) cancel.Cancel();
    };
    SetScriptHooks(std::move(hooks));
    const engine::Result stopped = session.Run(request, tuning, {}, &cancel);
    SetScriptHooks({});
    EXPECT_EQ(stopped.code, engine::ErrorCode::cancelled);
    const std::uint64_t position = session.context->position.load();
    EXPECT_LE(position, kOuterAt);
    CarveRequest resume = request;
    resume.resumeOffset = position;
    ASSERT_TRUE(session.Run(resume, tuning).ok());
    EXPECT_EQ(Entries(session), all) << "stopped at " << position;
}

TEST(CarvePass, ProgressIsThrottledAndNeverGoesBack) {
    auto device = MemoryDevice(BusyImage());
    device->SetDelay(std::chrono::milliseconds(5));
    CarveSession session(device);
    std::vector<Clock::time_point> times;
    std::vector<std::uint64_t> positions;
    std::vector<std::uint64_t> done;
    CarveTuning tuning;
    tuning.blockSize = 65536;
    const auto progress = [&](const CarveStatus& s) {
        times.push_back(Clock::now());
        positions.push_back(session.context->position.load());
        done.push_back(s.bytesDone);
        EXPECT_EQ(s.bytesTotal, 8u * 1024 * 1024);
        EXPECT_EQ(s.clusterSize, 512u);
    };
    const Clock::time_point started = Clock::now();
    ASSERT_TRUE(session.Run(AllTestFormats(), tuning, progress).ok());
    const auto took = Clock::now() - started;
    ASSERT_GE(times.size(), 3u);
    // Counted over the whole pass, not gap by gap: a callback delayed by a busy machine may run
    // close to the next one although the reports were decided 50 ms apart.
    EXPECT_LE(times.size(), static_cast<std::size_t>(took / std::chrono::milliseconds(50)) + 2);
    for (std::size_t i = 1; i + 1 < times.size(); ++i) {
        EXPECT_GE(positions[i], positions[i - 1]);
        EXPECT_GE(done[i], done[i - 1]);
    }
    EXPECT_EQ(done.back(), 8u * 1024 * 1024);
    EXPECT_EQ(positions.back(), 8u * 1024 * 1024);
}

TEST(CarvePass, BadSectorInAFileMakesItPartial) {
    Bytes image(1024 * 1024, 0);
    Put(image, 8192, ScriptedFile(Completes(3000), 3000));
    Put(image, 65536, ScriptedFile(Completes(3000), 3000));
    auto device = MemoryDevice(image);
    device->FailSector(8192 / 512 + 2, 23);  // ERROR_CRC
    CarveSession session(device);
    ASSERT_TRUE(session.Run(RequestFor({kScriptName})).ok());
    const std::vector<CarvedFile> files = session.Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].kind, 2);
    EXPECT_EQ(files[1].kind, 0);
}

TEST(CarvePass, LostDeviceEndsThePassKeepingWhatWasFound) {
    const Bytes image = BusyImage();
    auto device = MemoryDevice(image);
    CarveTuning tuning;
    tuning.blockSize = 65536;
    device->LoseDeviceAfter(40, 1167);  // ERROR_DEVICE_NOT_CONNECTED
    CarveSession session(device);
    const engine::Result r = session.Run(AllTestFormats(), tuning);
    EXPECT_EQ(r.code, engine::ErrorCode::device_removed);
    EXPECT_EQ(r.detail, 1167u);
    EXPECT_FALSE(session.Files().empty());
}

TEST(CarvePass, NothingToScanReadsNothing) {
    auto device = MemoryDevice(BusyImage(1024 * 1024));
    CarveSession session(device);
    CarveRequest request = AllTestFormats();
    request.resumeOffset = 5 * 1024 * 1024;  // past the device
    device->ClearCalls();
    ASSERT_TRUE(session.Run(request).ok());
    EXPECT_TRUE(device->Calls().empty());
    EXPECT_TRUE(session.Files().empty());
    EXPECT_EQ(session.context->position.load(), 1024u * 1024);
}

// How often the device was asked for each of its 512-byte sectors.
std::vector<unsigned> SectorReads(const FaultDevice& device, std::uint64_t size) {
    std::vector<unsigned> reads((size + 511) / 512, 0);
    for (const FaultDevice::Call& call : device.Calls()) {
        for (std::uint64_t s = call.offset / 512; s < reads.size() && s * 512 < call.offset + call.length; ++s) {
            ++reads[s];
        }
    }
    return reads;
}

// The cluster sampling reads a small area whole, and the pass takes those bytes as its own: every
// sector is read once, whether the pass starts at the area's start or resumes inside it, and the
// entries are those of a pass given the same geometry.
TEST(CarveGeometry, ASmallAreaSampledIsReadOnce) {
    const Bytes image = BusyImage();
    for (const std::uint64_t resume : {std::uint64_t{0}, std::uint64_t{3 * 1024 * 1024 + 5 * 512}}) {
        auto device = MemoryDevice(image);
        CarveSession sampled(device);
        CarveRequest request = RequestFor({kScriptName, kSeqName}, 0);
        request.resumeOffset = resume;
        std::uint32_t cluster = 0;
        std::uint64_t phase = 0;
        const auto progress = [&](const CarveStatus& s) {
            cluster = s.clusterSize;
            phase = s.clusterOffset;
        };
        ASSERT_TRUE(sampled.Run(request, {}, progress).ok());
        const std::vector<unsigned> reads = SectorReads(*device, image.size());
        const auto wrong = std::find_if(reads.begin(), reads.end(), [](unsigned n) { return n != 1; });
        EXPECT_TRUE(wrong == reads.end()) << "sector " << (wrong - reads.begin()) << " read "
                                          << (wrong == reads.end() ? 0 : *wrong) << " times, resumed at " << resume;

        CarveSession given(MemoryDevice(image));
        request.clusterSize = cluster;
        request.clusterOffset = phase;
        ASSERT_TRUE(given.Run(request).ok());
        EXPECT_EQ(Entries(sampled), Entries(given)) << resume;
        EXPECT_FALSE(Entries(given).empty()) << resume;
    }
}

// A large area's windows are kept for the pass as far as its memory allows, nearest first, and one
// it cannot keep is read only where the pass's allowance has room for it: the pass, the sampling
// included, reads the area at most 1.05 times (of 200 MiB, the five windows it keeps, and a sector
// at each edge of a window, which lies off the pass's segment grid, again; not a window of 16 MiB
// more). Files lie before, across and after the windows' edges: the entries are those of a pass
// given the geometry.
TEST(CarveGeometry, ALargeAreasWindowsAreKeptForThePass) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kArea = 200 * kMiB;
    const std::uint64_t step = (kArea - 16 * kMiB) / 7;
    Bytes image(kArea, 0);
    std::uint16_t tag = 1;
    for (std::uint64_t w = 0; w < 8; ++w) {
        for (const std::uint64_t edge : {w * step, w * step + 16 * kMiB}) {
            const std::uint64_t grid = edge / 4096 * 4096;
            for (const auto& [at, size] : {std::pair<std::uint64_t, std::uint64_t>{grid - 12288, 6000},
                                           {grid - 4096, 20000}, {grid + 65536, 3000}}) {
                if (at > kArea || at + size > kArea) continue;
                Put(image, at, SeqFile(tag, size, tag));
                ++tag;
            }
        }
    }
    auto device = MemoryDevice(image);
    CarveSession sampled(device);
    // Candidates run on the pass's own thread: a parse worker left behind on a busy machine may
    // read bytes the pass no longer holds a second time, which is not what is counted here.
    CarveTuning tuning;
    tuning.pipeline.parsers = 1;
    std::uint32_t cluster = 0;
    const auto progress = [&](const CarveStatus& s) { cluster = s.clusterSize; };
    ASSERT_TRUE(sampled.Run(RequestFor({kSeqName}, 0), tuning, progress).ok());
    EXPECT_EQ(cluster, 4096u);
    const std::vector<unsigned> reads = SectorReads(*device, kArea);
    EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](unsigned n) { return n == 0 || n > 2; }), 0);
    const auto again = std::count(reads.begin(), reads.end(), 2u);
    EXPECT_LE(again, static_cast<std::ptrdiff_t>(kArea / 20 / 512)) << again * 512 << " bytes read twice";
    std::cout << "[ pass ] " << again * 512 << " bytes of " << kArea << " read twice\n";

    CarveSession given(MemoryDevice(std::move(image)));
    ASSERT_TRUE(given.Run(RequestFor({kSeqName}, 4096)).ok());
    EXPECT_EQ(Entries(sampled), Entries(given));
    EXPECT_GE(Entries(given).size(), 40u);
}

TEST(CarveGeometry, SizeSearch) {
    using engine::carve::detail::GeometryFromHits;
    std::vector<std::uint64_t> scattered;
    for (std::uint64_t i : {1, 2, 5, 8, 13, 21, 34, 55, 89, 144}) scattered.push_back(i * 4096);
    auto g = GeometryFromHits(scattered, 512);
    EXPECT_EQ(g.size, 4096u);
    EXPECT_EQ(g.offset, 0u);
    std::vector<std::uint64_t> phased;
    for (std::uint64_t i = 0; i < 20; ++i) phased.push_back(i * 3 * 4096 + 2048);
    g = GeometryFromHits(phased, 512);
    EXPECT_EQ(g.size, 4096u);
    EXPECT_EQ(g.offset, 2048u);
    EXPECT_EQ(g.confidence, 100);
    EXPECT_EQ(GeometryFromHits({4096, 8192, 12288, 16384, 20480, 24576, 28672}, 512).size, 0u);  // 7 hits
    g = GeometryFromHits({4096, 8192, 12288, 16384, 20480, 24576, 28672, 32768}, 512);
    EXPECT_LE(g.confidence, 50);
    std::vector<std::uint64_t> mixed;
    for (std::uint64_t i = 0; i < 20; ++i) mixed.push_back(i * 4096 + (i % 2) * 1024 + (i % 3) * 512);
    EXPECT_EQ(GeometryFromHits(mixed, 512).size, 512u);  // every sector
}

// Votes on a grid with some off it: strays at scattered sectors (pictures inside an archive's
// later piece) do not pull the size under the grid that holds the rest, while votes off it that
// gather at one phase of their own (a second volume) keep the size both grids share; votes on
// random sectors show no grid larger than a sector.
TEST(CarveGeometry, VotesOffTheGridDoNotShrinkItUnlessTheyMakeOneOfTheirOwn) {
    struct Case {
        const char* what;
        std::size_t onGrid;
        std::uint64_t grid;
        std::size_t others;
        std::uint64_t othersPhase;  // ~0: strays at random sectors
        std::uint32_t size;
        std::uint64_t offset;
    };
    constexpr std::uint64_t kRandom = ~std::uint64_t{0};
    const Case cases[] = {
        {"a few strays", 24, 4096, 4, kRandom, 4096, 0},
        {"strays a third of the votes", 24, 4096, 12, kRandom, 4096, 0},
        {"a second volume at phase 2048", 30, 4096, 8, 2048, 2048, 0},
        {"a 32 KiB grid with strays", 20, 32768, 5, kRandom, 32768, 0},
        {"random sectors", 0, 512, 30, kRandom, 512, 0},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(7);
        std::vector<std::uint64_t> hits;
        for (std::size_t i = 0; i < c.onGrid; ++i) hits.push_back((rng() % 4000) * c.grid);
        for (std::size_t i = 0; i < c.others; ++i) {
            const std::uint64_t cluster = (rng() % 4000) * 4096;
            hits.push_back(c.othersPhase == kRandom ? cluster + (1 + rng() % 7) * 512 : cluster + c.othersPhase);
        }
        const auto g = engine::carve::detail::GeometryFromHits(hits, 512);
        EXPECT_EQ(g.size, c.size) << c.what;
        EXPECT_EQ(g.offset, c.offset) << c.what;
    }
}

TEST(CarveGeometry, DetectedFromTheDataAndUsedForTheScan) {
    struct Case {
        std::uint64_t phase;
        bool scattered;  // headers at mixed phases: every sector is scanned
    };
    for (const Case c : {Case{0, false}, Case{2048, false}, Case{0, true}}) {
        Bytes image(4 * 1024 * 1024, 0);
        std::vector<std::uint64_t> keys;
        for (std::uint64_t i = 0; i < 40; ++i) {
            const std::uint64_t at = (i * 5 + 1) * 4096 + (c.scattered ? (i % 8) * 512 : c.phase);
            Put(image, at, SeqFile(static_cast<std::uint16_t>(i), 2000, static_cast<std::uint32_t>(i)));
            keys.push_back(at);
        }
        // Strong headers in the free space between the files, at other sectors, whose blocks
        // break off at once: more than enough to outvote the files if every header counted.
        for (std::uint64_t i = 0; i < 60; ++i) {
            const Bytes block = SeqFile(static_cast<std::uint16_t>(900 + i), 2000, 7);
            const std::uint64_t at = (i * 5 + 3) * 4096 + 512 * (1 + i % 7);
            if (at + 1024 < image.size()) Put(image, at, Bytes(block.begin(), block.begin() + 512));
        }
        auto device = MemoryDevice(image);
        core::CancelToken cancel;
        const auto g = engine::carve::detail::DetectClusterGeometry(*device, {}, {kSeqName}, cancel);
        EXPECT_EQ(g.size, c.scattered ? 512u : 4096u);
        if (!c.scattered) {
            EXPECT_EQ(g.offset, c.phase);
        }
        // The same bytes in an image file, read through the file device, give the same answer.
        ScratchDir scratch;
        scratch.WriteFile("geometry.img", image);
        std::uint32_t error = 0;
        const auto file = OpenRawImage(scratch.Wide(L"geometry.img"), false, 512, error);
        ASSERT_NE(file, nullptr) << error;
        const auto fromFile = engine::carve::detail::DetectClusterGeometry(*file, {}, {kSeqName}, cancel);
        EXPECT_EQ(fromFile.size, g.size);
        EXPECT_EQ(fromFile.offset, g.offset);
        EXPECT_EQ(fromFile.confidence, g.confidence);
        CarveSession session(device);
        std::uint32_t reportedCluster = 0;
        ASSERT_TRUE(session.Run(RequestFor({kSeqName}, 0), {}, [&](const CarveStatus& s) { reportedCluster = s.clusterSize; }).ok());
        EXPECT_EQ(reportedCluster, c.scattered ? 512u : 4096u);
        std::vector<std::uint64_t> found;
        for (const CarvedFile& f : session.Files()) found.push_back(f.key);
        EXPECT_EQ(found, keys);
    }
}

// A large area is sampled in eight windows, read in turn into buffers the samplers reuse. Every
// window holds files on the 4 KiB grid at phase 2048; the windows start off that grid, so the
// files of one window seen at another window's place would vote for another phase.
TEST(CarveGeometry, WindowsOfALargeAreaReadIntoReusedBuffers) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kArea = 136 * kMiB;  // sampled above 128 MiB, in 16 MiB windows
    const std::uint64_t step = (kArea - 16 * kMiB) / 7;
    ASSERT_NE(step % 4096, 0u);
    Bytes image(kArea, 0);
    for (std::uint64_t w = 0; w < 8; ++w) {
        const std::uint64_t grid = (w * step + 4095) / 4096 * 4096;
        for (std::uint64_t i = 0; i < 3; ++i) {
            const auto n = static_cast<std::uint16_t>(w * 3 + i);
            Put(image, grid + (i * 5 + 1) * 4096 + 2048, SeqFile(n, 2000, n));
        }
    }
    ScratchDir scratch;
    scratch.WriteFile("large.img", image);
    std::uint32_t error = 0;
    const auto file = OpenRawImage(scratch.Wide(L"large.img"), false, 512, error);
    ASSERT_NE(file, nullptr) << error;
    core::CancelToken cancel;
    const auto fromFile = engine::carve::detail::DetectClusterGeometry(*file, {}, {kSeqName}, cancel);
    EXPECT_EQ(fromFile.size, 4096u);
    EXPECT_EQ(fromFile.offset, 2048u);
    EXPECT_EQ(fromFile.confidence, 100);

    // The last window's read fails for good at its first sector, the seventh's in its third 4 MiB
    // piece: what their buffers still hold from an earlier window must not vote, whether a window
    // is read whole or in pieces; the other windows decide alone.
    auto device = MemoryDevice(std::move(image));
    device->FailSector(7 * step / 512, 1167);  // ERROR_DEVICE_NOT_CONNECTED
    device->FailSector((6 * step + 9 * kMiB) / 512, 1167);
    for (const std::uint64_t pieceLength : {std::uint64_t{0}, 4 * kMiB}) {
        engine::carve::detail::SampleBuffers buffers;
        buffers.pieceLength = pieceLength;
        const auto g = engine::carve::detail::DetectClusterGeometry(*device, {}, {kSeqName}, cancel, 0, buffers);
        EXPECT_EQ(g.size, 4096u) << pieceLength;
        EXPECT_EQ(g.offset, 2048u) << pieceLength;
        EXPECT_EQ(g.confidence, 100) << pieceLength;
    }
}

// Fragmented files start on the grid as any file does, but their parsers break where the first
// piece ends: one that broke only after 4 KiB (a cluster of the common grids) votes; one that broke
// within its first sectors, as headers in noise do, does not.
TEST(CarveGeometry, FilesThatBreakOffLateVote) {
    struct Case {
        std::uint64_t firstPiece;
        std::uint32_t size;  // 0: nothing found
    };
    for (const Case c : {Case{48 * 1024, 4096}, Case{8 * 1024, 4096}, Case{4 * 1024, 4096}, Case{3 * 1024, 0}}) {
        Bytes image(8 * 1024 * 1024, 0);
        for (std::uint64_t i = 0; i < 12; ++i) {
            const Bytes file = SeqFile(static_cast<std::uint16_t>(i), 200 * 1024, static_cast<std::uint32_t>(i));
            Put(image, (i * 53 + 3) * 4096, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.firstPiece)));
        }
        auto device = MemoryDevice(image);
        core::CancelToken cancel;
        const auto g = engine::carve::detail::DetectClusterGeometry(*device, {}, {kSeqName}, cancel);
        EXPECT_EQ(g.size, c.size) << c.firstPiece;
    }
}

// Files far apart give the eight windows of a large area few votes, of which one stray header
// (an archive's inner entry, say) is enough to break the agreement: windows are read between them
// until the votes are enough.
TEST(CarveGeometry, FewVotesInALargeAreaAreMadeUpBetweenTheWindows) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kArea = 256 * kMiB;
    const std::uint64_t step = (kArea - 16 * kMiB) / 7;
    Bytes image(kArea, 0);
    std::uint16_t tag = 0;
    const auto place = [&](std::uint64_t at) {
        Put(image, at, SeqFile(tag, 2000, tag));
        ++tag;
    };
    for (std::uint64_t w = 0; w < 8; ++w) place((w * step + 4095) / 4096 * 4096 + 64 * 4096);
    place((2 * step + 4095) / 4096 * 4096 + 96 * 4096 + 1536);
    for (std::uint64_t w = 0; w < 7; ++w) {
        for (std::uint64_t i = 0; i < 2; ++i) place((w * step + step / 2 + 4095) / 4096 * 4096 + (i + 1) * 128 * 4096);
    }
    auto device = MemoryDevice(std::move(image));
    core::CancelToken cancel;
    const auto g = engine::carve::detail::DetectClusterGeometry(*device, {}, {kSeqName}, cancel);
    EXPECT_EQ(g.size, 4096u);
    EXPECT_EQ(g.offset, 0u);
    // They are read one at a time until the votes are enough: the first four make up seventeen,
    // and the last three are not read at all.
    const std::vector<unsigned> reads = SectorReads(*device, kArea);
    for (std::uint64_t w = 0; w < 7; ++w) {
        const std::uint64_t first = (w * step + step / 2) / 512;
        const auto read = std::count_if(reads.begin() + static_cast<std::ptrdiff_t>(first),
                                        reads.begin() + static_cast<std::ptrdiff_t>(first + 16 * kMiB / 512),
                                        [](unsigned n) { return n != 0; });
        EXPECT_EQ(read, w < 4 ? static_cast<std::ptrdiff_t>(16 * kMiB / 512) : 0) << w;
    }
}

// Sixteen containers of known length at phase 5120 of a 32 KiB grid (alternating on a 64 KiB one),
// each holding five complete files at other sectors that would outvote them.
constexpr std::uint64_t kContainerGrid = 32768;
constexpr std::uint64_t kContainerLength = 16384;

Script Container() {
    Script container;
    container.score = 90;
    container.length = kContainerLength;
    return container;
}

Bytes ContainersOfOutvotingFiles() {
    Bytes image(64 * kContainerGrid, 0);
    const Script container = Container();
    for (std::uint64_t i = 0; i < 16; ++i) {
        const std::uint64_t at = i * kContainerGrid + 5120;
        Put(image, at, ScriptedFile(container, kContainerLength));
        for (std::uint64_t k = 0; k < 5; ++k) {
            Put(image, at + 512 + k * 2560, SeqFile(static_cast<std::uint16_t>(i * 8 + k), 1024, 3));
        }
    }
    return image;
}

// Headers are parsed on several threads, ahead of the ones still undecided: headers inside a file
// accepted before them are parsed too, but must not vote, and a file that runs on past the sampled
// area still votes: a last container runs past the end. The answer is the same however many
// threads sample.
TEST(CarveGeometry, SameAnswerWhateverTheNumberOfSamplers) {
    constexpr std::uint64_t kGrid = kContainerGrid;
    Bytes image = ContainersOfOutvotingFiles();
    Put(image, 63 * kGrid + 5120, ScriptedFile(Container(), 4096));  // announces more than is left
    auto device = MemoryDevice(image);
    core::CancelToken cancel;
    for (const std::size_t samplers : {1u, 2u, 3u, 8u}) {
        const auto g = engine::carve::detail::DetectClusterGeometry(*device, {}, {kScriptName, kSeqName}, cancel, samplers);
        EXPECT_EQ(g.size, kGrid) << samplers;
        EXPECT_EQ(g.offset, 5120u) << samplers;
        EXPECT_EQ(g.confidence, 100) << samplers;
    }
}

// The sampled windows may be read in pieces of a pass's segment length, into buffers the pass
// reads its first segments into afterwards. Pieces of odd lengths put headers and containers
// across their joins (a header's signature in one piece's look-ahead, a container's bytes fed from
// two pieces): the answer stays that of the window read whole, and every buffer handed on has room
// for a segment.
TEST(CarveGeometry, WindowsReadInPiecesGiveTheSameAnswer) {
    constexpr std::uint64_t kGrid = kContainerGrid;
    Bytes image = ContainersOfOutvotingFiles();
    auto device = MemoryDevice(image);
    core::CancelToken cancel;
    const auto whole = engine::carve::detail::DetectClusterGeometry(*device, {}, {kScriptName, kSeqName}, cancel, 1);
    ASSERT_EQ(whole.size, kGrid);
    ASSERT_EQ(whole.offset, 5120u);
    struct Case {
        std::uint64_t pieceLength;
        std::size_t samplers;
    };
    for (const Case c : {Case{5120 + 3, 1}, Case{20000, 1}, Case{20000, 3}, Case{kGrid, 2}, Case{1 << 20, 4}}) {
        engine::carve::detail::SampleBuffers buffers;
        buffers.pieceLength = c.pieceLength;
        buffers.bufferBytes = c.pieceLength + 70000;
        buffers.pool = std::make_shared<engine::carve::detail::SegmentBufferPool>(256);
        const auto g = engine::carve::detail::DetectClusterGeometry(*device, {}, {kScriptName, kSeqName}, cancel,
                                                                    c.samplers, buffers);
        EXPECT_EQ(g.size, whole.size) << c.pieceLength << " " << c.samplers;
        EXPECT_EQ(g.offset, whole.offset) << c.pieceLength << " " << c.samplers;
        EXPECT_EQ(g.confidence, whole.confidence) << c.pieceLength << " " << c.samplers;
        bool handedOn = false;
        for (auto b = buffers.pool->Take(); b.capacity() != 0; b = buffers.pool->Take()) {
            EXPECT_GE(b.capacity(), buffers.bufferBytes);
            handedOn = true;
        }
        EXPECT_TRUE(handedOn) << c.pieceLength << " " << c.samplers;
    }
}

}  // namespace
}  // namespace velmora::test::carve
