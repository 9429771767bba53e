// Imaging 1 GiB (source warm in the page cache; as a file and through a read-only loop device)
// beside the tools a user would otherwise take, interleaved round by round on the same source and
// target folder: CreateImage without hash, GNU ddrescue with a mapfile and dd bs=16M; then
// CreateImage with SHA-256 beside openssl dgst -sha256 hashing the same bytes. The target folder
// is a tmpfs by default (/dev/shm), where the flushes before each map save cost nothing, so the
// copy engines are compared rather than the disk. Prints the medians and the ratios.
//   imaging_bench [rounds] [target folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_images.h"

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
    Measure("file", source, folder, rounds);
    const std::string loop = RunOutput("losetup -r -f --show " + Quoted(source) + " 2>/dev/null");
    if (!loop.empty()) {
        Measure("loop device", loop, folder, rounds);
        Run("losetup -d " + Quoted(loop));
    } else {
        std::printf("loop device: skipped (losetup needs root)\n");
    }
    fs::remove_all(folder, error);
    return 0;
}
