// Listing (the whole import into the catalogue) and recovering every live file of three volumes,
// each beside The Sleuth Kit on the same image in the same run: `fls -r -p` for the listing,
// `tsk_recover -a` for the recovery. The volumes are made on first use with the real tools and
// kept in $VELMORA_BENCH_DIR (default /var/tmp/velmora-bench):
//   ext4    100,000 files in 100 folders (1-15 KiB), mke2fs -d
//   NTFS    100,000 files in 100 folders (1-45 KiB), mkntfs and ntfs-3g (needs root and FUSE)
//   FAT32    20,000 files in 20 folders (1-63 KiB), mkfs.fat and mcopy
// Images are read once before the runs (warm page cache); recovered files go to a folder on
// tmpfs (/dev/shm, or $VELMORA_BENCH_OUT), emptied between runs. Each measurement is taken several
// times, alternating with the peer, and reported as minimum, median and maximum: the machine is
// shared. Processor time is printed beside wall time: where the scheduler shares the machine by
// session (Linux autogroups), a busy machine gives the whole run about one core however many
// threads it has, and the wall times then follow the processor times.
// Usage: build/release/bench/readers_bench [rounds (default 5)] [ext4|ntfs|fat32 ...] [--alone] [--list] [--fresh]
// [--compare]
// (--alone leaves the peers out, for profiling Velmora by itself; --list measures the listings only;
// --fresh measures each listing as a process of its own, as a user runs it, beside `fls -r -p`;
// --compare checks in the first round that every file tsk_recover wrote is in ours with the same bytes.)
// readers_bench --dump ext4|ntfs|fat32 IMAGE prints the whole listing, one entry a line, in import order:
// the same output before and after a change shows the listing unchanged.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_programs.h"

#include "core/cancel_token.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/index/import_file_system.h"
#include "engine/index/open_file_system.h"
#include "engine/io/open_source.h"
#include "engine/recover/recover_files.h"
#include "platform/unicode/utf.h"

namespace {

namespace fsys = std::filesystem;
using namespace velmora::engine;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor time (user and system) of this process and of its finished children: on a shared
// machine it tells the work apart from the waiting for a core.
double CpuSeconds(int who, bool systemOnly = false) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return (systemOnly ? 0.0 : seconds(usage.ru_utime)) + seconds(usage.ru_stime);
}

// Runs a tool; its output and errors are shown.
bool Run(const velmora::bench::Argv& argv) { return velmora::bench::RunQuietly(argv, {.shown = true}); }
// Runs a tool whose output is not wanted.
bool RunQuiet(const velmora::bench::Argv& argv) { return velmora::bench::RunQuietly(argv); }

std::size_t FilesBelow(const fsys::path& folder) {
    std::size_t files = 0;
    std::error_code ec;
    for (const auto& entry : fsys::recursive_directory_iterator(folder, ec)) files += entry.is_regular_file() ? 1 : 0;
    return files;
}

struct Volume {
    const char* name;
    fs::FsKind kind;
    int folders;
    int filesPerFolder;
    int minKiB;
    int spreadKiB;
    const char* make;  // shell: $tree holds the files, $img is the image to make, $work a scratch folder
};

// The tree is written by Python (file sizes from a fixed hash, content from one random block),
// then turned into a volume by each kind's own tools.
const Volume kVolumes[] = {
    {"ext4", fs::kFsExt4, 100, 1000, 1, 15,
     "truncate -s 3G \"$img\"; mke2fs -q -F -t ext4 -N 120000 -d \"$tree\" \"$img\""},
    {"ntfs", fs::kFsNtfs, 100, 1000, 1, 45,
     "truncate -s 4G \"$img\"; mkntfs -F -Q -q \"$img\"; mkdir -p \"$work/mnt\"; ntfs-3g \"$img\" \"$work/mnt\"; "
     "cp -r \"$tree\"/. \"$work/mnt\"/; umount \"$work/mnt\""},
    {"fat32", fs::kFsFat32, 20, 1000, 1, 63,
     "truncate -s 2G \"$img\"; mkfs.fat -F 32 -n READERS \"$img\" >/dev/null; "
     "MTOOLS_SKIP_CHECK=1 mcopy -s -i \"$img\" \"$tree\"/* ::/"},
};

bool MakeVolume(const Volume& v, const fsys::path& image) {
    const std::string script =
        "set -e; work=$(mktemp -d -p /var/tmp); trap 'mountpoint -q \"$work/mnt\" && umount \"$work/mnt\"; "
        "rm -rf \"$work\"' EXIT; tree=\"$work/tree\"; img=\"$1.part\"\n"
        "/usr/bin/python3 - \"$tree\" <<'PY'\n"
        "import os, sys\n"
        "root, block = sys.argv[1], os.urandom(1 << 20)\n"
        "for f in range(" + std::to_string(v.folders) + "):\n"
        "    d = os.path.join(root, 'folder%03d' % f)\n"
        "    os.makedirs(d)\n"
        "    for i in range(" + std::to_string(v.filesPerFolder) + "):\n"
        "        n = " + std::to_string(v.minKiB * 1024) + " + ((f * 1000 + i) * 2654435761 % " +
        std::to_string(v.spreadKiB * 1024) + ")\n"
        "        with open(os.path.join(d, 'file%05d.bin' % i), 'wb') as o:\n"
        "            o.write(block[(i * 4096) % 524288:][:n])\n"
        "PY\n" + std::string(v.make) + "\nmv \"$img\" \"$1\"\n";
    const fsys::path file = image.string() + ".sh";
    std::FILE* out = std::fopen(file.string().c_str(), "w");
    if (out == nullptr) return false;
    std::fputs(script.c_str(), out);
    std::fclose(out);
    // The image's path reaches the script as its argument, never inside its text.
    const bool made = Run({"bash", file.string(), image.string()});
    fsys::remove(file);
    return made && fsys::exists(image);
}

struct Spread {
    std::vector<double> runs;
    void Add(double s) { runs.push_back(s); }
    [[nodiscard]] double Min() const { return *std::min_element(runs.begin(), runs.end()); }
    [[nodiscard]] double Max() const { return *std::max_element(runs.begin(), runs.end()); }
    [[nodiscard]] double Median() const {
        std::vector<double> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

void Print(const char* what, const Spread& ours, const Spread& theirs, const char* peer) {
    std::printf("  %-8s velmora %6.2f s [%5.2f-%5.2f]   %-12s %6.2f s [%5.2f-%5.2f]   %5.2fx faster\n", what,
                ours.Median(), ours.Min(), ours.Max(), peer, theirs.Median(), theirs.Min(), theirs.Max(),
                theirs.Median() / ours.Median());
}

struct Imported {
    std::shared_ptr<io::BlockDevice> device;
    std::unique_ptr<index::FileIndex> catalogue;
};

Imported Import(const fsys::path& image, fs::FsKind kind) {
    Imported out;
    out.device = io::OpenPath(velmora::platform::Utf8ToWide(image.string())).device;
    if (!out.device) return out;
    Result error;
    std::shared_ptr<fs::IFileSystem> reader = index::OpenFileSystemOfKind(out.device, kind, error);
    if (!reader) return out;
    // VELMORA_BENCH_NTFS_THREADS sets how many threads parse the MFT (1: the caller's alone).
    if (const char* threads = std::getenv("VELMORA_BENCH_NTFS_THREADS"); threads != nullptr)
        if (auto* ntfs = dynamic_cast<fs::ntfs::NtfsVolume*>(reader.get()); ntfs != nullptr)
            ntfs->SetParseSplit({static_cast<unsigned>(std::atoi(threads)), 0});
    out.catalogue = std::make_unique<index::FileIndex>();
    if (!index::ImportFileSystem(reader, *out.catalogue, velmora::core::CancelToken{}, {}, index::kTopEntry).ok())
        out.catalogue.reset();
    return out;
}

bool gAlone = false;
bool gListOnly = false;
bool gFresh = false;
bool gCompare = false;
std::string gSelf;

const Volume* VolumeNamed(const std::string& name) {
    for (const Volume& v : kVolumes)
        if (name == v.name) return &v;
    return nullptr;
}

// One listing in this process, then out: what a fresh process costs (the catalogue's teardown
// is not part of the listing a user waits for).
int ImportOnce(const Volume& v, const fsys::path& image) {
    const Imported imported = Import(image, v.kind);
    std::fflush(stdout);
    std::_Exit(imported.catalogue ? 0 : 1);
}

int DumpListing(const Volume& v, const fsys::path& image) {
    const Imported imported = Import(image, v.kind);
    if (!imported.catalogue) return 1;
    const index::FileIndex& catalogue = *imported.catalogue;
    for (std::uint64_t i = 2; i < catalogue.EntryCount(); ++i) {
        const index::EntryInfo e = catalogue.Entry(static_cast<std::uint32_t>(i));
        std::printf("%s\t%u\t%016llx\t%u%u%u\t%llu\t%llu\t%llu\t%08x\t%04x\n",
                    velmora::platform::WideToUtf8(catalogue.PathOf(static_cast<std::uint32_t>(i))).c_str(), e.parent,
                    static_cast<unsigned long long>(e.key), e.folder, e.state, e.kind,
                    static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(e.modified),
                    static_cast<unsigned long long>(e.created), e.attributes, e.hintFlags);
    }
    return 0;
}

// Each listing a process of its own, alternating with the peer's.
void FreshListings(const Volume& v, const fsys::path& image, int rounds) {
    Spread ours, theirs, cpuOurs, cpuTheirs, startOnly;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        Run({gSelf, "--start-only"});
        startOnly.Add(Seconds(start));
        start = std::chrono::steady_clock::now();
        double before = CpuSeconds(RUSAGE_CHILDREN);
        if (!gAlone) {
            RunQuiet({"fls", "-r", "-p", image.string()});
            theirs.Add(Seconds(start));
            cpuTheirs.Add(CpuSeconds(RUSAGE_CHILDREN) - before);
        }
        start = std::chrono::steady_clock::now();
        before = CpuSeconds(RUSAGE_CHILDREN);
        Run({gSelf, "--import-once", v.name, image.string()});
        ours.Add(Seconds(start));
        cpuOurs.Add(CpuSeconds(RUSAGE_CHILDREN) - before);
    }
    if (gAlone) {
        theirs = ours;
        cpuTheirs = cpuOurs;
    }
    Print("fresh", ours, theirs, "fls -r -p");
    Print("fr. cpu", cpuOurs, cpuTheirs, "fls -r -p");
    // What any process of this program costs before it lists anything (loading its libraries).
    std::printf("  start alone %5.3f s [%5.3f-%5.3f]: the listing itself %5.3f s, %5.2fx faster than fls -r -p\n",
                startOnly.Median(), startOnly.Min(), startOnly.Max(), ours.Median() - startOnly.Median(),
                theirs.Median() / std::max(1e-6, ours.Median() - startOnly.Median()));
    std::fflush(stdout);
}

bool BenchVolume(const Volume& v, const fsys::path& dir, int rounds) {
    const fsys::path image = dir / (std::string("readers_") + v.name + ".img");
    if (!fsys::exists(image)) {
        std::printf("%s: making the volume (once)...\n", v.name);
        std::fflush(stdout);
        if (!MakeVolume(v, image)) {
            std::printf("%s: could not make the volume\n", v.name);
            return false;
        }
    }
    RunQuiet({"cat", image.string()});
    if (gFresh) {
        std::printf("%s: each listing a fresh process, %d rounds\n", v.name, rounds);
        FreshListings(v, image, rounds);
        return true;
    }
    const char* outSetting = std::getenv("VELMORA_BENCH_OUT");
    const fsys::path out =
        outSetting != nullptr ? fsys::path(outSetting) : fsys::path("/dev/shm") / "velmora-readers-bench";
    const fsys::path ours = out / "velmora";
    const fsys::path theirs = out / "tsk";
    Spread listOurs, listTheirs, listCpuOurs, listCpuTheirs;
    Spread recoverOurs, recoverTheirs, cpuOurs, cpuTheirs, sysOurs, sysTheirs, mainOurs;
    std::uint32_t recovered = 0, failed = 0;
    std::uint64_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        const double flsCpuBefore = CpuSeconds(RUSAGE_CHILDREN);
        if (!gAlone && !RunQuiet({"fls", "-r", "-p", image.string()})) return false;
        listTheirs.Add(Seconds(start));
        listCpuTheirs.Add(CpuSeconds(RUSAGE_CHILDREN) - flsCpuBefore);
        start = std::chrono::steady_clock::now();
        const double listCpuBefore = CpuSeconds(RUSAGE_SELF);
        Imported imported = Import(image, v.kind);
        listOurs.Add(Seconds(start));
        listCpuOurs.Add(CpuSeconds(RUSAGE_SELF) - listCpuBefore);
        if (!imported.catalogue) {
            std::printf("%s: the reader refused the volume\n", v.name);
            return false;
        }

        if (gListOnly) continue;
        fsys::remove_all(out);
        fsys::create_directories(ours);
        recover::RecoverOptions options;
        options.targetFolder = velmora::platform::Utf8ToWide(ours.string());
        start = std::chrono::steady_clock::now();
        const double cpuBefore = CpuSeconds(RUSAGE_SELF);
        const double sysBefore = CpuSeconds(RUSAGE_SELF, true);
        const double mainBefore = CpuSeconds(RUSAGE_THREAD);
        const recover::RecoverReport report = recover::RecoverFiles(
            *imported.catalogue, {index::kTopEntry}, imported.device->Info(), options, nullptr, {},
            [](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{}; }, {});
        recoverOurs.Add(Seconds(start));
        cpuOurs.Add(CpuSeconds(RUSAGE_SELF) - cpuBefore);
        sysOurs.Add(CpuSeconds(RUSAGE_SELF, true) - sysBefore);
        mainOurs.Add(CpuSeconds(RUSAGE_THREAD) - mainBefore);
        recovered = report.recovered;
        failed = report.failed;
        bytes = report.bytesWritten;
        if (!gCompare) fsys::remove_all(out);
        fsys::create_directories(theirs);
        start = std::chrono::steady_clock::now();
        const double childBefore = CpuSeconds(RUSAGE_CHILDREN);
        const double childSysBefore = CpuSeconds(RUSAGE_CHILDREN, true);
        if (!gAlone && !velmora::bench::RunQuietly({"tsk_recover", "-a", image.string(), theirs.string()},
                                                   {.output = "/dev/null", .shown = true})) {
            return false;
        }
        recoverTheirs.Add(Seconds(start));
        cpuTheirs.Add(CpuSeconds(RUSAGE_CHILDREN) - childBefore);
        sysTheirs.Add(CpuSeconds(RUSAGE_CHILDREN, true) - childSysBefore);
        // Every file the peer recovered, byte for byte in ours (the peer's own extras, such as
        // its orphan folder, are listed apart).
        if (gCompare && !gAlone && round == 0) {
            std::string differences;
            (void)velmora::bench::RunCapturing({"diff", "-rq", theirs.string(), ours.string()}, differences);
            std::istringstream lines(differences);
            std::size_t listed = 0;
            std::printf("%s: files of tsk_recover missing or different in ours:\n", v.name);
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("Only in " + ours.string())) continue;
                if (listed++ < 20) std::printf("%s\n", line.c_str());
            }
            std::printf("  %zu lines\n  ours %zu files, tsk_recover %zu\n", listed, FilesBelow(ours), FilesBelow(theirs));
            std::fflush(stdout);
        }
        fsys::remove_all(out);
    }
    std::printf("%s: %u files recovered (%u failed), %.0f MB, %d rounds\n", v.name, recovered, failed,
                static_cast<double>(bytes) / 1e6, rounds);
    Print("list", listOurs, listTheirs, "fls -r -p");
    Print("list cpu", listCpuOurs, listCpuTheirs, "fls -r -p");
    if (!gListOnly) {
        Print("recover", recoverOurs, recoverTheirs, "tsk_recover");
        Print("cpu", cpuOurs, cpuTheirs, "tsk_recover");
        Print("cpu sys", sysOurs, sysTheirs, "tsk_recover");
        std::printf("  velmora's own thread: %.2f s of processor time (median)\n", mainOurs.Median());
    }
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    gSelf = fsys::absolute(argv[0]).string();
    if (argc == 2 && std::string(argv[1]) == "--start-only") return 0;
    if (argc == 4 && (std::string(argv[1]) == "--import-once" || std::string(argv[1]) == "--dump")) {
        const Volume* v = VolumeNamed(argv[2]);
        if (v == nullptr) return 2;
        return std::string(argv[1]) == "--dump" ? DumpListing(*v, argv[3]) : ImportOnce(*v, argv[3]);
    }
    int rounds = 5;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--alone") {
            gAlone = true;
        } else if (arg == "--list") {
            gListOnly = true;
        } else if (arg == "--fresh") {
            gFresh = true;
        } else if (arg == "--compare") {
            gCompare = true;
        } else if (!arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            rounds = std::max(1, std::atoi(arg.c_str()));
        } else {
            only.push_back(arg);
        }
    }
    const char* dirSetting = std::getenv("VELMORA_BENCH_DIR");
    const fsys::path dir = dirSetting != nullptr ? fsys::path(dirSetting) : fsys::path("/var/tmp/velmora-bench");
    fsys::create_directories(dir);
    bool ok = true;
    for (const Volume& v : kVolumes) {
        if (!only.empty() && std::find(only.begin(), only.end(), v.name) == only.end()) continue;
        ok = BenchVolume(v, dir, rounds) && ok;
    }
    return ok ? 0 : 1;
}
