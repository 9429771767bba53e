// A 64 MiB commit of 4,096 items of 16 KiB through the write gate on a loop device (prepare,
// confirm and commit: capture, backup file written, flushed and read back, unchanged checks,
// locks, unbuffered written-through writes, flush, read-back), beside dd with oflag=direct
// writing the same ranges and dd with iflag=direct reading them back. Needs root for the loop
// device; skips otherwise. Build it in Release for figures that mean something.
//   commit_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/open_source.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/write_gate.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace {

using namespace velmora;

constexpr std::uint64_t kItems = 4096;
constexpr std::uint64_t kItemBytes = 16384;
// dd counts seek and skip in blocks, so this offset must stay a multiple of kItemBytes; here 16
// MiB / 16 KiB is block 1024.
constexpr std::uint64_t kFirst = 16ull << 20;
// The ranges end at 16 MiB + 4096 * 16 KiB = 80 MiB, so the image must stay larger than that if
// the item figures grow.
constexpr std::uint64_t kImageBytes = 128ull << 20;

using bench::RunCapturing;
using bench::RunQuietly;

// The loop device and backups folder shared by both benchmarks; detached at exit.
class Bench {
public:
    // A failed step returns early and leaves device_ empty; the benchmarks read that as a reason
    // to skip, and the destructor as nothing to detach.
    Bench() {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velmora_commit_bench";
        std::filesystem::create_directories(dir / "backups");
        folder_ = (dir / "backups").string();
        image_ = (dir / "disk.img").string();
        source_ = (dir / "ranges.bin").string();
        if (!RunQuietly({"truncate", "-s", std::to_string(kImageBytes), image_})) return;
        std::string out;
        if (!RunCapturing({"losetup", "-f", "--show", image_}, out)) return;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        // losetup prints the path with a newline. It has to be gone by now, because Open()
        // compares the path exactly and dd gets it as part of an argument.
        device_ = out;
        engine::safety::SafetyConfig config;
        config.backupsFolder = platform::Utf8ToWide(folder_);
        // Set while the shared object is being built, so the backups folder is in place before the
        // first Prepare.
        engine::safety::SetSafetyConfig(config);
    }
    ~Bench() {
        // Detached before the image is removed, since an attached loop device would keep the
        // deleted file's space in use.
        if (!device_.empty()) (void)RunQuietly({"losetup", "-d", device_});
        std::error_code ec;
        // The image's parent holds the backups and dd's input too, so one call removes them all.
        // The error code overload keeps the destructor from throwing.
        std::filesystem::remove_all(std::filesystem::path(image_).parent_path(), ec);
    }
    [[nodiscard]] const std::string& device() const { return device_; }
    [[nodiscard]] const std::string& source() const { return source_; }
    void ClearBackups() const {
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) std::filesystem::remove(entry.path());
    }
    // OpenDisk takes a disk number, not a path, so the listing is searched for the entry whose
    // path is the loop device's. Null when the listing does not have it.
    [[nodiscard]] std::shared_ptr<engine::io::BlockDevice> Open() const {
        for (const engine::io::DiskInfo& disk : engine::io::EnumerateDisks(nullptr)) {
            if (disk.devicePath == platform::Utf8ToWide(device_)) return engine::io::OpenDisk(disk.number).device;
        }
        return nullptr;
    }

private:
    std::string folder_;
    std::string image_;
    std::string source_;
    std::string device_;
};

// Built at the first call, not at program start, so a run whose filter leaves out both benchmarks
// makes no loop device. The static's destructor does the clean-up at exit.
Bench& Shared() {
    static Bench bench;
    return bench;
}

// Item i holds one repeated byte, fill + i modulo 256, so neighbouring items differ. With fill 3,
// item 0 is all 3, item 252 all 255 and item 253 wraps to 0.
engine::safety::WritePlan Plan(std::uint8_t fill) {
    engine::safety::WritePlan plan;
    plan.purpose = "engine.part.write.gpt";
    for (std::uint64_t i = 0; i < kItems; ++i) {
        plan.items.push_back({kFirst + i * kItemBytes, std::vector<std::uint8_t>(kItemBytes, static_cast<std::uint8_t>(fill + i))});
    }
    return plan;
}

void WriteGateCommit(benchmark::State& state) {
    Bench& bench = Shared();
    auto device = bench.device().empty() ? nullptr : bench.Open();
    if (!device) {
        state.SkipWithError("no loop device (needs root)");
        return;
    }
    std::uint8_t fill = 1;
    for (auto _ : state) {
        // Built before the clock starts, so filling 64 MiB is not timed. The step of 2 gives 3, 5,
        // 7 and so on, so within a run each commit changes every byte that the one before it
        // wrote.
        const engine::safety::WritePlan plan = Plan(fill += 2);
        const auto start = std::chrono::steady_clock::now();
        engine::Result result;
        const auto write = engine::safety::WriteGate::Prepare(*device, plan, result);
        if (!write) {
            state.SkipWithError("prepare failed");
            return;
        }
        // Commit needs what Confirm returns for this plan's id, so the three calls must keep this
        // order, and all three are inside the timed span.
        result = engine::safety::WriteGate::Commit(*device, *write, engine::safety::WriteGate::Confirm(write->planId));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!result.ok()) {
            state.SkipWithError("commit failed");
            return;
        }
        // Runs after the time is recorded. Without it, every iteration's backup of the ranges
        // would pile up in the temporary folder.
        bench.ClearBackups();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * kItemBytes));
}
BENCHMARK(WriteGateCommit)->UseManualTime()->Unit(benchmark::kMillisecond);

void DdDirectReference(benchmark::State& state) {
    Bench& bench = Shared();
    if (bench.device().empty()) {
        state.SkipWithError("no loop device (needs root)");
        return;
    }
    {
        // The same bytes as the plan, back to back, as dd's input.
        const engine::safety::WritePlan plan = Plan(7);
        platform::File file;
        (void)platform::File::Open(platform::Utf8ToWide(bench.source()),
                                   {platform::FileAccess::ReadWrite, platform::FileDisposition::CreateAlways}, file);
        // Packed from offset 0, without the plan's 16 MiB start, so dd needs seek only for the
        // device and no skip for this file.
        for (std::uint64_t i = 0; i < kItems; ++i) (void)file.WriteAt(i * kItemBytes, plan.items[i].bytes.data(), kItemBytes);
    }
    const std::string bs = "bs=" + std::to_string(kItemBytes);
    const std::string count = "count=" + std::to_string(kItems);
    const std::string at = std::to_string(kFirst / kItemBytes);
    // fsync makes dd flush the device before it exits, so the flush falls inside the timed span as
    // the gate's own does.
    const bench::Argv write = {"dd", "if=" + bench.source(), "of=" + bench.device(), bs, count, "seek=" + at,
                               "oflag=direct", "conv=notrunc,fsync"};
    const bench::Argv read = {"dd", "if=" + bench.device(), "of=/dev/null", bs, count, "skip=" + at, "iflag=direct"};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The read-back starts only once the write has succeeded. Starting both processes is part
        // of the time.
        if (!RunQuietly(write) || !RunQuietly(read)) {
            state.SkipWithError("dd failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The 64 MiB count once, although they are written and read back, as in WriteGateCommit; the
    // two rates can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * kItemBytes));
}
BENCHMARK(DdDirectReference)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
