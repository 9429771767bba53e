// Sequential reading of a 1 GiB raw image (page cache warm): the handle-backed device's Read in
// 4 MiB pieces and the read-ahead reader, beside a plain loop over platform::File::ReadAt on the
// same file as the reference. The image is made in the temporary folder on first use.
// Argument 0: the consumer only looks at each block. Argument 1: it also sums every 64-bit word,
// the lightest real consumer (a checksum); there the read-ahead reader overlaps reading and work.
// On a shared machine compare medians of interleaved runs:
//   read_bench --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "engine/io/handle_device.h"
#include "engine/io/read_ahead_reader.h"
#include "bench_images.h"
#include "image_device.h"
#include "platform/device_handle.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode/utf.h"

namespace {

using namespace velmora;

constexpr std::uint64_t kImageBytes = 1ull << 30;
constexpr std::uint64_t kPiece = 4ull << 20;

std::uint64_t Consume(const std::uint8_t* data, std::uint64_t length, bool sumWords) {
    if (!sumWords) return data[0];
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        sum += word;
    }
    return sum;
}

std::wstring ImagePath() {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "velmora_read_bench.img";
    return platform::Utf8ToWide(path.string());
}

// The reference: a plain loop of ReadAt calls on a cached file.
void PlainReadAt(benchmark::State& state) {
    const std::wstring path = ImagePath();
    platform::File file;
    if (!bench::EnsureNumberedImage(path, kImageBytes, kPiece) || platform::File::Open(path, {}, file) != 0) {
        state.SkipWithError("cannot make or open the image");
        return;
    }
    platform::AlignedBuffer buffer(kPiece, 4096);
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < kImageBytes; at += kPiece) {
            std::uint64_t got = 0;
            if (file.ReadAt(at, buffer.data(), kPiece, got) != 0 || got != kPiece) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(Consume(buffer.data(), kPiece, state.range(0) != 0));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

std::shared_ptr<engine::io::BlockDevice> OpenImageDevice() {
    const std::wstring path = ImagePath();
    if (!bench::EnsureNumberedImage(path, kImageBytes, kPiece)) return nullptr;
    return bench::OpenImageFileDevice(path);
}

void DeviceRead(benchmark::State& state) {
    auto device = OpenImageDevice();
    if (!device) {
        state.SkipWithError("cannot make or open the image");
        return;
    }
    platform::AlignedBuffer buffer(kPiece, 4096);
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < kImageBytes; at += kPiece) {
            if (device->Read(at, buffer.data(), kPiece).status != 0) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(Consume(buffer.data(), kPiece, state.range(0) != 0));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void ReadAhead(benchmark::State& state) {
    auto device = OpenImageDevice();
    if (!device) {
        state.SkipWithError("cannot make or open the image");
        return;
    }
    core::CancelToken cancel;
    for (auto _ : state) {
        auto reader = engine::ReadAheadReader::Start(device, {}, kPiece);
        engine::ReadAheadBlock block;
        std::uint64_t total = 0;
        while (reader.Next(block, cancel)) {
            benchmark::DoNotOptimize(Consume(block.data, block.length, state.range(0) != 0));
            total += block.length;
            reader.Release(block);
        }
        if (!reader.result().ok() || total != kImageBytes) state.SkipWithError("read-ahead failed");
        reader.Stop();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

BENCHMARK(PlainReadAt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(DeviceRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(ReadAhead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
