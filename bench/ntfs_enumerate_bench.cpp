// Enumerating an NTFS volume of 100,000 files beside The Sleuth Kit's `fls -r -p` on the same
// image, in the same run. Target: the reader at least 10x faster than fls. The volume is made
// once by bench/ntfs_bench_volume.sh (ntfs-3g, about a minute) and kept in the temporary folder.
// Build Release for figures that mean anything.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/cancel_token.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "bench_programs.h"
#include "engine/io/open_source.h"
#include "platform/unicode/utf.h"

namespace {

struct Volume {
    std::filesystem::path image;
    bool ok = false;
};

const Volume& PreparedVolume() {
    static const Volume volume = [] {
        Volume v;
        v.image = std::filesystem::temp_directory_path() / "velmora_ntfs_bench" / "ntfs_100k.img";
        v.ok = velmora::bench::RunQuietly({std::string(VELMORA_SOURCE_DIR) + "/bench/ntfs_bench_volume.sh", v.image.string()},
                                          {.shown = true}) &&
               std::filesystem::exists(v.image);
        return v;
    }();
    return volume;
}

class CountingSink final : public velmora::engine::fs::IFsEntrySink {
public:
    void OnEntries(const std::vector<velmora::engine::fs::FsEntry>& batch) override { entries += batch.size(); }
    std::uint64_t entries = 0;
};

void BM_VelmoraEnumerate(benchmark::State& state) {
    const Volume& volume = PreparedVolume();
    if (!volume.ok) return state.SkipWithError("the benchmark volume could not be made (ntfs-3g, FUSE)");
    std::uint64_t entries = 0;
    for (auto _ : state) {
        // Opened anew each time, so nothing of the MFT stays cached in the reader.
        const auto opened = velmora::engine::io::OpenPath(velmora::platform::Utf8ToWide(volume.image.string()));
        velmora::engine::Result result;
        auto reader = velmora::engine::fs::ntfs::NtfsVolume::Open(opened.device, result);
        if (!reader) return state.SkipWithError("open failed");
        CountingSink sink;
        velmora::core::CancelToken cancel;
        if (!reader->Enumerate(sink, cancel, {}).ok()) return state.SkipWithError("enumeration failed");
        entries = sink.entries;
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_FlsListing(benchmark::State& state) {
    const Volume& volume = PreparedVolume();
    if (!volume.ok) return state.SkipWithError("the benchmark volume could not be made (ntfs-3g, FUSE)");
    const velmora::bench::Argv command = {"fls", "-r", "-p", volume.image.string()};
    for (auto _ : state) {
        if (!velmora::bench::RunQuietly(command, {.output = "/dev/null", .shown = true})) {
            return state.SkipWithError("fls failed (package sleuthkit)");
        }
    }
}

BENCHMARK(BM_VelmoraEnumerate)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FlsListing)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Prints the usual table, then how many times faster the reader was than fls.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.seconds.find("BM_VelmoraEnumerate/min_time:2.000/real_time");
    const auto fls = reporter.seconds.find("BM_FlsListing/min_time:2.000/real_time");
    if (ours != reporter.seconds.end() && fls != reporter.seconds.end() && ours->second > 0)
        std::printf("enumeration is %.1fx faster than fls -r -p (target 10x)\n", fls->second / ours->second);
    benchmark::Shutdown();
    return 0;
}
