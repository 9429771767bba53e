// CRC-32 and CRC-32C throughput beside zlib's crc32 on the same buffers (bytes/s = GB/s column).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/checksums.h"
#include "core/checksums_paths.h"

namespace {

using CrcFunction = std::uint32_t (*)(const void*, std::uint64_t, std::uint32_t);

// The fixed seed gives the same bytes in every run. The length is also the upper limit for the
// size arguments, as Run does not check them against it.
const std::vector<std::uint8_t>& Buffer() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(16u << 20);
        std::mt19937 generator(1);
        for (auto& x : b) x = static_cast<std::uint8_t>(generator());
        return b;
    }();
    return bytes;
}

void Run(benchmark::State& state, CrcFunction compute, bool (*available)()) {
    // Asked before the first call, because executing an instruction the processor lacks would end
    // the whole program.
    if (!available()) {
        state.SkipWithError("processor lacks the instructions");
        return;
    }
    const auto& bytes = Buffer();
    const auto length = static_cast<std::uint64_t>(state.range(0));
    std::uint32_t crc = 0;
    for (auto _ : state) {
        // Each result is the next call's starting value, so the calls form a chain that can be
        // neither dropped nor overlapped.
        crc = compute(bytes.data(), length, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(length));
}

bool Always() { return true; }

std::uint32_t Ours32(const void* d, std::uint64_t n, std::uint32_t p) { return velmora::core::Crc32(d, n, p); }
std::uint32_t Ours32c(const void* d, std::uint64_t n, std::uint32_t p) { return velmora::core::Crc32c(d, n, p); }
// zlib takes the running value first and a 32-bit length, hence the reordering and the cast; the
// largest size here, 16 MiB, fits easily.
std::uint32_t Zlib(const void* d, std::uint64_t n, std::uint32_t p) {
    return static_cast<std::uint32_t>(::crc32(p, static_cast<const Bytef*>(d), static_cast<uInt>(n)));
}

void Crc32(benchmark::State& s) { Run(s, &Ours32, &Always); }
void Crc32ByTables(benchmark::State& s) { Run(s, &velmora::core::detail::Crc32ByTables, &Always); }
void Crc32ByCarrylessMultiply(benchmark::State& s) {
    Run(s, &velmora::core::detail::Crc32ByCarrylessMultiply, &velmora::core::detail::CpuHasCarrylessMultiply);
}
void ZlibCrc32(benchmark::State& s) { Run(s, &Zlib, &Always); }
void Crc32c(benchmark::State& s) { Run(s, &Ours32c, &Always); }
void Crc32cByTables(benchmark::State& s) { Run(s, &velmora::core::detail::Crc32cByTables, &Always); }
// The function and the processor test must belong together: a test for another instruction would
// let Run call code that cannot execute.
void Crc32cByInstruction(benchmark::State& s) {
    Run(s, &velmora::core::detail::Crc32cByInstruction, &velmora::core::detail::CpuHasCrc32cInstruction);
}

// 4 KiB, 64 KiB and 16 MiB. The last is exactly the length of Buffer(), so a larger size needs a
// larger buffer first. The text starts without an arrow because each use supplies it.
#define VELMORA_CRC_SIZES Arg(4 << 10)->Arg(64 << 10)->Arg(16 << 20)
BENCHMARK(ZlibCrc32)->VELMORA_CRC_SIZES;
BENCHMARK(Crc32)->VELMORA_CRC_SIZES;
BENCHMARK(Crc32ByTables)->VELMORA_CRC_SIZES;
BENCHMARK(Crc32ByCarrylessMultiply)->VELMORA_CRC_SIZES;
BENCHMARK(Crc32c)->VELMORA_CRC_SIZES;
BENCHMARK(Crc32cByTables)->VELMORA_CRC_SIZES;
BENCHMARK(Crc32cByInstruction)->VELMORA_CRC_SIZES;

}  // namespace

BENCHMARK_MAIN();
