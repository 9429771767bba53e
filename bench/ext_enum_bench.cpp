// Enumerating an ext4 volume of 100,000 files, beside The Sleuth Kit's `fls -r -p` over the same
// image in the same run. The volume (1,000 folders of 100 files, a tenth of them with data, a
// few hundred deleted with debugfs) is made with mke2fs -d in the temporary folder on first use.
//   ext_enum_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Arguments: 0 the quick scan (directory walk), 1 with the deep pass over the inode tables.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_programs.h"
#include "core/cancel_token.h"
#include "engine/fs/ext/ext_volume.h"
#include "image_device.h"
#include "platform/unicode/utf.h"

namespace {

using namespace velmora;

std::filesystem::path ImagePath() { return std::filesystem::temp_directory_path() / "velmora_ext_bench.img"; }

bool EnsureImage() {
    const std::filesystem::path image = ImagePath();
    if (std::filesystem::exists(image)) return true;
    // mke2fs -d copies extended attributes, which some overlay folders cannot list: build the
    // tree in /dev/shm where there is one.
    const std::string script =
        "set -e; w=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d); trap 'rm -rf \"$w\"' EXIT; "
        "/usr/bin/python3 - \"$w/tree\" <<'PY'\n"
        "import os, sys\n"
        "root = sys.argv[1]\n"
        "for d in range(1000):\n"
        "    folder = os.path.join(root, 'folder-%04d' % d)\n"
        "    os.makedirs(folder)\n"
        "    for f in range(100):\n"
        "        with open(os.path.join(folder, 'file-%04d-%03d.dat' % (d, f)), 'wb') as out:\n"
        "            if f % 10 == 0: out.write(b'x' * 3000)\n"
        "PY\n"
        "truncate -s 2G \"$w/v.img\"; mke2fs -q -F -t ext4 -N 110000 -d \"$w/tree\" \"$w/v.img\"; "
        "for d in 1 2 3; do for f in 1 2 3 4 5; do echo \"rm /folder-000$d/file-000$d-00$f.dat\"; done; done | "
        "debugfs -w -f - \"$w/v.img\" >/dev/null 2>&1; "
        "cp --sparse=always \"$w/v.img\" \"$1\"";
    // The image's path reaches the script as its argument, never inside its text.
    return bench::RunQuietly({"bash", "-c", script, "bash", image.string()}, {.shown = true}) &&
           std::filesystem::exists(image);
}

std::shared_ptr<engine::io::BlockDevice> OpenDevice() {
    return bench::OpenImageFileDevice(platform::Utf8ToWide(ImagePath().string()));
}

class CountingSink final : public engine::fs::IFsEntrySink {
public:
    void OnEntries(const std::vector<engine::fs::FsEntry>& batch) override { count += batch.size(); }
    std::uint64_t count = 0;
};

void ExtEnumerate(benchmark::State& state) {
    if (!EnsureImage()) {
        state.SkipWithError("cannot make the ext4 image (mke2fs, debugfs, python3)");
        return;
    }
    std::uint64_t entries = 0;
    for (auto _ : state) {
        engine::Result result;
        auto volume = engine::fs::ext::ExtVolume::Open(OpenDevice(), {}, result);
        if (!volume) {
            state.SkipWithError("open failed");
            return;
        }
        volume->SetDeepPass(state.range(0) != 0);
        CountingSink sink;
        core::CancelToken cancel;
        if (!volume->Enumerate(sink, cancel, {}).ok()) state.SkipWithError("enumerate failed");
        entries = sink.count;
    }
    state.counters["entries"] = static_cast<double>(entries);
}

// The reference: The Sleuth Kit listing the same volume, output thrown away.
void FlsReference(benchmark::State& state) {
    if (!EnsureImage()) {
        state.SkipWithError("cannot make the ext4 image");
        return;
    }
    const bench::Argv command = {"fls", "-r", "-p", ImagePath().string()};
    for (auto _ : state) {
        if (!bench::RunQuietly(command, {.output = "/dev/null", .shown = true})) state.SkipWithError("fls failed (package sleuthkit)");
    }
}

BENCHMARK(ExtEnumerate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(FlsReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
