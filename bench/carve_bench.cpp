// A deep scan of a 1 GiB image beside photorec on the same image and `cat` of it, in one run, all
// three from a warm page cache and both carvers writing to tmpfs. Recall is counted against the
// image's manifest, per format: a file is found when the carver gives an entry at its first offset
// that holds it (Velmora: byte-identical or longer; photorec: the file of its first sector holds it
// as a prefix), exact when the recovered file is byte-identical.
// Families: `contig` (seeded random bytes with 300 JPEG, PNG, BMP and gzip files of about 1 MiB) and
// `frag` (the same files in 2 to 4 pieces, Velmora rejoining them) come from
// bench/carve_bench_image.py; any other family F from bench/carve_bench_F.py (those whose name
// begins with "frag" are carved with repair). Each script writes
// into $VELMORA_BENCH_DIR/carve (default /var/tmp/velmora-bench/carve) F.img, F.manifest, F.formats
// (the format names of Velmora's request) and F.photorec (photorec's /cmd option line).
// Usage: build/release/bench/carve_bench [family...]   (default: contig frag; `mixed` is an image of
// real files this machine has installed, from bench/carve_bench_mixed.py, and `disk` a 1.5 GiB
// image of installed files of 30 kinds in a disk's proportions, among files of kinds no carver
// knows, from bench/carve_bench_disk.py; both carved with every module enabled by default).
// VELMORA_BENCH_REPEAT=N runs each of the three N times, one after the other (the machine is
// shared: the spread says how much a figure can be trusted); Velmora's pass alone (carving
// without writing the files) is timed on its own as well. Peak memory is that of one more whole run
// in a process of its own (this program started again for it), without and with repair: this
// process keeps what the runs before and the checks of their written files took from the system. The bytes each read through read calls (page-cache hits too) are printed over
// the image's size: Velmora's pass, its whole run (which reads the recovered files' bytes again to
// write them) and photorec's. VELMORA_BENCH_PASS_ONLY=1 runs Velmora's pass alone and nothing else,
// for a profiler. VELMORA_BENCH_ENTRIES=FILE writes the entries of Velmora's pass there, one line
// each (bench/carve_compare.py runs two builds' passes so on the families and on images of the
// test fixtures, and lists every entry they judge otherwise); VELMORA_BENCH_WRITTEN=FILE lists every file the whole run wrote (digest and path below the
// target), for comparing the files two builds write; VELMORA_BENCH_READ_HELPERS=N gives the reader
// N helpers on the image (0: it reads alone).
// VELMORA_BENCH_PARSE_HELPERS=N lends Velmora's parsers N helper threads (0: none; unset: as many
// as the scanners), to compare a whole run with and without them. VELMORA_BENCH_CLUSTER=N tells
// Velmora's runs the cluster size instead of letting them find it (its reads and time beside a
// run that finds it).
// The `archive` family also prints, and the family `zipcraft` prints alone, the processor time per
// MiB of Velmora's pass over two crafted ZIP archives that once kept every core busy (an archive of
// archives; local headers packed densely inside deflated data), without and with the parse
// helpers, alternating, medians of VELMORA_BENCH_REPEAT runs (3 by default); made by
// bench/carve_bench_zipcraft.py. `zipcraft` then prints the processor time per MiB of archives of
// many small deflated entries (16,000 of 4 KiB, 64,000 of 1 KiB) cut after their last whole cluster
// before the central directory, beside the same archives whole, with two parse workers and no
// helpers.
// VELMORA_BENCH_REPAIR_COST=1 times Velmora's pass alone without and with repair,
// alternating, VELMORA_BENCH_REPEAT times each, at the manifest's cluster size, with the work
// repair did in the last run (joins tried, bytes given to parsers, of those the bytes past each
// join's first cluster); a family argument ending in ".img" names an image with its manifest
// (and, if present, its .formats) beside it: the test fixture frag.img, say (every module
// enabled by default). VELMORA_BENCH_RECALL=1 runs Velmora's pass with repair on each image and
// prints recall by piece count and by format (exact, and at least 99 % of the bytes in place) and
// every entry marked sound that is not its file; VELMORA_BENCH_PARSERS=N sets the parse workers
// (the entries' digest must not change with it; it also sets them for the other modes). `fragmix`
// is an image of JPEG, PNG, ZIP, gzip, PDF, MP3 and Ogg files in 2 to 4 pieces
// (bench/carve_bench_fragmix.py), `fragbig` the same kinds of files spread over 1 GiB as thinly as
// on a disk (bench/carve_bench_fragbig.py); VELMORA_BENCH_RECALL=2 also names every file missed.
// `cut` is the disk image's files among the first clusters of files of every kind that states a
// length, cut short at random clusters as deleted files are (bench/carve_bench_cut.py; it makes the
// families it takes them from first).
// Processor time (user + system) is printed beside wall time: on a loaded machine it is the steadier
// figure; cores busy is the processor time over the wall time. Each family not carved with repair is
// carved once more, whole, with repair on, for the peak memory of such a run. A last table gives one
// line per family: the pass's wall and processor seconds, cores busy and bytes read over the image's
// size, the whole run's speed over photorec's and its time over cat's, photorec's time over cat's,
// the peak memory without and with repair (MiB) and the load average. The figures the issues ask
// for, on a quiet machine: VELMORA_BENCH_REPEAT=5 build/release/bench/carve_bench contig frag disk cut
// archive audio video picture document database exe mixed fragmix fragbig Figures of one run (load average about 30 on 8 cores): contig: cat 5,500 MiB/s, photorec 179 MiB/s
// and recall 100 %, Velmora 429 MiB/s and 100 %; frag: photorec 268 MiB/s and 0 %, Velmora with
// repair 2.6 MiB/s and 28.3 %.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../tests/support/carve_manifest.h"
#include "bench_programs.h"
#include "core/inflate.h"
#include "engine/carve/carve_driver.h"
#include "engine/carve/repair/carved_file_repair.h"
#include "engine/recover/recover_files.h"
#include "image_device.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"

namespace {

namespace fsys = std::filesystem;
using namespace velmora::engine;
using velmora::test::CarveManifest;

constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor time (user + system) of the children waited for so far (cat, photorec and the shells).
double ChildProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor time (user + system) of this process's threads so far.
double ProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// This process's peak resident memory since the last ResetPeak (only Velmora's runs grow it); its
// whole life's where the system keeps no such figure.
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The peak starts again from what the process holds now: each family's figure is its own, not the
// largest of the families before it (whose written files the check read whole).
void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Runs a tool; its output and errors are shown.
bool Run(const velmora::bench::Argv& argv) { return velmora::bench::RunQuietly(argv, {.shown = true}); }
// Reads a file through once (a warm page cache for every contestant).
void Warm(const fsys::path& file) { (void)velmora::bench::RunQuietly({"cat", file.string()}); }

// Bytes a process has read through read calls so far (rchar of /proc/<pid>/io: page-cache hits
// count too, so a warm cache hides no re-read), or 0 where it cannot be read.
std::uint64_t BytesRead(const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// Runs a tool in `folder`, its output and errors discarded, and returns what it read in all. The
// child is waited for without reaping it first, so that its accounting can still be read.
bool RunCounted(const velmora::bench::Argv& args, const fsys::path& folder, std::uint64_t& bytesRead) {
    bytesRead = 0;
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) bytesRead = BytesRead(std::to_string(pid));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


std::vector<std::uint8_t> ReadAll(const fsys::path& path, std::uint64_t limit = ~std::uint64_t{0}) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    char buffer[65536];
    while (bytes.size() < limit && in.read(buffer, sizeof buffer).gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    }
    if (bytes.size() > limit) bytes.resize(limit);
    return bytes;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t digest[velmora::platform::kSha256Bytes] = {};
    if (!velmora::platform::Sha256Digest(bytes.data(), bytes.size(), digest)) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Per manifest file: found (an entry at its first offset that holds it) and exact (byte-identical).
struct Outcome {
    double seconds = 0;
    double passSeconds = 0;  // the carving pass alone
    double passProcessor = 0;  // its processor time (user + system, all threads)
    double processor = 0;      // the whole run's (Velmora: pass and writing)
    std::uint64_t passRead = 0;  // bytes read by the pass alone
    std::uint64_t passInflated = 0;  // bytes every decoder of the pass decoded (the parse helpers' too)
    std::uint64_t read = 0;      // by the whole run
    long peakKiB = 0;            // this process's peak memory once the run ended
    carve::detail::RepairCounters repair;  // what repair did in the pass
    std::vector<bool> found;
    std::vector<bool> exact;
};

std::string ReadLine(const fsys::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// One line per carved entry (offset, size, kind, name), for comparing the entries of two builds or
// tunings on one image.
void WriteEntries(const index::FileIndex& fileIndex, const char* path) {
    std::ofstream out(path);
    for (std::uint64_t i = 0; i < fileIndex.EntryCount(); ++i) {
        const index::EntryInfo e = fileIndex.Entry(static_cast<std::uint32_t>(i));
        if (!e.Exists() || e.state != index::EntryState::kCarved) continue;
        out << e.key << ' ' << e.size << ' ' << static_cast<unsigned>(e.kind) << ' '
            << velmora::platform::WideToUtf8(e.name) << '\n';
    }
}

// Velmora: one pass over the whole image, then every carved entry written out by the recovery
// writer; a manifest file counts when a written file has its bytes.
Outcome RunVelmora(const fsys::path& image, const CarveManifest& manifest, const std::vector<std::string>& formats,
                   const fsys::path& target, bool repair, std::uint32_t clusterSize = 0) {
    Outcome out;
    out.found.assign(manifest.files.size(), false);
    out.exact.assign(manifest.files.size(), false);
    const auto start = std::chrono::steady_clock::now();
    const double processorStart = ProcessorSeconds();
    const std::uint64_t readStart = BytesRead();
    const std::uint64_t inflatedStart = velmora::core::InflatedBytes();
    std::shared_ptr<io::BlockDevice> device = velmora::bench::OpenImageFileDevice(velmora::platform::Utf8ToWide(image.string()));
    if (!device) return out;
    index::FileIndex fileIndex;
    std::unique_ptr<carve::CarveContext> context = carve::MakeCarveContext(device, fileIndex);
    carve::CarveRequest request;
    request.formats = formats;
    request.tryRepair = repair;
    request.clusterSize = clusterSize;
    if (const char* told = std::getenv("VELMORA_BENCH_CLUSTER"); told != nullptr && clusterSize == 0) {
        request.clusterSize = static_cast<std::uint32_t>(std::atoi(told));
    }
    velmora::core::CancelToken cancel;
    std::uint32_t cluster = 0;
    const auto progress = [&cluster](const carve::CarveStatus& status) { cluster = status.clusterSize; };
    carve::detail::CarveTuning tuning;
    tuning.repairCounters = &out.repair;
    if (const char* helpers = std::getenv("VELMORA_BENCH_READ_HELPERS")) {
        tuning.pipeline.readHelpers = static_cast<unsigned>(std::atoi(helpers));
    }
    if (const char* parsers = std::getenv("VELMORA_BENCH_PARSERS")) {
        tuning.pipeline.parsers = static_cast<unsigned>(std::atoi(parsers));
    }
    if (const char* helpers = std::getenv("VELMORA_BENCH_PARSE_HELPERS")) {
        tuning.pipeline.parseHelpers = static_cast<unsigned>(std::atoi(helpers));
    }
    if (!carve::detail::RunCarveTuned(context, request, cancel, progress, tuning).ok()) return out;
    out.passSeconds = Seconds(start);
    out.passProcessor = ProcessorSeconds() - processorStart;
    out.passRead = BytesRead() - readStart;
    out.passInflated = velmora::core::InflatedBytes() - inflatedStart;
    if (const char* list = std::getenv("VELMORA_BENCH_ENTRIES")) WriteEntries(fileIndex, list);
    if (std::getenv("VELMORA_BENCH_PASS_ONLY") != nullptr) {
        std::printf("  pass alone %.3f s (processor %.3f s, %.2f cores busy), %llu entries, cluster %u, read %.2fx the image, "
                    "inflated %.1f MiB\n",
                    out.passSeconds, out.passProcessor, out.passProcessor / out.passSeconds,
                    static_cast<unsigned long long>(fileIndex.EntryCount()), cluster,
                    static_cast<double>(out.passRead) / static_cast<double>(device->Size()),
                    static_cast<double>(out.passInflated) / kMiB);
        return out;
    }
    std::vector<std::uint32_t> selection;
    std::map<std::uint64_t, std::uint64_t> sizeAtOffset;  // a carved entry's key is its first offset
    for (std::uint64_t i = 0; i < fileIndex.EntryCount(); ++i) {
        const index::EntryInfo e = fileIndex.Entry(static_cast<std::uint32_t>(i));
        if (e.Exists() && e.state == index::EntryState::kCarved && e.folder == 0) {
            selection.push_back(e.index);
            sizeAtOffset[e.key] = e.size;
        }
    }
    (void)recover::RecoverFiles(
        fileIndex, selection, device->Info(), {velmora::platform::Utf8ToWide(target.string())}, nullptr, {},
        [](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{}; },
        [](const std::wstring&, std::uint64_t& bytes) {
            bytes = 1ull << 40;
            return true;
        });
    out.seconds = Seconds(start);
    out.processor = ProcessorSeconds() - processorStart;
    out.read = BytesRead() - readStart;
    out.peakKiB = PeakKiB();  // before this benchmark reads the written files back to check them
    std::multiset<std::string> written;
    std::map<std::string, std::string> writtenByPath;  // relative path to digest
    for (const auto& e : fsys::recursive_directory_iterator(target)) {
        if (!e.is_regular_file()) continue;
        const std::string digest = Sha256Hex(ReadAll(e.path()));
        written.insert(digest);
        writtenByPath[fsys::relative(e.path(), target).generic_string()] = digest;
    }
    if (const char* list = std::getenv("VELMORA_BENCH_WRITTEN")) {
        std::ofstream out(list);
        for (const auto& [path, digest] : writtenByPath) out << digest << ' ' << path << '\n';
    }
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& f = manifest.files[i];
        // Images may hold copies of one file: its bytes written somewhere count only for the entry
        // at its own offset, and only when that entry has its size.
        const auto at = sizeAtOffset.find(f.FirstOffset());
        if (at == sizeAtOffset.end()) continue;
        out.exact[i] = at->second == f.size && written.count(f.sha256) > 0;
        out.found[i] = out.exact[i] || at->second > f.size;
    }
    return out;
}

// photorec names each file after its first sector: f<sector>.<ext>. A manifest file counts when
// the file of its first sector holds it whole, exactly or followed by more bytes.
Outcome RunPhotorec(const fsys::path& image, const CarveManifest& manifest, const std::string& options,
                    const fsys::path& target) {
    Outcome out;
    out.found.assign(manifest.files.size(), false);
    out.exact.assign(manifest.files.size(), false);
    const auto start = std::chrono::steady_clock::now();
    // photorec writes its log into the working folder: keep it in the scratch folder too.
    velmora::bench::Argv photorec = {"photorec", "/log", "/d", (target / "recup").string(), "/cmd", image.string()};
    for (const std::string& word : Words(options)) photorec.push_back(word);
    RunCounted(photorec, target, out.read);
    out.seconds = Seconds(start);
    std::map<std::uint64_t, fsys::path> bySector;
    for (const auto& e : fsys::recursive_directory_iterator(target)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.size() < 2 || name[0] != 'f') continue;
        bySector[std::strtoull(name.c_str() + 1, nullptr, 10)] = e.path();
    }
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& f = manifest.files[i];
        const auto it = bySector.find(f.FirstOffset() / 512);
        if (it == bySector.end() || Sha256Hex(ReadAll(it->second, f.size)) != f.sha256) continue;
        out.found[i] = true;
        out.exact[i] = fsys::file_size(it->second) == f.size;
    }
    return out;
}

// The peak memory of one whole run of Velmora (the pass and the writing of every entry) in a process
// of its own, this program started again (VELMORA_BENCH_PEAK_RUN=1, or 2 with repair): this process
// keeps what earlier runs and the checks of their files took from the system, which would count
// again. 0 when it cannot be had.
long PeakOfFreshRun(const std::string& family, bool repair) {
    int out[2];
    if (pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back(std::string("VELMORA_BENCH_PEAK_RUN=") + (repair ? "2" : "1"));
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fsys::read_symlink("/proc/self/exe").string();
    std::string argument = family;
    char* argv[] = {self.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; started && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (started) waitpid(pid, &status, 0);
    return started && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::atol(text.c_str()) : 0;
}

// One line per format and one for all: files, then found and exact for photorec and Velmora.
void PrintByFormat(const CarveManifest& manifest, const Outcome& photorec, const Outcome& velmora) {
    struct Counts {
        std::size_t files = 0, pFound = 0, pExact = 0, vFound = 0, vExact = 0;
    };
    std::map<std::string, Counts> byFormat;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        for (const std::string& key : {manifest.files[i].format, std::string("(all)")}) {
            Counts& c = byFormat[key];
            ++c.files;
            c.pFound += photorec.found[i] ? 1 : 0;
            c.pExact += photorec.exact[i] ? 1 : 0;
            c.vFound += velmora.found[i] ? 1 : 0;
            c.vExact += velmora.exact[i] ? 1 : 0;
        }
    }
    std::printf("  %-8s %5s   %-22s %-22s\n", "format", "files", "photorec found/exact", "velmora found/exact");
    for (const auto& [format, counts] : byFormat) {
        // A structured binding is not captured by a lambda in every compiler this builds with.
        const Counts& c = counts;
        const auto pct = [&](std::size_t n) { return 100.0 * static_cast<double>(n) / static_cast<double>(c.files); };
        std::printf("  %-8s %5zu   %5.1f %% / %5.1f %%     %5.1f %% / %5.1f %%\n", format.c_str(), c.files,
                    pct(c.pFound), pct(c.pExact), pct(c.vFound), pct(c.vExact));
    }
}

std::size_t Count(const std::vector<bool>& v) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), true)); }

// "median (min-max)" of rates in MiB/s from run times.
std::string Spread(double mib, std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    char text[96];
    const double median = seconds[seconds.size() / 2];
    std::snprintf(text, sizeof text, "%8.1f MiB/s (%.1f-%.1f)", mib / median, mib / seconds.back(), mib / seconds.front());
    return text;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}


// A family's image (or an image named by a family argument ending in ".img") with its manifest
// and the formats its carving enables (none listed: all of them).
bool LoadBenchImage(const fsys::path& dir, const std::string& family, fsys::path& image, CarveManifest& manifest,
                    std::vector<std::string>& formats) {
    const bool given = family.size() > 4 && family.compare(family.size() - 4, 4, ".img") == 0;
    image = given ? fsys::path(family) : dir / (family + ".img");
    fsys::path manifestPath = image;
    manifestPath.replace_extension(".manifest");
    if (!velmora::test::ReadCarveManifest(manifestPath.string(), manifest)) {
        std::fprintf(stderr, "carve_bench: no manifest %s (make the family's image first)\n", manifestPath.string().c_str());
        return false;
    }
    fsys::path formatsPath = image;
    formatsPath.replace_extension(".formats");
    formats = Words(ReadLine(formatsPath));
    if (formats.size() == 1 && formats[0] == "*") formats.clear();
    return true;
}

// The pass alone without and with repair, alternating, on one image: the median of each and
// their ratio, with the entries each gave and the load average while it ran.
bool RepairCost(const fsys::path& dir, const std::string& family, const fsys::path& scratch) {
    fsys::path image;
    CarveManifest manifest;
    std::vector<std::string> formats;
    if (!LoadBenchImage(dir, family, image, manifest, formats)) return false;
    const char* repeatText = std::getenv("VELMORA_BENCH_REPEAT");
    const int repeat = std::max(1, repeatText != nullptr ? std::atoi(repeatText) : 3);
    Warm(image);
    std::vector<double> plain, repaired, plainProcessor, repairedProcessor;
    double loadBefore[3] = {};
    getloadavg(loadBefore, 3);
    std::size_t plainExact = 0, repairedExact = 0;
    carve::detail::RepairCounters work;
    for (int r = 0; r < repeat; ++r) {
        for (const bool repair : {false, true}) {
            fsys::remove_all(scratch);
            fsys::create_directories(scratch);
            const Outcome out = RunVelmora(image, manifest, formats, scratch, repair, manifest.cluster);
            (repair ? repaired : plain).push_back(out.passSeconds);
            (repair ? repairedProcessor : plainProcessor).push_back(out.passProcessor);
            (repair ? repairedExact : plainExact) = Count(out.exact);
            if (repair) work = out.repair;
        }
    }
    fsys::remove_all(scratch);
    double loadAfter[3] = {};
    getloadavg(loadAfter, 3);
    const double mib = static_cast<double>(fsys::file_size(image)) / kMiB;
    std::printf("%s, %.0f MiB, %zu files, cluster %u, %d runs each, load %.1f -> %.1f\n", image.string().c_str(), mib,
                manifest.files.size(), manifest.cluster, repeat, loadBefore[0], loadAfter[0]);
    std::printf("  plain pass   %s  exact %zu\n", Spread(mib, plain).c_str(), plainExact);
    std::printf("  with repair  %s  exact %zu\n", Spread(mib, repaired).c_str(), repairedExact);
    std::printf("  repair work  %llu joins tried, %.1f MiB parsed, %.1f MiB past the joins' first clusters\n",
                static_cast<unsigned long long>(work.joinsTried), static_cast<double>(work.bytesParsed) / kMiB,
                static_cast<double>(work.bytesPastJoins) / kMiB);
    std::printf("  repair / plain %.2f (medians %.3f s / %.3f s); processor time %.2f (%.3f s / %.3f s)\n",
                Median(repaired) / Median(plain), Median(repaired), Median(plain),
                Median(repairedProcessor) / Median(plainProcessor), Median(repairedProcessor), Median(plainProcessor));
    return true;
}

// Velmora's pass alone over an image, carving ZIP files only, with the parse helpers or without and
// with `parsers` parse workers (0: as many as the machine gives): wall and processor seconds;
// negative when the pass failed.
std::pair<double, double> ZipPass(const fsys::path& image, bool helpers, unsigned parsers = 0) {
    std::shared_ptr<io::BlockDevice> device = velmora::bench::OpenImageFileDevice(velmora::platform::Utf8ToWide(image.string()));
    if (!device) return {-1, -1};
    index::FileIndex fileIndex;
    std::unique_ptr<carve::CarveContext> context = carve::MakeCarveContext(device, fileIndex);
    carve::CarveRequest request;
    request.formats = {"zip"};
    velmora::core::CancelToken cancel;
    carve::detail::CarveTuning tuning;
    if (!helpers) tuning.pipeline.parseHelpers = 0;
    tuning.pipeline.parsers = parsers;
    const auto start = std::chrono::steady_clock::now();
    const double processorStart = ProcessorSeconds();
    if (!carve::detail::RunCarveTuned(context, request, cancel, [](const carve::CarveStatus&) {}, tuning).ok()) return {-1, -1};
    return {Seconds(start), ProcessorSeconds() - processorStart};
}

// The crafted archives of bench/carve_bench_zipcraft.py: the pass's processor time per MiB of
// archive without the parse helpers and with them, alternating, with the wall times and the load.
bool CraftedZipCost(const fsys::path& dir) {
    if (!Run({"/usr/bin/python3", std::string(VELMORA_SOURCE_DIR) + "/bench/carve_bench_zipcraft.py", dir.string()})) {
        std::fprintf(stderr, "carve_bench: making the crafted ZIP archives failed\n");
        return false;
    }
    const char* repeatText = std::getenv("VELMORA_BENCH_REPEAT");
    const int repeat = std::max(1, repeatText != nullptr ? std::atoi(repeatText) : 3);
    std::ifstream sizes(dir / "zipcraft.sizes");
    std::string name;
    std::uint64_t size = 0;
    while (sizes >> name >> size) {
        const fsys::path image = dir / ("zipcraft-" + name + ".img");
        Warm(image);
        double loadBefore[3] = {};
        getloadavg(loadBefore, 3);
        std::vector<double> wall[2], processor[2];
        for (int r = 0; r < repeat; ++r) {
            for (const bool helpers : {false, true}) {
                const auto [seconds, cpu] = ZipPass(image, helpers);
                if (seconds < 0) {
                    std::fprintf(stderr, "carve_bench: the pass over %s failed\n", image.string().c_str());
                    return false;
                }
                wall[helpers ? 1 : 0].push_back(seconds);
                processor[helpers ? 1 : 0].push_back(cpu);
            }
        }
        double loadAfter[3] = {};
        getloadavg(loadAfter, 3);
        const double mib = static_cast<double>(size) / kMiB;
        std::printf("crafted zip %-6s %6.1f MiB: processor %.3f s/MiB without helpers, %.3f s/MiB with "
                    "(wall %.3f s / %.3f s; medians of %d, load %.1f -> %.1f)\n",
                    name.c_str(), mib, Median(processor[0]) / mib, Median(processor[1]) / mib, Median(wall[0]),
                    Median(wall[1]), repeat, loadBefore[0], loadAfter[0]);
    }
    return true;
}

// The archives of many small entries of bench/carve_bench_zipcraft.py, cut (their central
// directory gone, other bytes after their last whole cluster) and whole: the pass's processor time
// per MiB of archive with two parse workers and no helpers, alternating, with the wall times and the
// load. A cut archive's later local headers are each a header the pass meets after the first one's
// candidate broke off; the cut form should cost about what the whole one does.
bool CutZipCost(const fsys::path& dir) {
    const char* repeatText = std::getenv("VELMORA_BENCH_REPEAT");
    const int repeat = std::max(1, repeatText != nullptr ? std::atoi(repeatText) : 3);
    std::ifstream cuts(dir / "zipcraft.cuts");
    std::string label;
    std::uint64_t entries = 0, entrySize = 0, cutSize = 0, wholeSize = 0;
    while (cuts >> label >> entries >> entrySize >> cutSize >> wholeSize) {
        const fsys::path images[2] = {dir / ("zipcraft-cut-" + label + ".img"), dir / ("zipcraft-whole-" + label + ".img")};
        for (const fsys::path& image : images) Warm(image);
        double loadBefore[3] = {};
        getloadavg(loadBefore, 3);
        std::vector<double> wall[2], processor[2];
        for (int r = 0; r < repeat; ++r) {
            for (int form = 0; form < 2; ++form) {
                const auto [seconds, cpu] = ZipPass(images[form], false, 2);
                if (seconds < 0) {
                    std::fprintf(stderr, "carve_bench: the pass over %s failed\n", images[form].string().c_str());
                    return false;
                }
                wall[form].push_back(seconds);
                processor[form].push_back(cpu);
            }
        }
        double loadAfter[3] = {};
        getloadavg(loadAfter, 3);
        const double cutMiB = static_cast<double>(cutSize) / kMiB;
        const double wholeMiB = static_cast<double>(wholeSize) / kMiB;
        std::printf("cut zip %llu x %llu B %6.1f MiB: processor %.4f s/MiB cut, %.4f s/MiB whole (%.1f MiB) "
                    "(two parse workers, no helpers; wall %.3f s / %.3f s; medians of %d, load %.1f -> %.1f)\n",
                    static_cast<unsigned long long>(entries), static_cast<unsigned long long>(entrySize), cutMiB,
                    Median(processor[0]) / cutMiB, Median(processor[1]) / wholeMiB, wholeMiB, Median(wall[0]),
                    Median(wall[1]), repeat, loadBefore[0], loadAfter[0]);
    }
    return true;
}

// Recall of a fragmented image by piece count and by format, from Velmora's pass with repair:
// per manifest file the entry at its first offset, read back through the pass's registry and
// compared with the file's bytes (exact; at least 99 % of the bytes at their offsets), and every
// entry marked sound (kind below 2) that is not the file it starts. `parsers` as the pipeline
// takes it (0 = the machine's count); the entries' digest tells runs with other counts apart.
struct RecallCell {
    std::size_t files = 0, exact = 0, nearly = 0, entries = 0;
};

void PrintRecallRow(const std::string& label, const RecallCell& c) {
    const auto pct = [&](std::size_t n) { return c.files == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(c.files); };
    std::printf("  %-10s %5zu   %5zu %5.1f %%   %5zu %5.1f %%   %5zu\n", label.c_str(), c.files, c.exact, pct(c.exact),
                c.nearly, pct(c.nearly), c.entries);
}

std::vector<std::uint8_t> ReadExtents(io::BlockDevice& device, const std::vector<index::EntryExtent>& extents,
                                      std::uint64_t limit) {
    std::vector<std::uint8_t> bytes;
    for (const index::EntryExtent& e : extents) {
        const std::uint64_t take = std::min<std::uint64_t>(e.length, limit - std::min<std::uint64_t>(limit, bytes.size()));
        const std::size_t at = bytes.size();
        bytes.resize(at + take);
        (void)device.Read(e.deviceOffset, bytes.data() + at, take);
    }
    return bytes;
}

bool Recall(const fsys::path& dir, const std::string& family) {
    fsys::path image;
    CarveManifest manifest;
    std::vector<std::string> formats;
    if (!LoadBenchImage(dir, family, image, manifest, formats)) return false;
    const char* parsersText = std::getenv("VELMORA_BENCH_PARSERS");
    std::shared_ptr<io::BlockDevice> device = velmora::bench::OpenImageFileDevice(velmora::platform::Utf8ToWide(image.string()));
    if (!device) return false;
    index::FileIndex fileIndex;
    std::unique_ptr<carve::CarveContext> context = carve::MakeCarveContext(device, fileIndex);
    carve::CarveRequest request;
    request.formats = formats;
    request.tryRepair = true;
    request.clusterSize = manifest.cluster;
    velmora::core::CancelToken cancel;
    carve::detail::CarveTuning tuning;
    carve::detail::RepairCounters work;
    tuning.repairCounters = &work;
    tuning.pipeline.parsers = parsersText != nullptr ? static_cast<unsigned>(std::atoi(parsersText)) : 0;
    const auto start = std::chrono::steady_clock::now();
    const double processorStart = ProcessorSeconds();
    if (!carve::detail::RunCarveTuned(context, request, cancel, [](const carve::CarveStatus&) {}, tuning).ok()) return false;
    const double seconds = Seconds(start);
    const double processor = ProcessorSeconds() - processorStart;

    std::map<std::uint64_t, index::EntryInfo> byKey;
    std::string listing;
    for (std::uint64_t i = 0; i < fileIndex.EntryCount(); ++i) {
        const index::EntryInfo e = fileIndex.Entry(static_cast<std::uint32_t>(i));
        if (!e.Exists() || e.state != index::EntryState::kCarved || e.folder != 0) continue;
        byKey[e.key] = e;
    }
    for (const auto& [key, e] : byKey) {
        listing += std::to_string(key) + " " + std::to_string(e.size) + " " + std::to_string(e.kind) + " " +
                   std::to_string(e.hintFlags) + " " + std::to_string(e.formatId) + "\n";
    }
    std::map<std::string, RecallCell> byPieces, byFormat, byBoth;
    RecallCell all;
    std::vector<std::string> wrong;
    std::set<std::uint64_t> starts;
    for (const auto& f : manifest.files) {
        starts.insert(f.FirstOffset());
        std::vector<index::EntryExtent> pieces;
        for (const auto& p : f.pieces) pieces.push_back({p.offset, p.length, 0});
        const std::vector<std::uint8_t> original = ReadExtents(*device, pieces, f.size);
        RecallCell one;
        one.files = 1;
        const auto at = byKey.find(f.FirstOffset());
        if (at == byKey.end() && std::string(std::getenv("VELMORA_BENCH_RECALL")) == "2") {
            std::printf("  no entry for %s (%s, %zu pieces, %llu bytes)\n", f.id.c_str(), f.format.c_str(), f.pieces.size(),
                        static_cast<unsigned long long>(f.size));
        }
        if (at != byKey.end()) {
            const index::EntryInfo& e = at->second;
            one.entries = 1;
            const std::vector<std::uint8_t> carved = ReadExtents(*device, context->opener->Extents(e.key), e.size);
            std::uint64_t same = 0;
            for (std::size_t k = 0; k < std::min(carved.size(), original.size()); ++k) same += carved[k] == original[k] ? 1 : 0;
            const bool exact = e.size == f.size && same == f.size;
            one.exact = exact ? 1 : 0;
            one.nearly = static_cast<double>(same) >= 0.99 * static_cast<double>(std::max<std::uint64_t>(e.size, f.size)) ? 1 : 0;
            if (!exact && std::string(std::getenv("VELMORA_BENCH_RECALL")) == "2") {
                std::printf("  missed %s (%s, %zu pieces, %llu bytes, first piece %llu): entry %llu bytes, kind %u, hints 0x%x, %llu identical\n",
                            f.id.c_str(), f.format.c_str(), f.pieces.size(), static_cast<unsigned long long>(f.size),
                            static_cast<unsigned long long>(f.pieces.front().length), static_cast<unsigned long long>(e.size),
                            e.kind, e.hintFlags, static_cast<unsigned long long>(same));
            }
            if (!exact && e.kind < index::EntryKind::kPartial) {
                char line[200];
                std::snprintf(line, sizeof line, "%s (%s, %zu pieces, %llu bytes): entry %llu bytes, %.1f %% identical, kind %u, hints 0x%x",
                              f.id.c_str(), f.format.c_str(), f.pieces.size(), static_cast<unsigned long long>(f.size),
                              static_cast<unsigned long long>(e.size),
                              100.0 * static_cast<double>(same) / static_cast<double>(std::max<std::uint64_t>(e.size, f.size)),
                              e.kind, e.hintFlags);
                wrong.push_back(line);
            }
        }
        for (RecallCell* c : {&byPieces[std::to_string(f.pieces.size()) + " pieces"], &byFormat[f.format],
                              &byBoth[f.format + " " + std::to_string(f.pieces.size())], &all}) {
            c->files += one.files;
            c->exact += one.exact;
            c->nearly += one.nearly;
            c->entries += one.entries;
        }
    }
    // Rejoined entries that begin where no file does, yet are marked sound: wrong joins too.
    for (const auto& [key, e] : byKey) {
        if (starts.count(key) == 0 && (e.hintFlags & index::EntryHint::kReassembled) != 0 && e.kind < index::EntryKind::kPartial) {
            char line[160];
            std::snprintf(line, sizeof line, "entry at %llu (%llu bytes) rejoined where no file begins, kind %u",
                          static_cast<unsigned long long>(key), static_cast<unsigned long long>(e.size), e.kind);
            wrong.push_back(line);
        }
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%s, %zu files, cluster %u, parsers %s, pass with repair %.2f s (processor %.2f s), load %.1f\n",
                image.string().c_str(), manifest.files.size(), manifest.cluster, parsersText != nullptr ? parsersText : "default",
                seconds, processor, load[0]);
    std::printf("  repair work %llu joins tried, %.1f MiB parsed; entries digest %s\n",
                static_cast<unsigned long long>(work.joinsTried), static_cast<double>(work.bytesParsed) / kMiB,
                Sha256Hex(std::vector<std::uint8_t>(listing.begin(), listing.end())).substr(0, 16).c_str());
    std::printf("  %-10s %5s   %-13s   %-13s   %5s\n", "", "files", "exact", ">= 99 %", "found");
    for (const auto& [label, c] : byPieces) PrintRecallRow(label, c);
    for (const auto& [label, c] : byFormat) PrintRecallRow(label, c);
    PrintRecallRow("(all)", all);
    std::printf("  by format and pieces, exact/files:");
    for (const auto& [label, c] : byBoth) std::printf("%s  %s %zu/%zu", label.back() == '2' ? "\n   " : "", label.c_str(), c.exact, c.files);
    std::printf("\n");
    std::printf("  marked sound but not the file: %zu\n", wrong.size());
    for (const std::string& line : wrong) std::printf("    %s\n", line.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dirEnv = std::getenv("VELMORA_BENCH_DIR");
    const fsys::path dir = fsys::path(dirEnv != nullptr ? dirEnv : "/var/tmp/velmora-bench") / "carve";
    std::vector<std::string> families = {"contig", "frag"};
    if (argc > 1) families.assign(argv + 1, argv + argc);
    const fsys::path scratch = fsys::path("/dev/shm") / ("velmora-carve-bench-" + std::to_string(getpid()));
    std::vector<std::string> summary;
    if (const char* peakRun = std::getenv("VELMORA_BENCH_PEAK_RUN")) {
        // The child of PeakOfFreshRun: one whole run, its peak printed in KiB.
        fsys::path image;
        CarveManifest manifest;
        std::vector<std::string> formats;
        if (families.size() != 1 || !LoadBenchImage(dir, families[0], image, manifest, formats)) return 1;
        fsys::create_directories(scratch);
        const Outcome out = RunVelmora(image, manifest, formats, scratch, std::string(peakRun) == "2");
        fsys::remove_all(scratch);
        std::printf("%ld\n", out.peakKiB);
        return out.peakKiB > 0 ? 0 : 1;
    }
    for (const std::string& family : families) {
        if (std::getenv("VELMORA_BENCH_RECALL") != nullptr) {
            if (!Recall(dir, family)) return 1;
            continue;
        }
        if (std::getenv("VELMORA_BENCH_REPAIR_COST") != nullptr) {
            if (!RepairCost(dir, family, scratch)) return 1;
            continue;
        }
        if (family == "zipcraft") {
            if (!CraftedZipCost(dir) || !CutZipCost(dir)) return 1;
            continue;
        }
        const bool builtIn = family == "contig" || family == "frag";
        const bool repairs = family.rfind("frag", 0) == 0;
        const std::string script =
            std::string(VELMORA_SOURCE_DIR) + "/bench/" + (builtIn ? "carve_bench_image.py" : "carve_bench_" + family + ".py");
        if (!Run({"/usr/bin/python3", script, dir.string()})) {
            std::fprintf(stderr, "carve_bench: making the %s image failed (%s)\n", family.c_str(), script.c_str());
            return 1;
        }
        const fsys::path image = dir / (family + ".img");
        CarveManifest manifest;
        if (!velmora::test::ReadCarveManifest((dir / (family + ".manifest")).string(), manifest)) {
            std::fprintf(stderr, "carve_bench: no manifest for %s\n", family.c_str());
            return 1;
        }
        std::vector<std::string> formats = Words(ReadLine(dir / (family + ".formats")));
        const std::string photorecOptions = ReadLine(dir / (family + ".photorec"));
        if (formats.empty() || photorecOptions.empty()) {
            std::fprintf(stderr, "carve_bench: %s.formats or %s.photorec is missing or empty\n", family.c_str(),
                         family.c_str());
            return 1;
        }
        if (formats.size() == 1 && formats[0] == "*") formats.clear();  // every module enabled by default
        const char* repeatText = std::getenv("VELMORA_BENCH_REPEAT");
        const int repeat = std::max(1, repeatText != nullptr ? std::atoi(repeatText) : 1);
        const double mib = static_cast<double>(fsys::file_size(image)) / kMiB;
        ResetPeak();
        if (std::getenv("VELMORA_BENCH_PASS_ONLY") != nullptr) {
            for (int r = 0; r < repeat; ++r) (void)RunVelmora(image, manifest, formats, scratch, repairs);
            std::printf("  peak memory %.0f MiB\n", static_cast<double>(PeakKiB()) / 1024.0);
            continue;
        }
        Warm(image);
        std::vector<double> catSeconds, photorecSeconds, velmoraSeconds, passSeconds, passProcessor, catProcessor,
            photorecProcessor, velmoraProcessor;
        Outcome velmora;
        Outcome photorec;
        double loadBefore[3] = {};
        getloadavg(loadBefore, 3);
        long velmoraPeakKiB = 0;
        for (int r = 0; r < repeat; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const double childrenBefore = ChildProcessorSeconds();
            Warm(image);
            catSeconds.push_back(Seconds(start));
            catProcessor.push_back(ChildProcessorSeconds() - childrenBefore);
            fsys::remove_all(scratch);
            fsys::create_directories(scratch / "velmora");
            fsys::create_directories(scratch / "photorec");
            velmora = RunVelmora(image, manifest, formats, scratch / "velmora", repairs);
            // Only the first run's peak is Velmora's alone: the check of its written files reads them
            // whole, and the peak never comes down.
            if (r == 0) velmoraPeakKiB = velmora.peakKiB;
            const double photorecBefore = ChildProcessorSeconds();
            photorec = RunPhotorec(image, manifest, photorecOptions, scratch / "photorec");
            photorecProcessor.push_back(ChildProcessorSeconds() - photorecBefore);
            fsys::remove_all(scratch);
            velmoraSeconds.push_back(velmora.seconds);
            passSeconds.push_back(velmora.passSeconds);
            passProcessor.push_back(velmora.passProcessor);
            velmoraProcessor.push_back(velmora.processor);
            photorecSeconds.push_back(photorec.seconds);
        }

        double loadAfter[3] = {};
        getloadavg(loadAfter, 3);
        const double files = static_cast<double>(manifest.files.size());
        std::printf("%s image, %.0f MiB, %zu files, %d runs each, load average %.1f before, %.1f after\n", family.c_str(),
                    mib, manifest.files.size(), repeat, loadBefore[0], loadAfter[0]);
        std::printf("  cat       %s\n", Spread(mib, catSeconds).c_str());
        std::printf("  pass      %s  (Velmora carving alone, %.2fx cat)\n", Spread(mib, passSeconds).c_str(),
                    Median(passSeconds) / Median(catSeconds));
        std::printf("  photorec  %s  found %5.1f %%  exact %5.1f %%\n", Spread(mib, photorecSeconds).c_str(),
                    100.0 * static_cast<double>(Count(photorec.found)) / files,
                    100.0 * static_cast<double>(Count(photorec.exact)) / files);
        std::printf("  velmora   %s  found %5.1f %%  exact %5.1f %%\n", Spread(mib, velmoraSeconds).c_str(),
                    100.0 * static_cast<double>(Count(velmora.found)) / files,
                    100.0 * static_cast<double>(Count(velmora.exact)) / files);
        std::printf("  processor time (medians): cat %.2f s, pass %.2f s, velmora %.2f s, photorec %.2f s\n",
                    Median(catProcessor), Median(passProcessor), Median(velmoraProcessor), Median(photorecProcessor));
        const double imageBytes = static_cast<double>(fsys::file_size(image));
        std::printf("  bytes read over the image's size (last run): pass %.2f, velmora %.2f, photorec %.2f; the pass inflated %.1f MiB\n",
                    static_cast<double>(velmora.passRead) / imageBytes, static_cast<double>(velmora.read) / imageBytes,
                    static_cast<double>(photorec.read) / imageBytes, static_cast<double>(velmora.passInflated) / kMiB);
        PrintByFormat(manifest, photorec, velmora);
        // The peaks of whole runs without and with repair, each in a process of its own.
        const long freshPeakKiB = PeakOfFreshRun(family, repairs);
        const long repairPeakKiB = repairs ? freshPeakKiB : PeakOfFreshRun(family, true);
        if (freshPeakKiB > 0) velmoraPeakKiB = freshPeakKiB;
        const double speedup = Median(photorecSeconds) / Median(velmoraSeconds);
        const double overCat = Median(velmoraSeconds) / Median(catSeconds);
        const double passCores = Median(passProcessor) / Median(passSeconds);
        std::printf("  speed ratio velmora/photorec %.2f (median), peak memory %.0f MiB (with repair %.0f MiB), exact "
                    "difference %+.1f points\n",
                    speedup, static_cast<double>(velmoraPeakKiB) / 1024.0, static_cast<double>(repairPeakKiB) / 1024.0,
                    100.0 * (static_cast<double>(Count(velmora.exact)) - static_cast<double>(Count(photorec.exact))) / files);
        std::printf("  cores busy (processor over wall, medians): pass %.2f, whole run %.2f; whole run %.2fx cat's time\n",
                    passCores, Median(velmoraProcessor) / Median(velmoraSeconds), overCat);
        char line[320];
        std::snprintf(line, sizeof line, "%-9s %6.0f %6.2f %5.2f %5.2f %5.2f %6.2f %6.2f %6.2f %6.0f %6.0f %5.1f", family.c_str(), mib,
                      Median(passSeconds), Median(passProcessor), passCores, static_cast<double>(velmora.passRead) / imageBytes,
                      speedup, overCat, Median(photorecSeconds) / Median(catSeconds), static_cast<double>(velmoraPeakKiB) / 1024.0,
                      static_cast<double>(repairPeakKiB) / 1024.0, (loadBefore[0] + loadAfter[0]) / 2);
        summary.push_back(line);
        if (family == "archive" && !CraftedZipCost(dir)) return 1;
    }
    if (!summary.empty()) {
        // One line per family: the pass (wall, processor, cores busy, bytes read over the image), the
        // whole run beside photorec and cat, photorec beside cat, the peaks and the machine's load.
        std::printf("\n%-9s %6s %6s %5s %5s %5s %6s %6s %6s %6s %6s %5s\n", "family", "MiB", "pass s", "cpu s", "cores",
                    "read", "vs pr", "vs cat", "pr/cat", "peak", "repair", "load");
        for (const std::string& line : summary) std::printf("%s\n", line.c_str());
    }
    return 0;
}
