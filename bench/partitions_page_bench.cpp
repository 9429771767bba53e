// The partitions page's search, quick and deep, from the press of "search" to the paint that shows
// the last row, beside the engine's search alone with the same options, interleaved in one run,
// warm (the image read once before). The image: 8 GiB sparse, GPT with six partitions (NTFS
// 1 GiB, ext4 2 GiB, FAT32 1.5 GiB, XFS 1 GiB, exFAT 1 GiB, FAT16 512 MiB), sectors 0-33 and the
// last 33 zeroed; made once in the temporary folder (root: loop devices with partition nodes,
// sgdisk, mkntfs, mkfs.ext4, mkfs.fat, mkfs.xfs, mkfs.exfat).
// The page runs as in the program: its worker pool, the UI queue drained every 2 ms and the window
// laid out and painted (fixed text measurer, recording render context) at most every 16 ms while
// rows arrive; the two runs alternate which goes first.
//
// usage: partitions_page_bench [ROUNDS]   (default 5; medians are printed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/part/partition_search.h"
#include "image_device.h"
#include "pages/partitions/partitions_page.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

std::filesystem::path ImagePath() {
    return std::filesystem::temp_directory_path() / "velmora_partitions_page_bench_gpt6.img";
}

bool EnsureImage() {
    const std::filesystem::path path = ImagePath();
    if (std::filesystem::exists(path)) return true;
    const std::filesystem::path script = std::filesystem::temp_directory_path() / "velmora_partitions_page_bench.sh";
    std::ofstream(script)
        << "set -e; IMG=\"$1.part\"\n"
        << "truncate -s 8G \"$IMG\"\n"
           "sgdisk -n 1:2048:+1G -t 1:0700 -n 2:0:+2G -t 2:8300 -n 3:0:+1536M -t 3:0700 -n 4:0:+1G -t 4:8300 "
           "-n 5:0:+1G -t 5:0700 -n 6:0:+512M -t 6:0700 \"$IMG\" >/dev/null\n"
           "L=$(losetup -f --show \"$IMG\"); trap 'partx -d $L 2>/dev/null; losetup -d $L' EXIT\n"
           "partx -a $L 2>/dev/null || true; for i in $(seq 50); do [ -b ${L}p6 ] && break; sleep 0.1; done\n"
           "mkntfs -q -F -Q -p 2048 -H 255 -S 63 ${L}p1 >/dev/null 2>&1; mkfs.ext4 -q -F ${L}p2\n"
           "mkfs.fat -F 32 ${L}p3 >/dev/null; mkfs.xfs -q -f -K ${L}p4; mkfs.exfat ${L}p5 >/dev/null\n"
           "mkfs.fat -F 16 ${L}p6 >/dev/null\n"
           "trap - EXIT; partx -d $L; losetup -d $L\n"
           "dd if=/dev/zero of=\"$IMG\" bs=512 count=34 conv=notrunc status=none\n"
           "dd if=/dev/zero of=\"$IMG\" bs=512 seek=$(( $(stat -c %s \"$IMG\") / 512 - 33 )) count=33 conv=notrunc "
           "status=none\n"
        << "mv \"$IMG\" \"$1\"\n";
    // The image's path reaches the script as its argument, never inside its text.
    const bool made = bench::RunQuietly({"bash", script.string(), path.string()}, {.shown = true});
    std::filesystem::remove(script);
    return made && std::filesystem::exists(path);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Run {
    double seconds = 0;
    std::size_t found = 0;
};

std::shared_ptr<engine::io::BlockDevice> Open() {
    return bench::OpenImageFileDevice(platform::Utf8ToWide(ImagePath().string()));
}

// The engine alone, with the options the page gives it for a GPT table on a disk without one.
Run EngineSearch(bool deep) {
    const auto device = Open();
    engine::part::SearchOptions options;
    options.deep = deep ? 1 : 0;
    options.scheme = pages::partitions::kKindGpt;
    // On a thread of its own, as the page's search runs on a worker.
    Run run;
    std::thread worker([&] {
        const auto started = Clock::now();
        const auto found = engine::part::SearchPartitions(*device, options, nullptr, {}, {});
        run = {Seconds(Clock::now() - started), found.size()};
    });
    worker.join();
    return run;
}

// The page: source loaded and GPT chosen beforehand; timed from "search" to the paint after the
// search finished with every row in the table.
Run PageSearch(bool deep) {
    test::FixedTextEngine text;
    test::TestWindow window{{1100 - 208, 720}};
    app::TaskRunner pool{2};
    pages::partitions::PartitionsPageServices services;
    services.runner = &pool;
    auto* page = window.SetRoot(std::make_unique<pages::partitions::PartitionsPage>(std::move(services)));
    page->OnShow();
    app::SourceHub::Get().SetSource(Open());
    auto& ui = app::UiDispatcher::Instance();
    while (!(page->model.loaded && page->opState == pages::partitions::PartitionsPage::kIdle)) {
        ui.OnWake();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    page->ChangeWriteKind(pages::partitions::kKindGpt);
    ui.OnWake();
    window.core.Layout();
    (void)window.Paint();

    const auto started = Clock::now();
    page->StartSearch(deep);
    auto lastPaint = started;
    while (page->searching) {
        ui.OnWake();
        if (Clock::now() - lastPaint >= std::chrono::milliseconds(16)) {
            window.core.Layout();
            (void)window.Paint();
            lastPaint = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ui.OnWake();
    window.core.Layout();
    (void)window.Paint();
    const Run run{Seconds(Clock::now() - started), page->model.rows.size()};

    window.SetRoot(std::unique_ptr<ui::Widget>());
    pool.Shutdown();
    ui.OnWake();
    app::SourceHub::Get().SetSource(nullptr);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!EnsureImage()) {
        std::fprintf(stderr, "cannot make the image (root, loop devices and the mkfs tools are needed)\n");
        return 1;
    }
    (void)app::SetLanguage(L"en");
    app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
    (void)EngineSearch(true);  // warm: every byte once through the page cache
    for (const bool deep : {false, true}) {
        std::vector<double> engineTimes, pageTimes;
        std::size_t engineFound = 0, pageRows = 0;
        for (int round = 0; round < rounds; ++round) {
            // Alternating which runs first, so that neither always meets the caches the other left.
            Run e;
            Run p;
            if (round % 2 == 0) {
                e = EngineSearch(deep);
                p = PageSearch(deep);
            } else {
                p = PageSearch(deep);
                e = EngineSearch(deep);
            }
            engineTimes.push_back(e.seconds);
            pageTimes.push_back(p.seconds);
            engineFound = e.found;
            pageRows = p.found;
        }
        const double e = Median(engineTimes), p = Median(pageTimes);
        std::printf("%s search, 8 GiB GPT image, six partitions, median of %d rounds\n", deep ? "deep" : "quick",
                    rounds);
        std::printf("  engine alone  %8.3f s  (%zu found)\n", e, engineFound);
        std::printf("  page          %8.3f s  (%zu rows)   page adds %+.1f %%\n", p, pageRows,
                    e > 0 ? (p / e - 1) * 100 : 0);
    }
    app::UiDispatcher::Instance().Shutdown();
    return 0;
}
