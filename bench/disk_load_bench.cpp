// The overview page's disk load (every listed disk opened, its partition table read, its saved
// scans looked up) over 8 loop disks of 256 MiB, each with a GPT table of two partitions made by
// sgdisk at start, beside the bare listing of the machine's disks as the reference: the
// difference is what opening and reading the tables cost. Needs root for the loop devices; says
// so and measures nothing without.
//   disk_load_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "core/engine_result.h"
#include "pages/disk_loader.h"
#include "platform/folders.h"

namespace {

using namespace velmora;

constexpr int kDisks = 8;

std::string Output(const bench::Argv& argv) {
    std::string text;
    (void)bench::RunCapturing(argv, text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The images in a temporary folder and their loop devices, detached and removed at exit.
struct LoopDisks {
    std::filesystem::path folder;
    std::vector<std::string> devices;

    bool Make() {
        folder = std::filesystem::temp_directory_path() / ("velmora-disk-load-" + std::to_string(std::rand()));
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kDisks; ++i) {
            const std::string image = (folder / ("disk" + std::to_string(i) + ".img")).string();
            if (!bench::RunQuietly({"truncate", "-s", "256M", image}) ||
                !bench::RunQuietly({"sgdisk", "-q", "-n", "1:2048:+64M", "-t", "1:0700", "-n", "2:0:0", "-t", "2:8300", image})) {
                return false;
            }
            const std::string device = Output({"losetup", "-f", "--show", image});
            if (device.rfind("/dev/loop", 0) != 0) return false;
            devices.push_back(device);
        }
        return true;
    }
    ~LoopDisks() {
        for (const std::string& device : devices) (void)bench::RunQuietly({"losetup", "-d", device});
        std::error_code error;
        if (!folder.empty()) std::filesystem::remove_all(folder, error);
    }
};

void ListingOnly(benchmark::State& state) {
    const pages::DiskLoaderFns fns = pages::DefaultDiskLoader();
    for (auto _ : state) {
        engine::Result status;
        auto disks = fns.ListDisks(&status);
        benchmark::DoNotOptimize(disks);
    }
}
BENCHMARK(ListingOnly)->Unit(benchmark::kMillisecond);

void LoadAllDisks(benchmark::State& state) {
    std::size_t listed = 0;
    for (auto _ : state) {
        const pages::DiskLoadResult result = pages::LoadAllDisks(pages::DefaultDiskLoader());
        listed = result.disks.size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["disks"] = static_cast<double>(listed);
}
BENCHMARK(LoadAllDisks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!platform::IsProcessElevated()) {
        std::puts("disk_load_bench: loop devices need root; nothing measured");
        return 0;
    }
    LoopDisks disks;
    if (!disks.Make()) {
        std::puts("disk_load_bench: the loop disks could not be made (truncate, sgdisk, losetup); nothing measured");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
