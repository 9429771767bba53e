// Imaging 1 GiB of a clean file (warm in the page cache) from the imaging page beside the
// engine's CreateImage alone and GNU ddrescue, interleaved round by round on the same source and
// target folder (a tmpfs, /dev/shm by default, so that the copy rather than the disk is
// measured). The page runs as in the program: its job thread copies while the UI thread takes
// every progress report and sector-map snapshot it posts and repaints the whole window (layout
// and painting into a recording context, at most once a 16 ms frame). Without and with SHA-256.
// Prints the medians (and fastest rounds) of the wall-clock times and of the processor time of
// the process, and what the page costs over the engine alone (target: under 3 %).
//   imaging_page_bench [rounds] [target folder]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_images.h"
#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/open_source.h"
#include "pages/imaging/imaging_page.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/widgets/button.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using Page = pages::imaging::ImagingPage;

bool Run(const bench::Argv& argv) { return bench::RunQuietly(argv); }

// The processor time of the whole process (every thread) that the last timed work took: on a
// machine shared with other work it varies far less than the wall-clock time.
double g_lastCpuSeconds = 0;

double Seconds(const std::function<bool()>& work) {
    const std::clock_t cpu = std::clock();
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return -1;
    g_lastCpuSeconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// On a loaded machine the fastest round is the one least disturbed by others.
double Fastest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

void Clean(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
}

// The UI thread of the program, reduced to what a run asks of it: queued work as soon as it is
// posted, animation ticks, and a repaint of the whole window whenever something asked for one,
// once a 16 ms frame at most.
class UiLoop {
public:
    UiLoop() {
        app::UiDispatcher::Instance().StartWith(
            [this] {
                {
                    std::lock_guard lock(mutex_);
                    woken_ = true;
                }
                wake_.notify_one();
                return true;
            },
            [](bool) {});
    }
    ~UiLoop() { app::UiDispatcher::Instance().Shutdown(); }
    UiLoop(const UiLoop&) = delete;
    UiLoop& operator=(const UiLoop&) = delete;

    bool Until(const std::function<bool()>& done, test::TestWindow& window) {
        using Clock = std::chrono::steady_clock;
        const auto limit = Clock::now() + std::chrono::minutes(10);
        auto lastPaint = Clock::now() - std::chrono::milliseconds(16);
        while (Clock::now() < limit) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(16), [this] { return woken_; });
                woken_ = false;
            }
            app::UiDispatcher::Instance().OnWake();
            if (done()) return true;
            if (Clock::now() - lastPaint < std::chrono::milliseconds(16)) continue;
            if (window.core.AnimationTimerRunning()) window.Tick(16);
            if (window.port.invalidates != seen_) {
                seen_ = window.port.invalidates;
                window.Paint();
                lastPaint = Clock::now();
                ++paints;
            }
        }
        return false;
    }
    int paints = 0;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    int seen_ = -1;
};

// The seconds from the click on Start to the page showing the finished image (the target check
// before it is the page's own extra and not timed); -1 when the run failed.
double PageImage(const std::string& source, const std::string& target, bool sha256, int& paints) {
    engine::io::OpenResult opened = engine::io::OpenPath(platform::Utf8ToWide(source));
    if (!opened.device) return -1;
    UiLoop loop;
    app::TaskRunner pool{2};
    test::TestWindow window{{1100, 900}};
    pages::imaging::ImagingPageServices services;
    services.runner = &pool;
    Page* page = window.SetRoot(std::make_unique<Page>(std::move(services)));
    page->OnShow();
    app::SourceHub::Get().SetSource(opened.device);
    page->sha256Toggle->SetOn(sha256);
    page->SetTargetText(platform::Utf8ToWide(target));
    double seconds = -1;
    if (loop.Until([page] { return !page->checking; }, window) &&
        page->readiness == pages::imaging::Readiness::NewImage) {
        seconds = Seconds([&] {
            page->Start();
            return loop.Until([page] { return page->phase == Page::Phase::Finished; }, window) && page->runResult.ok();
        });
    }
    paints = loop.paints;
    page->Shutdown();
    window.core.SetRoot(std::unique_ptr<ui::Widget>());
    pool.Shutdown();
    app::SourceHub::Get().SetSource(nullptr);
    return seconds;
}

struct Timings {
    std::vector<double> engine, page, ddrescue, engineSha, pageSha;
    std::vector<double> engineCpu, pageCpu, engineShaCpu, pageShaCpu;
    std::vector<int> paints;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string folder = argc > 2 ? argv[2] : "/dev/shm/velmora_imaging_page_bench";
    // The same source as imaging_bench: made once, kept for the next run.
    const std::string source = bench::ImagingSource();
    if (source.empty()) return 1;
    std::error_code error;
    fs::create_directories(folder, error);
    if (!Run({"ddrescue", "--version"})) {
        std::fprintf(stderr, "ddrescue (gddrescue) is needed\n");
        return 1;
    }
    const test::FixedTextEngine text;
    if (!app::SetLanguage(L"en")) return 1;
    Run({"cat", source});  // warm
    Timings t;
    int paints = 0;
    for (int round = 0; round < rounds; ++round) {
        Clean(folder);
        t.engine.push_back(Seconds([&] { return bench::EngineImage(source, folder + "/a.img", false); }));
        t.engineCpu.push_back(g_lastCpuSeconds);
        Clean(folder);
        t.page.push_back(PageImage(source, folder + "/b.img", false, paints));
        t.pageCpu.push_back(g_lastCpuSeconds);
        t.paints.push_back(paints);
        Clean(folder);
        t.ddrescue.push_back(Seconds([&] {
            return Run({"ddrescue", "-q", source, folder + "/c.img", folder + "/c.map"});
        }));
        Clean(folder);
        t.engineSha.push_back(Seconds([&] { return bench::EngineImage(source, folder + "/d.img", true); }));
        t.engineShaCpu.push_back(g_lastCpuSeconds);
        Clean(folder);
        t.pageSha.push_back(PageImage(source, folder + "/e.img", true, paints));
        t.pageShaCpu.push_back(g_lastCpuSeconds);
        Clean(folder);
        std::printf("round %d: engine %.3f page %.3f ddrescue %.3f | with SHA-256: engine %.3f page %.3f s\n", round + 1,
                    t.engine.back(), t.page.back(), t.ddrescue.back(), t.engineSha.back(), t.pageSha.back());
    }
    fs::remove_all(folder, error);
    const auto line = [](const char* name, const std::vector<double>& values) {
        std::printf("  %-24s median %6.3f s  fastest %6.3f s\n", name, Median(values), Fastest(values));
    };
    std::printf("1 GiB clean file (%d rounds; the page repainted %d times in its first round)\n", rounds,
                t.paints.front());
    line("CreateImage", t.engine);
    line("imaging page", t.page);
    line("ddrescue (mapfile)", t.ddrescue);
    line("CreateImage + SHA-256", t.engineSha);
    line("imaging page + SHA-256", t.pageSha);
    const auto cost = [](const std::vector<double>& page, const std::vector<double>& engine, double (*of)(const std::vector<double>&)) {
        return (of(page) / of(engine) - 1) * 100;
    };
    const auto median = [](const std::vector<double>& v) { return Median(v); };
    const auto fastest = [](const std::vector<double>& v) { return Fastest(v); };
    std::printf("  page over engine (target < 3 %%): without SHA-256 %+.1f %% (medians) %+.1f %% (fastest); "
                "with SHA-256 %+.1f %% / %+.1f %%\n",
                cost(t.page, t.engine, median), cost(t.page, t.engine, fastest), cost(t.pageSha, t.engineSha, median),
                cost(t.pageSha, t.engineSha, fastest));
    std::printf("  ddrescue over the page: %.2fx (medians)\n", Median(t.ddrescue) / Median(t.page));
    std::printf("processor time, medians: CreateImage %.3f s, page %.3f s (%+.1f %%); with SHA-256 %.3f s, "
                "page %.3f s (%+.1f %%)\n",
                Median(t.engineCpu), Median(t.pageCpu), cost(t.pageCpu, t.engineCpu, median), Median(t.engineShaCpu),
                Median(t.pageShaCpu), cost(t.pageShaCpu, t.engineShaCpu, median));
    return 0;
}
