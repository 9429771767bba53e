// Imaging 1 GiB (source warm in the page cache; as a file and through a read-only loop device)
// beside the tools a user would otherwise take, interleaved round by round on the same source and
// target folder: CreateImage without hash, GNU ddrescue with a mapfile and dd bs=16M; then
// CreateImage with SHA-256 beside openssl dgst -sha256 hashing the same bytes. The target folder
// is a tmpfs by default (/dev/shm), where the flushes before each map save cost nothing, so the
// copy engines are compared rather than the disk. Prints the medians and the ratios.
//
// Then bad-disk mode beside `ddrescue -d -b 512` on disks with real bad sectors (root, FUSE and
// ddrescue needed; skipped with the reason otherwise): the project's FUSE server
// (tests/fuse/bad_file_fs.c) serves an image whose chosen sectors answer EIO, failing whole every
// read that touches one, and both tools image the same served disk into the target folder with a
// fresh map each round, the order reversed every other round. Two disks: 64 MiB where every
// other sector of the 32 MiB from 16 MiB on is bad (32,768 bad sectors), read through a
// read-only direct-I/O loop device over the served file; and 384 MiB with runs of 100 bad sectors
// every 256 sectors all over it (307,200 bad sectors), read through the loop device, then the
// served file directly, then the file served through the kernel's page cache (the server's
// --page-cache: buffered reads reach it as whole pages and read-ahead windows). Each way runs
// CreateImage with read retries 0 beside ddrescue (which retries nothing by default) and the
// program's defaults (2 retries, SHA-256); through the loop device also CreateImage with 2 retries
// beside `ddrescue -r 2`. Prints the medians of each tool's wall and processor time, of the reads
// the server answered for it and of the server's processor time, their ratios, the load average
// before and after, and whether every run found the bad sectors ddrescue found and the first pair
// made the same image.
//   imaging_bench [rounds] [target folder]
// With VELMORA_IMAGING_BENCH_ONLY=bad only the bad disks are measured, with =healthy only the
// healthy source.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_images.h"
#include "engine/io/read_policy.h"
#include "support/rescue_map.h"

extern char** environ;

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr std::uint64_t kSourceBytes = bench::kImagingSourceBytes;

bool Run(const bench::Argv& argv) { return bench::RunQuietly(argv); }

std::string RunOutput(const bench::Argv& argv) {
    std::string text;
    (void)bench::RunCapturing(argv, text);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

double Seconds(const std::function<bool()>& work) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void Clean(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
}

struct Timings {
    std::vector<double> image, ddrescue, dd, imageSha, openssl;
};

void Measure(const std::string& label, const std::string& source, const std::string& folder, int rounds) {
    Run({"cat", source});  // warm
    Timings t;
    for (int round = 0; round < rounds; ++round) {
        Clean(folder);
        t.image.push_back(Seconds([&] { return bench::EngineImage(source, folder + "/a.img", false); }));
        Clean(folder);
        t.ddrescue.push_back(Seconds([&] {
            return Run({"ddrescue", "-q", source, folder + "/b.img", folder + "/b.map"});
        }));
        Clean(folder);
        t.dd.push_back(Seconds([&] {
            return Run({"dd", "if=" + source, "of=" + folder + "/c.img", "bs=16M", "status=none"});
        }));
        Clean(folder);
        t.imageSha.push_back(Seconds([&] { return bench::EngineImage(source, folder + "/d.img", true); }));
        Clean(folder);
        t.openssl.push_back(Seconds([&] { return Run({"openssl", "dgst", "-sha256", source}); }));
    }
    Clean(folder);
    const double gib = static_cast<double>(kSourceBytes) / (1 << 30);
    const auto rate = [&](double seconds) { return seconds > 0 ? gib / seconds : 0.0; };
    const double image = Median(t.image);
    const double ddrescue = Median(t.ddrescue);
    const double dd = Median(t.dd);
    const double imageSha = Median(t.imageSha);
    const double openssl = Median(t.openssl);
    std::printf("%s (%d rounds, medians)\n", label.c_str(), rounds);
    std::printf("  CreateImage            %6.3f s  %5.2f GiB/s\n", image, rate(image));
    std::printf("  ddrescue (mapfile)     %6.3f s  %5.2f GiB/s\n", ddrescue, rate(ddrescue));
    std::printf("  dd bs=16M              %6.3f s  %5.2f GiB/s\n", dd, rate(dd));
    std::printf("  CreateImage + SHA-256  %6.3f s  %5.2f GiB/s\n", imageSha, rate(imageSha));
    std::printf("  openssl dgst -sha256   %6.3f s  %5.2f GiB/s\n", openssl, rate(openssl));
    std::printf("  ratios: vs ddrescue %.2fx (target >= 1.5), vs dd %.2fx (>= 0.9), "
                "with SHA-256 vs openssl %.2fx (>= 0.9)\n",
                ddrescue / image, dd / image, openssl / imageSha);
}

// ---- Bad-disk mode beside ddrescue ----

struct BadLayout {
    const char* name;
    std::uint64_t diskBytes;
    std::uint64_t areaStart;  // the bad pattern: in [areaStart, areaStart + areaBytes), the first
    std::uint64_t areaBytes;  // `badBytes` of every `period` bytes fail
    std::uint64_t period;
    std::uint64_t badBytes;
};

// How a disk is served to both tools.
struct Serving {
    const char* name;
    bool loop;       // through a read-only direct-I/O loop device over the served file
    bool pageCache;  // the server serves the file through the kernel's page cache
    bool retryPair;  // also the pair with two retries (minutes more per round)
};

double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", one);
    return text;
}

// What the FUSE server did so far (its "stats" file).
struct ServerStats {
    double reads = 0;
    double cpu = 0;
};

// A FUSE mount of the server serving `backing` as MOUNT/disk.img with the layout's pattern failing,
// and, when asked, a read-only direct-I/O loop device over it; both go when this does.
class BadDisk {
public:
    BadDisk(const std::string& server, const std::string& backing, const BadLayout& layout, const Serving& serving,
            const std::string& mount)
        : mount_(mount) {
        fs::create_directories(mount_);
        const std::string pattern = std::to_string(layout.areaStart) + ":" + std::to_string(layout.areaBytes) + ":" +
                                    std::to_string(layout.period) + ":" + std::to_string(layout.badBytes);
        std::vector<std::string> args = {server, mount_, "disk.img", backing, "--bad-every", pattern};
        if (serving.pageCache) args.emplace_back("--page-cache");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const std::string file = mount_ + "/disk.img";
        bool served = false;
        for (int i = 0; i < 500 && !served; ++i) {
            struct stat st {};
            served = ::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == layout.diskBytes;
            if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!served) return;
        if (!serving.loop) {
            source_ = file;
            return;
        }
        loop_ = RunOutput({"losetup", "-r", "--direct-io=on", "-f", "--show", file});
        source_ = loop_;
    }
    ~BadDisk() {
        if (!loop_.empty()) Run({"losetup", "-d", loop_});
        if (pid_ > 0) {
            Run({"fusermount3", "-u", mount_});
            bool ended = false;
            for (int i = 0; i < 300 && !ended; ++i) {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) {
                ::kill(pid_, SIGTERM);
                (void)::waitpid(pid_, nullptr, 0);
                Run({"umount", "-l", mount_});
            }
        }
        std::error_code error;
        fs::remove(mount_, error);
    }
    BadDisk(const BadDisk&) = delete;
    BadDisk& operator=(const BadDisk&) = delete;

    // What both tools read: the loop device, or the served file; empty when it could not be made.
    [[nodiscard]] const std::string& source() const { return source_; }
    [[nodiscard]] ServerStats Stats() const {
        std::ifstream in(mount_ + "/stats");
        ServerStats stats;
        double failed = 0, bytes = 0, failedBytes = 0;
        in >> stats.reads >> failed >> bytes >> failedBytes >> stats.cpu;
        return stats;
    }

private:
    std::string mount_;
    pid_t pid_ = -1;
    std::string loop_;
    std::string source_;
};

bool EngineBadDiskImage(const std::string& source, const std::string& target, std::uint32_t retries, bool sha256) {
    engine::io::OpenResult opened = engine::io::OpenPath(platform::Utf8ToWide(source));
    if (!opened.device) return false;
    const engine::io::ReadPolicy saved = engine::io::GetReadPolicy();
    engine::io::SetReadPolicy({retries, saved.chunkBytes});
    engine::image::ImageOptions options;
    options.target = platform::Utf8ToWide(target);
    options.badDisk = true;
    options.sha256 = sha256;
    std::string message;
    const core::CancelToken cancel;
    const bool ok = engine::image::CreateImage(opened.device, options, cancel, {}, message).ok();
    engine::io::SetReadPolicy(saved);
    return ok;
}

std::vector<engine::ByteRange> EngineBadRanges(const std::string& image) {
    engine::image::ImageMapHeader header;
    engine::image::SpanMap spans;
    const std::wstring map = platform::Utf8ToWide(image) + engine::image::kMapSuffix;
    if (engine::image::ReadImageMap(map, header, spans) != engine::image::MapReadResult::Loaded) return {};
    return spans.RangesInState(engine::image::SpanState::Unreadable);
}

// Whether the two images hold the same bytes, ddrescue's padded with zeros to the disk's size.
bool SameImages(const std::string& engine, const std::string& rescued, std::uint64_t size) {
    std::ifstream a(engine, std::ios::binary);
    std::ifstream b(rescued, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    for (std::uint64_t done = 0; done < size; done += x.size()) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        const auto got = a.gcount();
        std::fill(y.begin(), y.end(), 0);
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (got != static_cast<std::streamsize>(std::min<std::uint64_t>(x.size(), size - done))) return false;
        if (!std::equal(x.begin(), x.begin() + got, y.begin())) return false;
    }
    return true;
}

// One way of imaging the bad disk: its map and image land in `folder` as NAME.img and NAME.map
// (ddrescue) or NAME.img.vxmap (the engine).
struct Contender {
    const char* label;
    const char* name;
    bool engine;  // run in this process (its time from RUSAGE_SELF), else a child (RUSAGE_CHILDREN)
    std::uint32_t retries;
    bool sha256;
    std::vector<double> wall, cpu, serverReads, serverCpu;
};

bool RunContender(const Contender& c, const std::string& source, const std::string& folder) {
    const std::string image = folder + "/" + c.name + ".img";
    if (c.engine) return EngineBadDiskImage(source, image, c.retries, c.sha256);
    // ddrescue exits 0 also with bad sectors left: its map says what it found.
    Run({"ddrescue", "-q", "-d", "-b", "512", "-r", std::to_string(c.retries), source, image,
         folder + "/" + c.name + ".map"});
    return fs::exists(folder + "/" + c.name + ".map");
}

void MeasureBadDisk(const BadLayout& layout, const Serving& serving, const std::string& server,
                    const std::string& folder, int rounds) {
    const fs::path dir = fs::temp_directory_path() / "velmora_imaging_bench_bad";
    fs::create_directories(dir);
    const std::string backing = (dir / ("disk-" + std::to_string(layout.diskBytes >> 20) + ".img")).string();
    std::error_code error;
    if (!fs::exists(backing, error) || fs::file_size(backing, error) != layout.diskBytes) {
        Run({"dd", "if=/dev/urandom", "of=" + backing, "bs=1M", "count=" + std::to_string(layout.diskBytes >> 20),
             "iflag=fullblock", "status=none"});
    }
    const BadDisk disk(server, backing, layout, serving, (dir / "mnt").string());
    if (disk.source().empty()) {
        std::printf("%s, %s: skipped (the FUSE disk or its loop device could not be made)\n", layout.name,
                    serving.name);
        return;
    }
    const std::uint64_t badSectors = layout.areaBytes / layout.period * (layout.badBytes / 512);
    // The pair that tries each bad sector once, then the program's own defaults (two retries,
    // SHA-256 on, as the imaging page starts) beside ddrescue's (no retry pass), and where asked
    // the pair with two retries.
    std::vector<Contender> contenders = {
        {"CreateImage, read retries 0", "engine-r0", true, 0, false, {}, {}, {}, {}},
        {"ddrescue -d -b 512", "rescue-r0", false, 0, false, {}, {}, {}, {}},
        {"CreateImage, retries 2 + SHA-256", "engine-default", true, 2, true, {}, {}, {}, {}},
    };
    if (serving.retryPair) {
        contenders.push_back({"CreateImage, read retries 2", "engine-r2", true, 2, false, {}, {}, {}, {}});
        contenders.push_back({"ddrescue -d -b 512 -r 2", "rescue-r2", false, 2, false, {}, {}, {}, {}});
    }
    const std::string loadBefore = LoadAverage();
    bool sameBad = true;
    bool sameImage = true;
    for (int round = 0; round < rounds; ++round) {
        Clean(folder);
        // Forwards in even rounds, backwards in odd ones: each pair alternates which goes first.
        for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
            Contender& c = contenders[round % 2 == 0 ? turn : contenders.size() - 1 - turn];
            const int who = c.engine ? RUSAGE_SELF : RUSAGE_CHILDREN;
            const double cpuBefore = CpuSeconds(who);
            const ServerStats serverBefore = disk.Stats();
            const double wall = Seconds([&] { return RunContender(c, disk.source(), folder); });
            const ServerStats serverAfter = disk.Stats();
            c.cpu.push_back(CpuSeconds(who) - cpuBefore);
            c.wall.push_back(wall);
            c.serverReads.push_back(serverAfter.reads - serverBefore.reads);
            c.serverCpu.push_back(serverAfter.cpu - serverBefore.cpu);
            // Only the images of the first pair stay for the comparison (tmpfs holds them in memory).
            if (std::string(c.name) != "engine-r0" && std::string(c.name) != "rescue-r0") {
                fs::remove(folder + "/" + c.name + ".img", error);
            }
        }
        // Every run found the same bad sectors as ddrescue; the first pair made the same image.
        const auto rescueBad = [&](const char* name) {
            return test::RescueRangesWith(test::ReadRescueMap(folder + "/" + name + ".map"), '-');
        };
        const std::vector<engine::ByteRange> theirs = rescueBad("rescue-r0");
        sameBad = sameBad && !theirs.empty();
        for (const Contender& c : contenders) {
            const std::string image = folder + "/" + c.name + ".img";
            sameBad = sameBad && (c.engine ? EngineBadRanges(image) : rescueBad(c.name)) == theirs;
        }
        sameImage = sameImage && SameImages(folder + "/engine-r0.img", folder + "/rescue-r0.img", layout.diskBytes);
    }
    Clean(folder);
    std::printf("%s: %llu MiB, %llu bad sectors, %s (%d rounds, alternating, medians; load %s, then %s)\n",
                layout.name, static_cast<unsigned long long>(layout.diskBytes >> 20),
                static_cast<unsigned long long>(badSectors), serving.name, rounds, loadBefore.c_str(),
                LoadAverage().c_str());
    std::printf("  %-34s %8s %8s %13s %11s\n", "", "wall s", "CPU s", "server reads", "server CPU");
    for (const Contender& c : contenders) {
        std::printf("  %-34s %8.2f %8.2f %13.0f %11.2f\n", c.label, Median(c.wall), Median(c.cpu),
                    Median(c.serverReads), Median(c.serverCpu));
    }
    const auto ratio = [&](std::size_t a, std::size_t b, const std::vector<double> Contender::*what) {
        return Median(contenders[a].*what) / Median(contenders[b].*what);
    };
    const auto cpuWithServer = [&](std::size_t a, std::size_t b) {
        const Contender& x = contenders[a];
        const Contender& y = contenders[b];
        return (Median(x.cpu) + Median(x.serverCpu)) / (Median(y.cpu) + Median(y.serverCpu));
    };
    std::printf("  vs ddrescue, same retries: time %.2fx, processor time %.2fx (with the server's %.2fx), "
                "server reads %.2fx (target <= 1)\n",
                ratio(0, 1, &Contender::wall), ratio(0, 1, &Contender::cpu), cpuWithServer(0, 1),
                ratio(0, 1, &Contender::serverReads));
    if (serving.retryPair) {
        std::printf("  with 2 retries each: time %.2fx, processor time %.2fx (with the server's %.2fx), "
                    "server reads %.2fx (target <= 1)\n",
                    ratio(3, 4, &Contender::wall), ratio(3, 4, &Contender::cpu), cpuWithServer(3, 4),
                    ratio(3, 4, &Contender::serverReads));
    }
    std::printf("  the program's defaults vs ddrescue's: time %.2fx, processor time %.2fx (with the server's %.2fx)\n",
                ratio(2, 1, &Contender::wall), ratio(2, 1, &Contender::cpu), cpuWithServer(2, 1));
    std::printf("  same bad sectors as ddrescue: %s; same image: %s\n", sameBad ? "yes" : "NO",
                sameImage ? "yes" : "NO");
}

void MeasureBadDisks(const std::string& folder, int rounds) {
    if (::geteuid() != 0) {
        std::printf("bad disks: skipped (loop devices and the FUSE mount need root)\n");
        return;
    }
    const std::string server = VELMORA_BAD_FILE_FS;
    if (server.empty() || !fs::exists("/dev/fuse") || !Run({"fusermount3", "-V"})) {
        std::printf("bad disks: skipped (no FUSE: libfuse3-dev at build time, /dev/fuse, fusermount3)\n");
        return;
    }
    constexpr std::uint64_t kMiB = 1 << 20;
    const BadLayout everyOther{"every other sector bad over 32 MiB", 64 * kMiB, 16 * kMiB, 32 * kMiB, 1024, 512};
    const BadLayout runs{"runs of 100 bad sectors every 256", 384 * kMiB, 0, 384 * kMiB, 256 * 512, 100 * 512};
    const Serving loop{"through the loop device", true, false, true};
    const Serving file{"the served file read directly", false, false, false};
    const Serving cached{"the file served through the page cache", false, true, false};
    MeasureBadDisk(everyOther, loop, server, folder, rounds);
    for (const Serving& serving : {loop, file, cached}) MeasureBadDisk(runs, serving, server, folder, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string folder = argc > 2 ? argv[2] : "/dev/shm/velmora_imaging_bench";
    const std::string source = bench::ImagingSource();
    if (source.empty()) return 1;
    std::error_code error;
    fs::create_directories(folder, error);
    if (!Run({"ddrescue", "--version"}) || !Run({"openssl", "version"})) {
        std::fprintf(stderr, "ddrescue (gddrescue) and openssl are needed\n");
        return 1;
    }
    const char* only = std::getenv("VELMORA_IMAGING_BENCH_ONLY");
    if (only != nullptr && std::string(only) == "bad") {
        MeasureBadDisks(folder, rounds);
        fs::remove_all(folder, error);
        return 0;
    }
    Measure("file", source, folder, rounds);
    const std::string loop = RunOutput({"losetup", "-r", "-f", "--show", source});
    if (!loop.empty()) {
        Measure("loop device", loop, folder, rounds);
        Run({"losetup", "-d", loop});
    } else {
        std::printf("loop device: skipped (losetup needs root)\n");
    }
    if (only == nullptr || std::string(only) != "healthy") MeasureBadDisks(folder, rounds);
    fs::remove_all(folder, error);
    return 0;
}
