// Sequential 4 MiB reads of a dynamic VHDX beside the raw image of the same content (made with
// qemu-img at start-up). Target: the VHDX reads at 0.8x the raw image or better.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "engine/io/open_source.h"
#include "platform/unicode/utf.h"

namespace {

// 256 MiB is 64 whole pieces, so no read of the raw image runs past its end.
constexpr std::uint64_t kImageBytes = 256ull << 20;
constexpr std::uint64_t kPiece = 4ull << 20;

struct Images {
    std::filesystem::path folder;
    std::wstring raw;
    std::wstring vhdx;
    bool ok = false;
};

const Images& PreparedImages() {
    // The static local runs the lambda once, on the first call, and both benchmarks then share the
    // result. Each new process writes both images again.
    static const Images images = [] {
        Images im;
        im.folder = std::filesystem::temp_directory_path() / "velmora_vhdx_bench";
        std::filesystem::create_directories(im.folder);
        const std::filesystem::path raw = im.folder / "disk.raw";
        const std::filesystem::path vhdx = im.folder / "disk.vhdx";
        {
            // The inner block closes the stream before qemu-img starts; otherwise the tail of the
            // data could still sit in its buffer.
            std::ofstream out(raw, std::ios::binary | std::ios::trunc);
            std::vector<char> block(1 << 20);
            for (std::uint64_t mib = 0; mib < kImageBytes >> 20; ++mib) {
                // Byte 1 of MiB 2 is 31 + 2 = 33. Since 31 is odd, each 256 bytes hold every value
                // once, so there are no zero ranges that the conversion could leave unallocated in
                // the dynamic VHDX.
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + mib) & 0xFF);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        im.ok = velmora::bench::RunQuietly(
            {"qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o", "subformat=dynamic", raw.string(), vhdx.string()});
        im.raw = velmora::platform::Utf8ToWide(raw.string());
        im.vhdx = velmora::platform::Utf8ToWide(vhdx.string());
        return im;
    }();
    return images;
}

void ReadSequentially(benchmark::State& state, bool vhdx) {
    const Images& images = PreparedImages();
    if (!images.ok) {
        state.SkipWithError("qemu-img could not make the VHDX");
        return;
    }
    // Both images open through the same call and share the loop below, so the two figures differ
    // by the container format alone.
    const auto opened = velmora::engine::io::OpenPath(vhdx ? images.vhdx : images.raw);
    if (!opened.device) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<std::uint8_t> buffer(kPiece);
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < opened.device->Size(); at += kPiece) {
            const auto r = opened.device->Read(at, buffer.data(), kPiece);
            benchmark::DoNotOptimize(r);
        }
    }
    // The total uses the device's own size, the same bound as the read loop.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * opened.device->Size()));
}

void BM_RawImage(benchmark::State& state) { ReadSequentially(state, false); }
void BM_DynamicVhdx(benchmark::State& state) { ReadSequentially(state, true); }

// At least one second of running for each benchmark evens out single slow passes.
BENCHMARK(BM_RawImage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DynamicVhdx)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
