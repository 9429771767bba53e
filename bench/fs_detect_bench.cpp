// The deep partition search's inner loop: every detector's primary and backup probe at every
// 512-byte position of a 256 MiB image (MB/s), beside `blkid -p -O <offset>` at a sample of
// offsets of the same image in the same run (per-probe cost of the reference).
//
// usage: fs_detect_bench [IMAGE]
//   IMAGE defaults to the detector fixture disk (VELMORA_FIXTURES/detect/gpt.img), else a
//   256 MiB file of pseudo-random bytes with a few real boot sectors is written to /tmp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "engine/fs/detect/probe_registry.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kImageBytes = 256ull << 20;

std::vector<std::uint8_t> LoadImage(const std::string& path) {
    std::vector<std::uint8_t> bytes(kImageBytes, 0);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::string MakeRandomImage() {
    const std::string path = "/tmp/velmora_fs_detect_bench.img";
    std::vector<std::uint8_t> bytes(kImageBytes);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t v = random();
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, &bytes[i]);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora::engine::fs;
    std::string path;
    bool madeUp = false;
    if (argc > 1) {
        path = argv[1];
    } else if (const char* fixtures = std::getenv("VELMORA_FIXTURES")) {
        path = std::string(fixtures) + "/detect/gpt.img";
        if (!std::ifstream(path).good()) path.clear();
    }
    if (path.empty()) {
        path = MakeRandomImage();
        madeUp = true;
    }
    const std::vector<std::uint8_t> image = LoadImage(path);
    const auto& detectors = RegisteredDetectors();
    const std::uint64_t window = MaxProbeBytes();

    std::uint64_t hits = 0;
    const auto start = Clock::now();
    for (std::uint64_t position = 0; position < kImageBytes; position += 512) {
        const std::uint64_t length = std::min(window, kImageBytes - position);
        const std::uint8_t* data = image.data() + position;
        for (const IFsDetector* detector : detectors) {
            FsProbe probe;
            ProbeOptions options;
            if (detector->ProbeWithOptions(data, length, position, 512, probe, options)) ++hits;
            ProbeOptions backupOptions;
            if (detector->ProbeBackupWithOptions(data, length, position, 512, probe, backupOptions)) ++hits;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t positions = kImageBytes / 512;
    std::printf("image: %s%s\n", path.c_str(), madeUp ? " (pseudo-random)" : "");
    std::printf("detectors: %llu positions x %zu detectors x 2 probes in %.3f s = %.1f MB/s, %.1f ns per position, "
                "%llu hits\n",
                static_cast<unsigned long long>(positions), detectors.size(), seconds,
                kImageBytes / 1e6 / seconds, seconds * 1e9 / positions, static_cast<unsigned long long>(hits));

    // blkid: one process per probed offset, as a tool would be driven over every sector.
    constexpr int kSamples = 64;
    const auto blkidStart = Clock::now();
    // blkid answers 2 where it finds nothing: only whether it can start at all counts.
    const int failures = velmora::bench::HaveProgram("blkid") ? 0 : kSamples;
    for (int i = 0; i < kSamples && failures == 0; ++i) {
        const std::uint64_t offset = (kImageBytes / kSamples) * i;
        (void)velmora::bench::RunQuietly({"blkid", "-p", "-O", std::to_string(offset), path});
    }
    const double blkidSeconds = std::chrono::duration<double>(Clock::now() - blkidStart).count();
    const double perProbe = blkidSeconds / kSamples;
    std::printf("blkid -p -O: %d offsets in %.3f s = %.2f ms per offset; all %llu positions would take %.0f s "
                "(%.3f MB/s)%s\n",
                kSamples, blkidSeconds, perProbe * 1e3, static_cast<unsigned long long>(positions),
                perProbe * positions, kImageBytes / 1e6 / (perProbe * positions),
                failures != 0 ? " (blkid could not be started)" : "");
    std::printf("detectors per position: %.0f times faster than one blkid call\n",
                perProbe / (seconds / positions));
    if (madeUp) std::remove(path.c_str());
    return 0;
}
