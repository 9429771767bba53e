// Imaging 1 GiB (source warm in the page cache; as a file and through a read-only loop device)
// beside the tools a user would otherwise take, interleaved round by round on the same source and
// target folder: CreateImage without hash, GNU ddrescue with a mapfile and dd bs=16M; then
// CreateImage with SHA-256 beside openssl dgst -sha256 hashing the same bytes. The target folder
// is a tmpfs by default (/dev/shm), where the flushes before each map save cost nothing, so the
// copy engines are compared rather than the disk. Prints the medians and the ratios.
//
// Then bad-disk mode beside `ddrescue -d -b 512` on disks with real bad sectors (root, FUSE and
// ddrescue needed; skipped with the reason otherwise): the project's FUSE server
// (tests/fuse/bad_file_fs.c) serves an image whose chosen sectors answer EIO, a read-only
// direct-I/O loop device over it is the disk, and both tools image that same device into the
// target folder with a fresh map each round, the order reversed every other round. Two disks:
// 64 MiB where every other sector of the 32 MiB from 16 MiB on is bad (32,768 bad sectors), and
// 384 MiB with runs of 100 bad sectors every 256 sectors all over it (307,200 bad sectors). Each
// round runs CreateImage with read retries 0 beside ddrescue (which retries nothing by default),
// CreateImage with 2 retries beside `ddrescue -r 2`, and the program's defaults (2 retries,
// SHA-256). Prints the medians of wall and processor time (the FUSE server's own time is in
// neither), their ratios, and whether every run found the bad sectors ddrescue found and the
// first pair made the same image.
//   imaging_bench [rounds] [target folder]
// With VELMORA_IMAGING_BENCH_ONLY=bad only the bad disks are measured.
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

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string RunOutput(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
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
    Run("cat " + Quoted(source) + " > /dev/null");  // warm
    Timings t;
    for (int round = 0; round < rounds; ++round) {
        Clean(folder);
        t.image.push_back(Seconds([&] { return bench::EngineImage(source, folder + "/a.img", false); }));
        Clean(folder);
        t.ddrescue.push_back(Seconds([&] {
            return Run("ddrescue -q " + Quoted(source) + " " + Quoted(folder + "/b.img") + " " + Quoted(folder + "/b.map"));
        }));
        Clean(folder);
        t.dd.push_back(Seconds([&] {
            return Run("dd if=" + Quoted(source) + " of=" + Quoted(folder + "/c.img") + " bs=16M status=none");
        }));
        Clean(folder);
        t.imageSha.push_back(Seconds([&] { return bench::EngineImage(source, folder + "/d.img", true); }));
        Clean(folder);
        t.openssl.push_back(Seconds([&] { return Run("openssl dgst -sha256 " + Quoted(source)); }));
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

double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A FUSE mount of the server serving `backing` as MOUNT/disk.img with the layout's pattern failing,
// and a read-only direct-I/O loop device over it; both go when this does.
class BadDisk {
public:
    BadDisk(const std::string& server, const std::string& backing, const BadLayout& layout, const std::string& mount)
        : mount_(mount) {
        fs::create_directories(mount_);
        const std::string pattern = std::to_string(layout.areaStart) + ":" + std::to_string(layout.areaBytes) + ":" +
                                    std::to_string(layout.period) + ":" + std::to_string(layout.badBytes);
        std::vector<std::string> args = {server, mount_, "disk.img", backing, "--bad-every", pattern};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const std::string file = mount_ + "/disk.img";
        for (int i = 0; i < 500; ++i) {
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == layout.diskBytes) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        device_ = RunOutput("losetup -r --direct-io=on -f --show " + Quoted(file) + " 2>/dev/null");
    }
    ~BadDisk() {
        if (!device_.empty()) Run("losetup -d " + Quoted(device_));
        if (pid_ > 0) {
            Run("fusermount3 -u " + Quoted(mount_));
            bool ended = false;
            for (int i = 0; i < 300 && !ended; ++i) {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) {
                ::kill(pid_, SIGTERM);
                (void)::waitpid(pid_, nullptr, 0);
                Run("umount -l " + Quoted(mount_));
            }
        }
        std::error_code error;
        fs::remove(mount_, error);
    }
    BadDisk(const BadDisk&) = delete;
    BadDisk& operator=(const BadDisk&) = delete;

    [[nodiscard]] const std::string& device() const { return device_; }

private:
    std::string mount_;
    pid_t pid_ = -1;
    std::string device_;
};

bool EngineBadDiskImage(const std::string& device, const std::string& target, std::uint32_t retries, bool sha256) {
    engine::io::OpenResult opened = engine::io::OpenPath(platform::Utf8ToWide(device));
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
    std::vector<double> wall, cpu;
};

bool RunContender(const Contender& c, const std::string& device, const std::string& folder) {
    const std::string image = folder + "/" + c.name + ".img";
    if (c.engine) return EngineBadDiskImage(device, image, c.retries, c.sha256);
    // ddrescue exits 0 also with bad sectors left: its map says what it found.
    Run("ddrescue -q -d -b 512 -r " + std::to_string(c.retries) + " " + Quoted(device) + " " + Quoted(image) + " " +
        Quoted(folder + "/" + c.name + ".map"));
    return fs::exists(folder + "/" + c.name + ".map");
}

void MeasureBadDisk(const BadLayout& layout, const std::string& server, const std::string& folder, int rounds) {
    const fs::path dir = fs::temp_directory_path() / "velmora_imaging_bench_bad";
    fs::create_directories(dir);
    const std::string backing = (dir / ("disk-" + std::to_string(layout.diskBytes >> 20) + ".img")).string();
    std::error_code error;
    if (!fs::exists(backing, error) || fs::file_size(backing, error) != layout.diskBytes) {
        Run("dd if=/dev/urandom of=" + Quoted(backing) + " bs=1M count=" + std::to_string(layout.diskBytes >> 20) +
            " iflag=fullblock status=none");
    }
    const BadDisk disk(server, backing, layout, (dir / "mnt").string());
    if (disk.device().empty()) {
        std::printf("%s: skipped (the FUSE disk or its loop device could not be made)\n", layout.name);
        return;
    }
    const std::uint64_t badSectors = layout.areaBytes / layout.period * (layout.badBytes / 512);
    // Pairs that try each bad sector equally often, then the program's own defaults (two
    // retries, SHA-256 on, as the imaging page starts) beside ddrescue's (no retry pass).
    std::vector<Contender> contenders = {
        {"CreateImage, read retries 0", "engine-r0", true, 0, false, {}, {}},
        {"ddrescue -d -b 512", "rescue-r0", false, 0, false, {}, {}},
        {"CreateImage, read retries 2", "engine-r2", true, 2, false, {}, {}},
        {"ddrescue -d -b 512 -r 2", "rescue-r2", false, 2, false, {}, {}},
        {"CreateImage, retries 2 + SHA-256", "engine-default", true, 2, true, {}, {}},
    };
    bool sameBad = true;
    bool sameImage = true;
    for (int round = 0; round < rounds; ++round) {
        Clean(folder);
        // Forwards in even rounds, backwards in odd ones: each pair alternates which goes first.
        for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
            Contender& c = contenders[round % 2 == 0 ? turn : contenders.size() - 1 - turn];
            const int who = c.engine ? RUSAGE_SELF : RUSAGE_CHILDREN;
            const double cpuBefore = CpuSeconds(who);
            const double wall = Seconds([&] { return RunContender(c, disk.device(), folder); });
            c.cpu.push_back(CpuSeconds(who) - cpuBefore);
            c.wall.push_back(wall);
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
        sameBad = sameBad && !theirs.empty() && rescueBad("rescue-r2") == theirs;
        for (const char* name : {"engine-r0", "engine-r2", "engine-default"}) {
            sameBad = sameBad && EngineBadRanges(folder + "/" + name + ".img") == theirs;
        }
        sameImage = sameImage && SameImages(folder + "/engine-r0.img", folder + "/rescue-r0.img", layout.diskBytes);
    }
    Clean(folder);
    std::printf("%s: %llu MiB, %llu bad sectors (%d rounds, alternating, medians)\n", layout.name,
                static_cast<unsigned long long>(layout.diskBytes >> 20), static_cast<unsigned long long>(badSectors),
                rounds);
    for (const Contender& c : contenders) {
        std::printf("  %-34s %7.2f s  %6.2f CPU-s\n", c.label, Median(c.wall), Median(c.cpu));
    }
    const auto ratio = [&](std::size_t a, std::size_t b, const std::vector<double> Contender::*what) {
        return Median(contenders[a].*what) / Median(contenders[b].*what);
    };
    std::printf("  vs ddrescue, same retries: time %.2fx and %.2fx, processor time %.2fx and %.2fx (target <= 1)\n",
                ratio(0, 1, &Contender::wall), ratio(2, 3, &Contender::wall), ratio(0, 1, &Contender::cpu),
                ratio(2, 3, &Contender::cpu));
    std::printf("  the program's defaults vs ddrescue's: time %.2fx, processor time %.2fx\n",
                ratio(4, 1, &Contender::wall), ratio(4, 1, &Contender::cpu));
    std::printf("  same bad sectors as ddrescue: %s; same image: %s\n", sameBad ? "yes" : "NO",
                sameImage ? "yes" : "NO");
}

void MeasureBadDisks(const std::string& folder, int rounds) {
    if (::geteuid() != 0) {
        std::printf("bad disks: skipped (loop devices and the FUSE mount need root)\n");
        return;
    }
    const std::string server = VELMORA_BAD_FILE_FS;
    if (server.empty() || !fs::exists("/dev/fuse") || !Run("fusermount3 -V")) {
        std::printf("bad disks: skipped (no FUSE: libfuse3-dev at build time, /dev/fuse, fusermount3)\n");
        return;
    }
    constexpr std::uint64_t kMiB = 1 << 20;
    const BadLayout layouts[] = {
        {"every other sector bad over 32 MiB", 64 * kMiB, 16 * kMiB, 32 * kMiB, 1024, 512},
        {"runs of 100 bad sectors every 256", 384 * kMiB, 0, 384 * kMiB, 256 * 512, 100 * 512},
    };
    for (const BadLayout& layout : layouts) MeasureBadDisk(layout, server, folder, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string folder = argc > 2 ? argv[2] : "/dev/shm/velmora_imaging_bench";
    const std::string source = bench::ImagingSource();
    if (source.empty()) return 1;
    std::error_code error;
    fs::create_directories(folder, error);
    if (!Run("ddrescue --version") || !Run("openssl version")) {
        std::fprintf(stderr, "ddrescue (gddrescue) and openssl are needed\n");
        return 1;
    }
    if (const char* only = std::getenv("VELMORA_IMAGING_BENCH_ONLY"); only != nullptr && std::string(only) == "bad") {
        MeasureBadDisks(folder, rounds);
        fs::remove_all(folder, error);
        return 0;
    }
    Measure("file", source, folder, rounds);
    const std::string loop = RunOutput("losetup -r -f --show " + Quoted(source) + " 2>/dev/null");
    if (!loop.empty()) {
        Measure("loop device", loop, folder, rounds);
        Run("losetup -d " + Quoted(loop));
    } else {
        std::printf("loop device: skipped (losetup needs root)\n");
    }
    MeasureBadDisks(folder, rounds);
    fs::remove_all(folder, error);
    return 0;
}
