// Stopping and continuing the scan driver on the scan disk: a scan stopped while carving, saved
// and loaded in a new index, or continued in memory, ends with the entries of an uninterrupted
// scan, reads nothing again before its saved position and registers no second carving opener; an
// import stopped half-way starts over without duplicates; a saved scan that cannot continue
// carves from the start after its restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "engine/session/session_store.h"
#include "pages/files/file_scan.h"
#include "pages/files/scan_session.h"
#include "scan_test_support.h"
#include "support/fixtures.h"
#include "support/line_diff.h"

namespace velmora::pages::files {
namespace {

using engine::ErrorCode;
using engine::index::FileIndex;
using test::files::ScanRun;
using test::files::SharedScan;
using test::files::WatchedDevice;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::multiset<std::string> CarvedSet(const FileIndex& index) {
    std::multiset<std::string> out;
    for (const auto& [entry, digest] : test::files::CarvedDigests(index)) out.insert(digest);
    return out;
}

// The entries the file systems gave, in index order (carved ones left out by their state: a
// line's text may hold "|3|" in any field).
std::vector<std::string> FileSystemLines(const FileIndex& index) {
    const std::vector<std::string> all = test::files::EntryLines(index);
    std::vector<std::string> lines;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        if (index.Entry(i).state != engine::index::EntryState::kCarved) lines.push_back(all[i - 2]);
    }
    return lines;
}

std::size_t CarvingOpeners(const FileScan& scan) {
    const engine::session::SessionHeader header = scan.BuildSessionHeader();
    return static_cast<std::size_t>(std::count_if(header.openers.begin(), header.openers.end(), [](const OpenerRecord& r) {
        return r.kind == engine::session::OpenerKind::kCarved;
    }));
}

// A run of `scan` that watches its reads: the lowest offset read while carving, the reads before
// carving was reported, and, when `stopAt` is set, a stop as soon as carving reads at or beyond it
// once `mayStop` allows.
struct WatchedRun {
    engine::Result result;
    std::vector<ScanPhase> phases;
    std::vector<ScanProgress> carvingReports;
    std::uint64_t lowestCarveRead = ~std::uint64_t{0};
    std::uint64_t readsBeforeCarving = 0;
};

WatchedRun RunWatched(FileScan& scan, WatchedDevice& device, std::uint64_t stopAt,
                      const std::function<bool()>& mayStop = {}) {
    WatchedRun run;
    core::CancelToken cancel;
    std::atomic<bool> carving{false};
    std::atomic<std::uint64_t> lowest{~std::uint64_t{0}};
    std::atomic<std::uint64_t> before{0};
    device.SetHook([&](std::uint64_t offset, std::uint64_t) {
        if (!carving.load()) {
            ++before;
            return;
        }
        std::uint64_t seen = lowest.load();
        while (offset < seen && !lowest.compare_exchange_weak(seen, offset)) {
        }
        if (stopAt != 0 && offset >= stopAt && (!mayStop || mayStop())) cancel.Cancel();
    });
    std::mutex mutex;
    run.result = scan.Run(cancel, [&](const ScanProgress& p) {
        if (p.phase == ScanPhase::Carving) carving.store(true);
        std::lock_guard guard(mutex);
        if (run.phases.empty() || run.phases.back() != p.phase) run.phases.push_back(p.phase);
        if (p.phase == ScanPhase::Carving) run.carvingReports.push_back(p);
    });
    device.SetHook({});
    run.lowestCarveRead = lowest.load();
    run.readsBeforeCarving = before.load();
    return run;
}

struct ResumeCase {
    const char* name;
    ScanMode mode;
    bool throughSession;  // saved and loaded into a new index, else continued in memory
};

class FileScanResume : public testing::TestWithParam<ResumeCase> {};

TEST_P(FileScanResume, StoppedWhileCarvingContinuesFromItsPositionToTheSameEntries) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const ResumeCase c = GetParam();
    const ScanRun& whole = SharedScan(c.mode);
    ASSERT_TRUE(whole.result.ok());

    auto device = std::make_shared<WatchedDevice>(disk->device);
    FileScanOptions options;
    options.mode = c.mode;
    auto index = std::make_shared<FileIndex>();
    std::shared_ptr<FileScan> scan = MakeFileScan(device, index, options);
    test::ScratchDir folder;
    const engine::session::SessionStore store(folder.Wide());
    // The page saves every 30 s from another worker while the scan runs: here as often as it can.
    std::atomic<bool> running{true};
    std::atomic<int> saves{0};
    std::mutex saveMutex;
    std::condition_variable saved;
    int failedSaves = 0;  // guarded by saveMutex
    std::thread saver;
    if (c.throughSession) {
        saver = std::thread([&] {
            while (running.load()) {
                const bool ok = scan->SaveSession(store).ok();
                {
                    std::lock_guard guard(saveMutex);
                    ok ? void(++saves) : void(++failedSaves);
                }
                saved.notify_all();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Stopped only once a save was made while it ran: the read that stops it waits for the saver,
    // however late it gets its turn on a busy machine (a save that keeps failing ends the wait, and
    // the count of saves below tells).
    const WatchedRun stopped = RunWatched(*scan, *device, 60 * kMiB, [&] {
        if (!c.throughSession) return true;
        std::unique_lock lock(saveMutex);
        saved.wait(lock, [&] { return saves.load() > 0 || failedSaves >= 100; });
        return true;
    });
    running.store(false);
    if (saver.joinable()) saver.join();
    if (c.throughSession) {
        EXPECT_GT(saves.load(), 0);
    }
    ASSERT_EQ(stopped.result.code, ErrorCode::cancelled);
    ASSERT_TRUE(scan->CanContinue());
    const std::uint64_t position = scan->CarvePosition();
    EXPECT_GT(position, 0u);
    EXPECT_LT(position, disk->device->Size());

    if (c.throughSession) {
        ASSERT_TRUE(scan->SaveSession(store).ok());
        const std::vector<std::string> before = test::files::EntryLines(*index);
        const std::multiset<std::string> carvedBefore = CarvedSet(*index);
        LoadedScan loaded = LoadScanSession(device, &store, L"", L"");
        ASSERT_TRUE(loaded.result.ok()) << int(loaded.result.code);
        ASSERT_TRUE(loaded.scan);
        EXPECT_EQ(test::files::EntryLines(*loaded.index), before);
        EXPECT_EQ(CarvedSet(*loaded.index), carvedBefore);  // readable again, the same bytes
        EXPECT_TRUE(loaded.scan->CanContinue());
        EXPECT_EQ(loaded.scan->CarvePosition(), position);
        // Saved again at once, before carving resumed, it keeps its position.
        EXPECT_EQ(loaded.scan->BuildSessionHeader().carvePosition, position);
        scan = loaded.scan;
        index = loaded.index;
    }

    const WatchedRun resumed = RunWatched(*scan, *device, 0);
    ASSERT_TRUE(resumed.result.ok()) << int(resumed.result.code);
    EXPECT_GE(resumed.lowestCarveRead, position);
    // Nothing is imported again; a loaded full scan collects its known files' extents anew.
    const bool collects = c.mode == ScanMode::Full && c.throughSession;
    std::vector<ScanPhase> expected = {ScanPhase::Carving, ScanPhase::Finishing};
    if (collects) expected.insert(expected.begin(), ScanPhase::KnownFiles);
    EXPECT_EQ(resumed.phases, expected);
    // Carving says so before it reads: a first read that stalls (a failing disk) shows as carving,
    // which the page can pause, not as the phase before.
    if (!collects) {
        EXPECT_EQ(resumed.readsBeforeCarving, 0u);
    }
    // From that first report on, which a stalling read may leave on show for long, the continued
    // scan tells where it stands in the whole plan (here the whole disk): the position it resumes
    // at of the plan's total, counting on from there, never "0 bytes of 0 bytes" nor a fraction of
    // the rest alone.
    ASSERT_FALSE(resumed.carvingReports.empty());
    const std::uint64_t total = disk->device->Size();
    EXPECT_EQ(resumed.carvingReports.front().bytesDone, position);
    EXPECT_EQ(resumed.carvingReports.front().bytesTotal, total);
    EXPECT_DOUBLE_EQ(resumed.carvingReports.front().fraction, static_cast<double>(position) / static_cast<double>(total));
    for (const ScanProgress& report : resumed.carvingReports) {
        EXPECT_EQ(report.bytesTotal, total);
        EXPECT_GE(report.bytesDone, position);
        EXPECT_DOUBLE_EQ(report.fraction, static_cast<double>(report.bytesDone) / static_cast<double>(total));
    }
    EXPECT_EQ(resumed.carvingReports.back().bytesDone, total);
    EXPECT_TRUE(test::SameLines(FileSystemLines(*whole.index), FileSystemLines(*index)));
    EXPECT_EQ(CarvedSet(*index), CarvedSet(*whole.index));
    EXPECT_EQ(CarvingOpeners(*scan), 1u);
    EXPECT_TRUE(scan->Finished());
}

INSTANTIATE_TEST_SUITE_P(Modes, FileScanResume,
                         testing::Values(ResumeCase{"DeepThroughSession", ScanMode::Deep, true},
                                         ResumeCase{"FullInMemory", ScanMode::Full, false},
                                         ResumeCase{"FullThroughSession", ScanMode::Full, true}),
                         [](const testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

TEST(FileScanRestart, AnImportStoppedHalfWayStartsOverWithoutDuplicates) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    FileScanOptions options;
    options.mode = ScanMode::Full;
    options.formats = {"jpg", "png"};
    auto index = std::make_shared<FileIndex>();
    const std::shared_ptr<FileScan> scan = MakeFileScan(disk->device, index, options);
    core::CancelToken cancel;
    const engine::Result stopped = scan->Run(cancel, [&](const ScanProgress& p) {
        if (p.phase == ScanPhase::FileSystems && p.volumeNumber == 2) cancel.Cancel();
    });
    ASSERT_EQ(stopped.code, ErrorCode::cancelled);
    EXPECT_FALSE(scan->CanContinue());
    // Saved now, the scan still names the formats it was asked for, though carving was never planned.
    EXPECT_EQ(scan->BuildSessionHeader().formats, options.formats);

    ASSERT_TRUE(scan->Run(core::CancelToken{}, {}).ok());
    EXPECT_EQ(test::files::ImportedLines(*index), test::files::ImportedLines(*SharedScan(ScanMode::Quick).index));
    EXPECT_EQ(CarvedSet(*index), CarvedSet(*SharedScan(ScanMode::Full).index));
    EXPECT_EQ(CarvingOpeners(*scan), 1u);
}

// A saved deep scan whose carving opener was never recorded cannot continue: it starts over,
// and since its index starts empty, so does carving, whatever position the file names.
TEST(FileScanRestart, ALoadedScanThatStartsOverCarvesFromTheStart) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    test::ScratchDir folder;
    const engine::session::SessionStore store(folder.Wide());
    engine::session::SessionHeader header;
    header.sourceId = disk->device->Info().id;
    header.mode = engine::session::ScanMode::kDeep;
    header.carvePosition = 60 * kMiB;
    FileIndex empty;
    ASSERT_TRUE(store.Save(header, empty).ok());

    LoadedScan loaded = LoadScanSession(disk->device, &store, L"Lost files", L"");
    ASSERT_TRUE(loaded.result.ok());
    EXPECT_FALSE(loaded.scan->CanContinue());
    ASSERT_TRUE(loaded.scan->Run(core::CancelToken{}, {}).ok());
    EXPECT_EQ(CarvedSet(*loaded.index), CarvedSet(*SharedScan(ScanMode::Deep).index));
}

}  // namespace
}  // namespace velmora::pages::files
