// SHA-256 of a 1 GiB file (page cache warm): the write-safety layer's Sha256Hasher fed in 4 MiB
// pieces read with platform::File, beside sha256sum on the same file, timed the same way
// (wall clock around the whole run). The ratio of the two is the figure to watch.
//   sha256_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "engine/safety/sha256.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace {

using namespace velmora;

// kPiece must divide kFileBytes, here into 256 pieces, because the loops below write and read
// whole pieces only.
constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr std::uint64_t kPiece = 4ull << 20;

std::string FilePath() { return (std::filesystem::temp_directory_path() / "velmora_sha256_bench.bin").string(); }

// A file of exactly the right size is reused without a look at its content. Pieces are written
// from the start upwards, so a run stopped midway leaves a shorter file, which is made anew next
// time.
bool EnsureFile(const std::string& path) {
    platform::File file;
    std::uint64_t size = 0;
    const std::wstring wide = platform::Utf8ToWide(path);
    if (platform::File::Open(wide, {}, file) == 0 && file.GetSize(size) == 0 && size == kFileBytes) return true;
    if (platform::File::Open(wide, {platform::FileAccess::ReadWrite, platform::FileDisposition::CreateAlways}, file) != 0) {
        return false;
    }
    std::vector<std::uint8_t> block(kPiece);
    // The shifts and XORs below would turn a zero state into zeros for ever, so the seed must not
    // be 0. Being fixed, it gives the same bytes each time the file is made.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t at = 0; at < kFileBytes; at += kPiece) {
        for (auto& b : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x);
        }
        if (file.WriteAt(at, block.data(), block.size()) != 0) return false;
    }
    return true;
}

void Sha256Hasher(benchmark::State& state) {
    const std::string path = FilePath();
    platform::File file;
    if (!EnsureFile(path) || platform::File::Open(platform::Utf8ToWide(path), {}, file) != 0) {
        state.SkipWithError("cannot make or open the file");
        return;
    }
    std::vector<std::uint8_t> buffer(kPiece);
    for (auto _ : state) {
        // The clock covers the reads as well as the hashing, because sha256sum also reads the file
        // within its own time.
        const auto start = std::chrono::steady_clock::now();
        engine::safety::Sha256Hasher hasher;
        for (std::uint64_t at = 0; at < kFileBytes; at += kPiece) {
            std::uint64_t got = 0;
            // A short read counts as a failure: the digest would cover fewer bytes than the total
            // reported below.
            if (file.ReadAt(at, buffer.data(), kPiece, got) != 0 || got != kPiece) {
                state.SkipWithError("read failed");
                return;
            }
            hasher.Update(buffer.data(), got);
        }
        engine::safety::Sha256Bytes digest{};
        if (!hasher.Finish(digest)) state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(digest);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// Manual time makes the library use the values given to SetIterationTime.
BENCHMARK(Sha256Hasher)->UseManualTime()->Unit(benchmark::kMillisecond);

void Sha256sumReference(benchmark::State& state) {
    const std::string path = FilePath();
    if (!EnsureFile(path)) {
        state.SkipWithError("cannot make the file");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string line;
        // The time includes starting the process. A run that prints nothing counts as failed.
        if (!bench::RunCapturing({"sha256sum", path}, line) || line.empty()) state.SkipWithError("sha256sum failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// The work is done in a child process, which this process's own CPU time would miss, so wall-clock
// time is handed over instead.
BENCHMARK(Sha256sumReference)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
