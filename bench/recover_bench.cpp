// Recovery of every live file of a 100,000-file NTFS volume (about 4 GiB) beside
// `tsk_recover -a` on the same image and a plain sequential copy of as many bytes, in one run.
// The volume is made once with mkntfs and ntfs-3g (needs root) and kept in
// $VELMORA_BENCH_DIR (default /var/tmp/velmora-bench). The image is read once before the runs so
// that all three start from the same page cache. Needs the NTFS reader: until one is
// registered the program says so and exits with 0.
// Usage: build/release/bench/recover_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "engine/fs/fs_openers.h"
#include "engine/index/import_file_system.h"
#include "engine/index/open_file_system.h"
#include "engine/io/open_source.h"
#include "engine/recover/recover_files.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace {

namespace fsys = std::filesystem;
using namespace velmora::engine;

// MakeVolume puts kFiles / kFolders files in each folder, here 100000 / 100 = 1000, which is also
// the fixed 1000 in the script's size formula. Keep the three in step. An image that already
// exists is used as it is, so a new count shows only after the kept image is deleted.
constexpr int kFiles = 100000;
constexpr int kFolders = 100;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

using velmora::bench::RunQuietly;

// 100 folders of 1,000 files whose sizes spread from 1 KiB to 81 KiB, written through ntfs-3g.
bool MakeVolume(const fsys::path& image) {
    const fsys::path mount = image.parent_path() / "mnt";
    const fsys::path script = image.parent_path() / "make-volume.sh";
    fsys::create_directories(mount);
    // The image and the mount point reach the script as its arguments, never inside its text.
    const std::string text =
        "set -e\n"
        "img=$1 mnt=$2\n"
        "truncate -s 6G \"$img\"\n"
        "mkntfs -F -Q -q \"$img\"\n"
        "ntfs-3g \"$img\" \"$mnt\"\n"
        "trap 'umount \"$mnt\"' EXIT\n"
        "/usr/bin/python3 - \"$mnt\" <<'PY'\n"
        "import os, sys\n"
        "root, block = sys.argv[1], os.urandom(1 << 20)\n"
        "for f in range(" + std::to_string(kFolders) + "):\n"
        "    d = os.path.join(root, 'folder%03d' % f)\n"
        "    os.mkdir(d)\n"
        "    for i in range(" + std::to_string(kFiles / kFolders) + "):\n"
        "        n = 1024 + ((f * 1000 + i) * 2654435761 % 81920)\n"
        "        with open(os.path.join(d, 'file%05d.bin' % i), 'wb') as o:\n"
        "            o.write(block[(i * 4096) % 524288:][:n])\n"
        "PY\n";
    // In the script above, set -e stops at the first failing step, and the EXIT trap, set once the
    // mount has worked, unmounts the volume even if the Python part fails. Sizes repeat from run
    // to run: file 0 gets 1024 bytes, file 1 gets 1024 + 63921 = 64945. The slice starts at 520192
    // at the latest, so the 1 MiB block is long enough for every size.
    std::FILE* out = std::fopen(script.string().c_str(), "w");
    if (out == nullptr) return false;
    std::fputs(text.c_str(), out);
    std::fclose(out);
    const bool made = RunQuietly({"bash", script.string(), image.string(), mount.string()}, {.shown = true});
    fsys::remove(script);
    // main only asks whether the image exists, so a half-made one left here would be measured by
    // the next run.
    if (!made) fsys::remove(image);
    return made;
}

// Returns the bytes really copied: 0 if either file cannot be opened, and fewer than asked if a
// read or write fails or the source ends first. The caller works out the rate from this count.
std::uint64_t PlainCopy(const fsys::path& from, const fsys::path& to, std::uint64_t bytes) {
    velmora::platform::File in;
    velmora::platform::File out;
    velmora::platform::FileOpenOptions write;
    write.access = velmora::platform::FileAccess::ReadWrite;
    write.disposition = velmora::platform::FileDisposition::CreateAlways;
    if (velmora::platform::File::Open(velmora::platform::Utf8ToWide(from.string()), {}, in) != 0 ||
        velmora::platform::File::Open(velmora::platform::Utf8ToWide(to.string()), write, out) != 0) {
        return 0;
    }
    std::vector<std::uint8_t> buffer(4 << 20);
    std::uint64_t done = 0;
    std::uint64_t got = 0;
    // The minimum trims the last piece, so 10 MiB goes as 4, 4 and 2 MiB. A read that succeeds
    // with no bytes must end the loop, since done would no longer grow.
    while (done < bytes && in.ReadAt(done, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes - done), got) == 0 &&
           got > 0) {
        if (out.WriteAt(done, buffer.data(), got) != 0) break;
        done += got;
    }
    // The flush falls inside the caller's timed span, so its cost counts towards the plain copy.
    // Its result does not change the returned count.
    static_cast<void>(out.Flush());
    return done;
}

}  // namespace

int main() {
    const auto& openers = fs::RegisteredOpeners();
    // An entry covers an inclusive range of kinds, so NTFS may lie anywhere between its ends.
    // Asking first avoids building a volume, which needs root, that could not be read.
    if (std::none_of(openers.begin(), openers.end(), [](const fs::FsOpenerEntry& e) { return e.firstKind <= fs::kFsNtfs && fs::kFsNtfs <= e.lastKind; })) {
        std::printf("recover_bench: no NTFS reader registered yet; nothing measured\n");
        return 0;
    }
    const char* dirSetting = std::getenv("VELMORA_BENCH_DIR");
    const fsys::path dir = dirSetting != nullptr ? fsys::path(dirSetting) : fsys::path("/var/tmp/velmora-bench");
    fsys::create_directories(dir);
    const fsys::path image = dir / "ntfs100k.img";
    // MakeVolume runs only when the image is missing; later runs skip straight to the
    // measurements.
    if (!fsys::exists(image) && !MakeVolume(image)) {
        std::printf("recover_bench: could not make the NTFS volume (needs root, mkntfs and ntfs-3g)\n");
        return 1;
    }
    (void)RunQuietly({"cat", image.string()});

    io::OpenResult opened = io::OpenPath(velmora::platform::Utf8ToWide(image.string()));
    Result error;
    // A source that did not open and a file system that was refused both leave reader null, so the
    // one test below handles both.
    std::shared_ptr<fs::IFileSystem> reader = opened.device ? index::OpenFileSystemOfKind(opened.device, fs::kFsNtfs, error) : nullptr;
    if (!reader) {
        std::printf("recover_bench: the NTFS reader refused the volume\n");
        return 1;
    }
    index::FileIndex catalogue;
    auto start = std::chrono::steady_clock::now();
    // The import fills the catalogue that RecoverFiles works from, so it has to come first. It is
    // timed by itself and is not part of ourSeconds.
    static_cast<void>(index::ImportFileSystem(reader, catalogue, velmora::core::CancelToken{}, {}, index::kTopEntry));
    const double importSeconds = Seconds(start);

    const fsys::path ours = dir / "out-velmora";
    const fsys::path theirs = dir / "out-tsk";
    const fsys::path plain = dir / "out-plain.bin";
    // Output left by a run that stopped early is cleared before the clock starts, so deleting it
    // costs neither program time.
    fsys::remove_all(ours);
    fsys::remove_all(theirs);
    fsys::create_directories(ours);
    recover::RecoverOptions options;
    options.targetFolder = velmora::platform::Utf8ToWide(ours.string());
    start = std::chrono::steady_clock::now();
    // Recovery starts at kTopEntry, the same entry the import was given. The lambda answers each
    // target check with a default-made result and looks at neither argument.
    const recover::RecoverReport report = recover::RecoverFiles(
        catalogue, {index::kTopEntry}, opened.device->Info(), options, nullptr, {},
        [](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{}; }, {});
    const double ourSeconds = Seconds(start);

    start = std::chrono::steady_clock::now();
    // With -a, tsk_recover takes allocated files only, which matches the live files recovered
    // above.
    const bool tskRan = RunQuietly({"tsk_recover", "-a", image.string(), theirs.string()}, {.output = "/dev/null", .shown = true});
    const double tskSeconds = Seconds(start);

    start = std::chrono::steady_clock::now();
    // The copy has to follow the recovery because its length is the number of bytes that recovery
    // wrote.
    const std::uint64_t copied = PlainCopy(image, plain, report.bytesWritten);
    const double plainSeconds = Seconds(start);

    const double gib = static_cast<double>(report.bytesWritten) / (1u << 30);
    std::printf("files recovered %u, failed %u, %.2f GiB; import %.2f s\n", report.recovered, report.failed, gib,
                importSeconds);
    // gib * 1024 turns GiB into MiB: 4 GiB in 8 s prints as 512.0 MiB/s.
    std::printf("velmora      %7.2f s  %7.1f MiB/s\n", ourSeconds, gib * 1024 / ourSeconds);
    std::printf("tsk_recover  %7.2f s%s  (velmora %.2fx faster; target at least 2x)\n", tskSeconds,
                tskRan ? "" : " (failed)", tskSeconds / ourSeconds);
    // For equal byte counts the speed ratio is the inverse of the time ratio: a copy of 6 s beside
    // a recovery of 8 s gives 75%.
    std::printf("plain copy   %7.2f s  %7.1f MiB/s  (velmora at %.0f%% of it; target at least 50%%)\n", plainSeconds,
                static_cast<double>(copied) / (1u << 20) / plainSeconds, 100.0 * plainSeconds / ourSeconds);
    // Only the outputs go; the image stays for the next run.
    fsys::remove_all(ours);
    fsys::remove_all(theirs);
    fsys::remove(plain);
    return 0;
}
