// Enumerating a FAT32 volume of 20,000 files (in 20 folders, 3,000 of them deleted) beside The
// Sleuth Kit's `fls -r -p` on the same image in the same run; page cache warm for both. The reader
// is timed from opening the image to the last batch, with and without the deep pass (the search of
// the free clusters for lost directories); fls is timed as a whole process, its output discarded.
// The image is made with mkfs.fat and mtools in the temporary folder on first use.
//   fat_enumerate_bench [runs]     (default 7; medians are reported)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "core/cancel_token.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/io/open_source.h"
#include "platform/unicode/utf.h"

namespace {

using namespace velmora;
namespace stdfs = std::filesystem;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 1000;
constexpr int kDeletedPerFolder = 150;

class CountingSink final : public engine::fs::IFsEntrySink {
public:
    void OnEntries(const std::vector<engine::fs::FsEntry>& batch) override { entries += batch.size(); }
    std::uint64_t entries = 0;
};

// Long names whose first characters differ, so that mtools finds each 8.3 alias at once.
std::string FileName(int index) {
    char name[40];
    std::snprintf(name, sizeof(name), "%05d Quarterly report.txt", index);
    return name;
}

bool Run(const bench::Argv& argv, const bench::RunOptions& options = {}) {
    bench::RunOptions shown = options;
    shown.shown = true;
    return bench::RunQuietly(argv, shown);
}

// Builds the volume once: 20 folders of 1,000 small files, then 150 deleted in each.
bool EnsureImage(const stdfs::path& image) {
    if (stdfs::exists(image)) return true;
    const stdfs::path work = stdfs::temp_directory_path() / "velmora_fat_bench_src";
    stdfs::remove_all(work);
    for (int d = 0; d < kFolders; ++d) {
        const stdfs::path folder = work / ("folder" + std::to_string(d));
        stdfs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            std::ofstream(folder / FileName(f)) << "file " << d << '/' << f << '\n';
        }
    }
    const std::string partial = image.string() + ".part";
    stdfs::remove(partial);
    const std::string rc = (work / "mtoolsrc").string();
    std::ofstream(rc) << "MTOOLS_SKIP_CHECK=1\n";
    bool ok = Run({"mkfs.fat", "-C", "-F", "32", "-S", "512", "-s", "1", partial, "65536"}, {.output = "/dev/null"});
    const bench::RunOptions mtools{.environment = {"MTOOLSRC=" + rc}};
    for (int d = 0; ok && d < kFolders; ++d) {
        ok = Run({"mcopy", "-s", "-i", partial, (work / ("folder" + std::to_string(d))).string(), "::/"}, mtools);
        bench::Argv remove = {"mdel", "-i", partial};
        for (int f = 0; f < kDeletedPerFolder; ++f) remove.push_back("::/folder" + std::to_string(d) + "/" + FileName(f * 6));
        ok = ok && Run(remove, mtools);
    }
    stdfs::remove_all(work);
    if (!ok) return false;
    stdfs::rename(partial, image);
    return true;
}

template <class F>
double MedianSeconds(int runs, F&& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) return -1;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool Enumerate(const stdfs::path& image, bool deep, std::uint64_t& entries) {
    const engine::io::OpenResult opened = engine::io::OpenPath(platform::Utf8ToWide(image.string()));
    if (!opened.result.ok()) return false;
    engine::Result result;
    auto reader = engine::fs::fat::OpenFatFileSystem(opened.device, result);
    if (!reader) return false;
    reader->SetDeepPass(deep);
    CountingSink sink;
    if (!reader->Enumerate(sink, core::CancelToken{}, {}).ok()) return false;
    entries = sink.entries;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Flags meant for the Google Benchmark programs (scripts/run passes its arguments to all) are ignored.
    const int runs = argc > 1 && argv[1][0] != '-' ? std::max(1, std::atoi(argv[1])) : 7;
    const stdfs::path image = stdfs::temp_directory_path() / "velmora_fat_bench_20000.img";
    if (!EnsureImage(image)) {
        std::fprintf(stderr, "fat_enumerate_bench: cannot make %s (needs mkfs.fat and mtools)\n", image.c_str());
        return 1;
    }
    std::uint64_t quickEntries = 0;
    std::uint64_t deepEntries = 0;
    // One untimed round of each warms the page cache.
    const bench::Argv fls = {"fls", "-r", "-p", image.string()};
    if (!Run(fls, {.output = "/dev/null"}) || !Enumerate(image, false, quickEntries)) {
        std::fprintf(stderr, "fat_enumerate_bench: fls or the reader failed\n");
        return 1;
    }
    const double flsSeconds = MedianSeconds(runs, [&] { return Run(fls, {.output = "/dev/null"}); });
    const double quickSeconds = MedianSeconds(runs, [&] { return Enumerate(image, false, quickEntries); });
    const double deepSeconds = MedianSeconds(runs, [&] { return Enumerate(image, true, deepEntries); });
    std::printf("FAT32, %d files (%d deleted) in %d folders; medians of %d runs\n", kFolders * kFilesPerFolder,
                kFolders * kDeletedPerFolder, kFolders, runs);
    std::printf("  fls -r -p                 %8.3f s\n", flsSeconds);
    std::printf("  reader, quick (%6llu)    %8.3f s   %.1fx faster than fls\n",
                static_cast<unsigned long long>(quickEntries), quickSeconds, flsSeconds / quickSeconds);
    std::printf("  reader, deep pass (%6llu) %7.3f s   %.1fx faster than fls\n",
                static_cast<unsigned long long>(deepEntries), deepSeconds, flsSeconds / deepSeconds);
    return 0;
}
