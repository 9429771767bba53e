// The files page over the 4 GiB NTFS image of 100,000 files (bench/file_scan_bench_volume.sh),
// natively, in a window core on a fake port with the fixed text measurer, each contestant beside
// its reference in the same run and alternated with it:
//   1. from "Scan" (a quick scan started by the page) to the complete result list laid out and
//      painted, beside the engine's import of the same file system into a new catalogue alone
//      (target: the page adds under 10 %);
//   2. the frame time of the result list while it scrolls with all 100 folders open (100,100
//      rows), beside the same list with the folders closed (100 rows): one wheel notch, one
//      step of the scroll animation, a layout and a paint into the recording context per
//      frame, median of 200 frames (the portable part of a frame; Direct2D's drawing is in
//      bench/win32/data_widgets_benchmark);
//   3. recovery of every live file through the page's recovery flow into a tmpfs, beside
//      `tsk_recover -a` into the same tmpfs.
// Needs root for the tmpfs (the engine refuses a target on the file system of the image).
// Usage: build/release/bench/files_page_bench [runs]  (default 3). Build Release.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_images.h"
#include "core/cancel_token.h"
#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/fs/fs_kind.h"
#include "engine/index/import_file_system.h"
#include "engine/io/open_source.h"
#include "pages/files/file_scan.h"
#include "pages/files/files_page.h"
#include "pages/files/recovery_flow.h"
#include "platform/unicode/utf.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"

namespace {

namespace fsys = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
using bench::RunQuietly;

// Removes what `folder` holds, keeping the folder (a mount point).
void EmptyFolder(const fsys::path& folder) {
    std::error_code ec;
    for (const fsys::directory_entry& entry : fsys::directory_iterator(folder, ec)) fsys::remove_all(entry.path(), ec);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool PumpUntil(const std::function<bool()>& done, double limitSeconds = 1800) {
    const auto start = Clock::now();
    while (Seconds(start) < limitSeconds) {
        app::UiDispatcher::Instance().OnWake();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// The engine alone: the file system opened and imported into a new catalogue.
double ImportAlone(const std::shared_ptr<engine::io::BlockDevice>& device, std::uint64_t& entries) {
    const auto start = Clock::now();
    std::uint8_t status = 0;
    auto fileSystem = pages::files::OpenFileSystemAt(device, 0, device->Size(), engine::fs::kFsNtfs, status);
    if (!fileSystem) return -1;
    auto index = pages::files::MakeFileIndex();
    const core::CancelToken cancel;
    if (!engine::index::ImportFileSystem(fileSystem, *index, cancel, {}, 0).ok()) return -1;
    entries = index->EntryCount();
    return Seconds(start);
}

// One page in its window, with its own worker pool and sessions folder.
struct PageRig {
    explicit PageRig(const fsys::path& sessions) {
        pages::files::FilesPageServices services;
        services.runner = &pool;
        services.sessionsFolder = platform::Utf8ToWide(sessions.string());
        page = window.SetRoot(std::make_unique<pages::files::FilesPage>(std::move(services)));
    }
    ~PageRig() {
        page->Shutdown();
        PumpUntil([this] { return !page->IsBusy(); });
        window.core.SetRoot(std::unique_ptr<ui::Widget>());
        pool.Shutdown();
    }
    app::TaskRunner pool{4};
    test::FixedTextEngine text;
    test::TestWindow window{{1100, 720}};
    pages::files::FilesPage* page = nullptr;
};

// "Scan" to the complete result list: the quick scan run by the page, its list refreshed, laid
// out and painted once.
double PageScan(PageRig& rig, const std::shared_ptr<engine::io::BlockDevice>& device, std::uint64_t& listed) {
    pages::files::FilesPage& page = *rig.page;
    page.source = device;
    page.modeSwitch->SetSelected(0);
    page.UpdateToolbar();
    const auto start = Clock::now();
    page.StartScan();
    if (!PumpUntil([&] { return page.scanFinishedOnce && !page.IsBusy(); })) return -1;
    rig.window.Paint();
    const double seconds = Seconds(start);
    listed = page.index->EntryCount();
    return seconds;
}

// Median milliseconds of a frame while the list scrolls down by one notch per frame.
double ScrollFrame(PageRig& rig, int frames) {
    ui::TreeList& list = *rig.page->list;
    const ui::PointF at{list.bounds.x + list.bounds.width / 2, list.bounds.y + list.bounds.height / 2};
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        const auto start = Clock::now();
        rig.window.Wheel(at, -1);
        rig.window.Tick(16);  // the scroll animation's step
        rig.window.Paint();
        times.push_back(Seconds(start) * 1000);
    }
    if (list.ScrollPosition() <= 0) std::fprintf(stderr, "the list did not scroll\n");
    return Median(times);
}

void SetFoldersOpen(pages::files::FilesPage& page, bool open) {
    auto& model = page.list->Model();
    const auto& index = *page.index;
    for (std::uint32_t e = 2; e < index.EntryCount(); ++e) {
        const auto info = index.Entry(e);
        if (info.folder != 0 && info.parent == 0) model.SetExpanded(e + 1ull, open);  // path view: node = entry + 1
    }
    page.list->Refresh();
}

std::vector<std::uint32_t> LiveFiles(const engine::index::FileIndex& index) {
    std::vector<std::uint32_t> live;
    for (std::uint32_t e = 2; e < index.EntryCount(); ++e) {
        const auto info = index.Entry(e);
        if (info.folder == 0 && info.state == engine::index::EntryState::kLive) live.push_back(e);
    }
    return live;
}

double PageRecovery(const PageRig& rig, const std::vector<std::uint32_t>& live, const fsys::path& target,
                    std::uint64_t& written) {
    std::shared_ptr<const engine::recover::RecoverReport> report;
    pages::files::RecoveryFlow::Callbacks callbacks;
    callbacks.onFinished = [&](std::shared_ptr<const engine::recover::RecoverReport> r, const std::wstring&) {
        report = std::move(r);
    };
    pages::files::RecoveryFlow flow(callbacks);
    engine::recover::RecoverOptions options;
    options.targetFolder = platform::Utf8ToWide(target.string());
    fsys::create_directories(target);
    const auto start = Clock::now();
    const std::uint64_t bytes = pages::files::SizeSelection(*rig.page->index, live).bytes;
    if (!flow.Start(options, rig.page->index, live, rig.page->source->Info(), bytes)) return -1;
    if (!PumpUntil([&] { return report != nullptr; })) return -1;
    const double seconds = Seconds(start);
    written = report->recovered;
    if (!report->result.ok()) std::fprintf(stderr, "recovery: error %d\n", static_cast<int>(report->result.code));
    return seconds;
}

std::uint64_t FilesBelow(const fsys::path& folder) {
    std::uint64_t count = 0;
    for (const auto& e : fsys::recursive_directory_iterator(folder)) count += e.is_regular_file() ? 1 : 0;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fsys::path image = bench::FilesScanVolume();
    if (image.empty()) return 1;
    const fsys::path dir = image.parent_path();
    const fsys::path scratch = dir / "page-scratch";
    fsys::remove_all(scratch);
    fsys::create_directories(scratch / "target");
    if (!RunQuietly({"mount", "-t", "tmpfs", "-o", "size=2g", "files-page-bench", (scratch / "target").string()})) {
        std::fprintf(stderr, "mounting a tmpfs needs root\n");
        return 1;
    }
    (void)RunQuietly({"cat", image.string()});  // a warm page cache for every contestant
    (void)app::SetLanguage(L"en");
    app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
    auto opened = engine::io::OpenPath(platform::Utf8ToWide(image.string()));
    if (!opened.device) {
        std::fprintf(stderr, "the image does not open\n");
        return 1;
    }

    std::vector<double> importTimes, scanTimes, closedFrames, openFrames, recoverTimes, tskTimes;
    std::uint64_t entries = 0, listed = 0, rows = 0, recovered = 0, tskFiles = 0, live = 0;
    for (int run = 0; run < runs; ++run) {
        fsys::remove_all(scratch / "sessions");
        fsys::create_directories(scratch / "sessions");
        PageRig rig(scratch / "sessions");
        // Reference and subject in turn, the order swapped every run.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (run % 2 == 0)) {
                importTimes.push_back(ImportAlone(opened.device, entries));
            } else {
                scanTimes.push_back(PageScan(rig, opened.device, listed));
            }
        }
        SetFoldersOpen(*rig.page, false);
        closedFrames.push_back(ScrollFrame(rig, 200));
        SetFoldersOpen(*rig.page, true);
        rows = static_cast<std::uint64_t>(rig.page->list->Model().RowCount());
        openFrames.push_back(ScrollFrame(rig, 200));

        const std::vector<std::uint32_t> files = LiveFiles(*rig.page->index);
        live = files.size();
        for (int turn = 0; turn < 2; ++turn) {
            EmptyFolder(scratch / "target");
            if ((turn == 0) == (run % 2 == 0)) {
                const auto start = Clock::now();
                (void)RunQuietly({"tsk_recover", "-a", image.string(), (scratch / "target" / "tsk").string()});
                tskTimes.push_back(Seconds(start));
                tskFiles = FilesBelow(scratch / "target" / "tsk");
            } else {
                recoverTimes.push_back(PageRecovery(rig, files, scratch / "target" / "page", recovered));
            }
        }
        std::fprintf(stderr, "run %d: import %.2f s, page scan %.2f s, frame %.3f / %.3f ms, recover %.2f s, tsk %.2f s\n",
                     run + 1, importTimes.back(), scanTimes.back(), closedFrames.back(), openFrames.back(),
                     recoverTimes.back(), tskTimes.back());
    }
    EmptyFolder(scratch / "target");
    (void)RunQuietly({"umount", (scratch / "target").string()});
    app::UiDispatcher::Instance().Shutdown();

    const double importMedian = Median(importTimes);
    const double scanMedian = Median(scanTimes);
    std::printf("files page over %s (%llu catalogue entries), medians of %d runs:\n", image.string().c_str(),
                static_cast<unsigned long long>(entries), runs);
    std::printf("  engine import alone            %8.2f s\n", importMedian);
    std::printf("  page: Scan to complete list    %8.2f s   (%+.1f %% beside the import; %llu entries)\n", scanMedian,
                importMedian > 0 ? (scanMedian / importMedian - 1) * 100 : 0.0, static_cast<unsigned long long>(listed));
    std::printf("  scroll frame, 100 folders shut %8.3f ms\n", Median(closedFrames));
    std::printf("  scroll frame, %llu rows     %8.3f ms\n", static_cast<unsigned long long>(rows), Median(openFrames));
    std::printf("  tsk_recover -a                 %8.2f s   (%llu files)\n", Median(tskTimes),
                static_cast<unsigned long long>(tskFiles));
    std::printf("  page: recover all live files   %8.2f s   (%llu of %llu files)\n", Median(recoverTimes),
                static_cast<unsigned long long>(recovered), static_cast<unsigned long long>(live));
    return 0;
}
