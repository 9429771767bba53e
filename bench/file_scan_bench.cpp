// The files page's full scan (every file system imported, then the whole device carved around
// the known files) of a 4 GiB NTFS image with 100,000 files and 2,000 deleted pictures, beside
// The Sleuth Kit's `fls -r -p` followed by photorec on the volume's free space, in one run from a
// warm page cache; then saving and loading the scan's session, and a scan stopped half-way
// through carving, saved, loaded and continued. Target: the scan at least twice as fast as the
// two peers together, and a continued scan adding only the work that was left.
// The image is made once by bench/file_scan_bench_volume.sh into $VELMORA_BENCH_DIR/files_scan
// (default /var/tmp/velmora-bench). Usage: build/release/bench/file_scan_bench [runs]  (default 3)
// Build Release for figures that mean anything.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_images.h"
#include "core/text.h"
#include "engine/io/open_source.h"
#include "engine/session/session_store.h"
#include "pages/files/file_scan.h"
#include "pages/files/scan_session.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"

namespace {

namespace fsys = std::filesystem;
using namespace velmora;
using pages::files::FileScan;
using pages::files::ScanMode;
using pages::files::ScanPhase;
using pages::files::ScanProgress;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Lower-case hex, high half first: the byte 0xA7 becomes "a7". The case matters, as digests are
// compared as text with those of the listing. Empty when hashing fails.
std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t digest[platform::kSha256Bytes] = {};
    if (!platform::Sha256Digest(bytes.data(), bytes.size(), digest)) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> ReadAll(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The digest is what stands before the first tab; a line without a tab is taken whole. Pictures
// with equal content share a digest and count once.
std::set<std::string> ReadPictures(const fsys::path& listing) {
    std::set<std::string> digests;
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) digests.insert(line.substr(0, line.find('\t')));
    return digests;
}

// Reads the entry whole into memory through the opener that the index holds for it. Empty when
// there is no opener or it gives no source.
std::string EntryDigest(const engine::index::FileIndex& index, const engine::index::EntryInfo& e) {
    engine::index::IEntryOpener* opener = index.Opener(e.openerId);
    if (opener == nullptr) return {};
    auto source = opener->Open(e.key);
    if (!source) return {};
    std::vector<std::uint8_t> bytes(source->Size());
    // The buffer starts zeroed and the read's result is not looked at; bytes that do not arrive
    // stay zero, and the digest then fails to match.
    static_cast<void>(source->ReadAt(0, bytes.data(), bytes.size()));
    return Sha256Hex(bytes);
}

// Counts the bytes read through it, so that a continued scan shows how much it read again.
class CountingDevice final : public engine::io::BlockDevice {
public:
    explicit CountingDevice(std::shared_ptr<engine::io::BlockDevice> inner) : inner_(std::move(inner)) {}
    std::uint64_t Size() const override { return inner_->Size(); }
    std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    // Passed on unchanged, so this device has the same id as the bare one, and the id is what the
    // session store derives its path from.
    const engine::io::SourceInfo& Info() const override { return inner_->Info(); }
    engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        // Counts the length asked for, not the length delivered; ReadTolerant does the same, so
        // both kinds of read add up in one figure.
        bytes += length;
        return inner_->Read(offset, buffer, length);
    }
    engine::io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        bytes += length;
        return inner_->ReadTolerant(offset, buffer, length);
    }
    std::vector<engine::ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    // Atomic so that reads from several threads lose no counts, and so that main can take the
    // figure and reset it in one step.
    std::atomic<std::uint64_t> bytes{0};

private:
    std::shared_ptr<engine::io::BlockDevice> inner_;
};

struct ScanFigures {
    double seconds = 0;
    // Times are added up, so a phase that is reported again after another one keeps a single
    // total.
    std::map<ScanPhase, double> phaseSeconds;
    std::uint64_t entries = 0;
    std::uint64_t carved = 0;
    engine::Result result;
};

// Runs the scan, timing each phase from its first report to the next phase's first report.
ScanFigures RunScan(FileScan& scan, const core::CancelToken& cancel, double stopAtFraction = 2.0,
                    core::CancelToken* stop = nullptr) {
    ScanFigures figures;
    const auto start = Clock::now();
    ScanPhase current = ScanPhase::Preparing;
    auto phaseStart = start;
    bool first = true;
    // Guards the phase variables and the map, should reports arrive from more than one thread.
    std::mutex mutex;
    figures.result = scan.Run(cancel, [&](const ScanProgress& p) {
        std::lock_guard guard(mutex);
        // Time before the first report belongs to no phase. With Preparing first reported at 0.2
        // s, Carving at 1.2 s and the end at 5.2 s, the phases get 1.0 s and 4.0 s, and the total
        // is 5.2 s.
        if (first || p.phase != current) {
            const auto now = Clock::now();
            if (!first) figures.phaseSeconds[current] += std::chrono::duration<double>(now - phaseStart).count();
            current = p.phase;
            phaseStart = now;
            first = false;
        }
        // Only works if the caller passes the same token as cancel, since that is the one the scan
        // was given. A null stop lets the scan run to its end.
        if (stop != nullptr && p.phase == ScanPhase::Carving && p.fraction >= stopAtFraction) stop->Cancel();
    });
    // No later report closes the last phase, so it is closed here. If no report came at all, the
    // whole time goes to Preparing.
    figures.phaseSeconds[current] += Seconds(phaseStart);
    figures.seconds = Seconds(start);
    const engine::index::FileIndex& index = *scan.Index();
    figures.entries = index.EntryCount();
    figures.carved = index.Totals().carvedFiles;
    return figures;
}

// How many listed pictures the scan gives back byte-identical: as deleted files of the file
// system or as carved files.
std::size_t PicturesBack(const engine::index::FileIndex& index, const std::set<std::string>& pictures) {
    // A set of digests, so a picture that comes back both as a deleted file and as a carved one
    // counts once.
    std::set<std::string> found;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const engine::index::EntryInfo e = index.Entry(i);
        if (e.folder != 0 || e.state == engine::index::EntryState::kLive) continue;
        // Sorted out by size before EntryDigest, which would read the whole entry. Both bounds are
        // included; a listed picture outside them would not be counted, so they must cover the
        // sizes in the image.
        if (e.size < 50000 || e.size > 2000000) continue;
        const std::string digest = EntryDigest(index, e);
        if (pictures.count(digest) != 0) found.insert(digest);
    }
    return found.size();
}

// Takes a copy, so the caller's order is kept. For an even count it gives the upper of the middle
// two: 1, 2, 3, 4 gives 3. No values give 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1, so the medians have at least one
    // value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fsys::path image = bench::FilesScanVolume();
    if (image.empty()) return 1;
    const fsys::path dir = image.parent_path();
    const std::set<std::string> pictures = ReadPictures(image.string() + ".pictures");
    (void)bench::RunQuietly({"cat", image.string()});  // a warm page cache for every contestant
    const std::wstring imagePath = platform::Utf8ToWide(image.string());
    const fsys::path scratch = dir / "scratch";

    std::vector<double> fls, photorec, scan, save, load, stopped, resumed;
    // These figures are overwritten by each run and printed from the last one, while the vectors
    // above collect every run for the medians.
    ScanFigures lastRest;
    ScanFigures lastStopped;
    double stoppedAt = 0;
    double stoppedRead = 0;
    double restRead = 0;
    std::size_t photorecBack = 0;
    std::size_t scanBack = 0;
    ScanFigures last;
    std::uintmax_t sessionBytes = 0;
    for (int run = 0; run < runs; ++run) {
        // Each run starts from an empty folder, so neither photorec's files nor saved sessions
        // carry over from the run before.
        fsys::remove_all(scratch);
        fsys::create_directories(scratch);
        auto t = Clock::now();
        (void)bench::RunQuietly({"fls", "-r", "-p", image.string()});
        fls.push_back(Seconds(t));
        t = Clock::now();
        (void)bench::RunQuietly({"photorec", "/log", "/d", (scratch / "recup").string(), "/cmd", image.string(),
                                 "partition_none,options,fileopt,everything,enable,freespace,search"},
                                {.workingDir = scratch});
        photorec.push_back(Seconds(t));
        // Hashing the recovered files happens once and after photorec's time is stored, so it adds
        // nothing to the figures.
        if (run == 0) {
            std::set<std::string> back;
            for (const auto& e : fsys::recursive_directory_iterator(scratch)) {
                if (e.is_regular_file() && e.path().extension() == ".jpg") {
                    const std::string digest = Sha256Hex(ReadAll(e.path()));
                    if (pictures.count(digest) != 0) back.insert(digest);
                }
            }
            photorecBack = back.size();
        }
        fsys::remove_all(scratch / "recup.1");

        // The whole full scan.
        engine::io::OpenResult opened = engine::io::OpenPath(imagePath);
        if (!opened.device) {
            std::fprintf(stderr, "the image does not open\n");
            return 1;
        }
        pages::files::FileScanOptions options;
        options.mode = ScanMode::Full;
        // Shared with the scan, which fills it; it is read again below for the pictures and to
        // check the loaded session.
        auto index = std::make_shared<engine::index::FileIndex>();
        std::shared_ptr<FileScan> full = pages::files::MakeFileScan(opened.device, index, options);
        last = RunScan(*full, core::CancelToken{});
        scan.push_back(last.seconds);
        if (!last.result.ok()) std::fprintf(stderr, "scan result %d\n", static_cast<int>(last.result.code));
        if (run == 0) scanBack = PicturesBack(*index, pictures);

        // Its session, saved and loaded.
        const engine::session::SessionStore store(platform::Utf8ToWide((scratch / "sessions").string()));
        t = Clock::now();
        const engine::Result saved = full->SaveSession(store);
        save.push_back(Seconds(t));
        // The store names the file after the device's id, so the path is asked for rather than put
        // together here.
        sessionBytes = fsys::file_size(platform::WideToUtf8(store.PathFor(opened.device->Info().id)));
        t = Clock::now();
        const pages::files::LoadedScan loaded = pages::files::LoadScanSession(opened.device, &store, L"", L"");
        load.push_back(Seconds(t));
        // Compares the number of entries, not their content. A mismatch is reported, but the run
        // goes on and its times still count.
        if (!saved.ok() || !loaded.result.ok() || loaded.index->EntryCount() != index->EntryCount()) {
            std::fprintf(stderr, "session round trip failed\n");
        }

        // Stopped half-way through carving, saved, loaded, continued; the device counts what each
        // part reads.
        auto counting = std::make_shared<CountingDevice>(opened.device);
        auto halfIndex = std::make_shared<engine::index::FileIndex>();
        // Uses the same options as the full scan; otherwise the carved totals compared below would
        // not mean the same thing.
        std::shared_ptr<FileScan> half = pages::files::MakeFileScan(counting, halfIndex, options);
        core::CancelToken stop;
        // One token serves as both cancel and stop: the progress callback cancels it at a carving
        // fraction of 0.5, and the scan sees that through its own argument.
        lastStopped = RunScan(*half, stop, 0.5, &stop);
        stopped.push_back(lastStopped.seconds);
        // The position is set against the whole device, so it need not come out at 50 % although
        // the carving fraction was 0.5.
        stoppedAt = static_cast<double>(half->CarvePosition()) / static_cast<double>(opened.device->Size());
        // Read and zeroed before the save, so the next figure covers whatever saving, loading and
        // continuing read.
        stoppedRead = static_cast<double>(counting->bytes.exchange(0));
        static_cast<void>(half->SaveSession(store));
        // Loaded over the counting device, not the bare one, or the continued scan's reads would
        // go uncounted.
        const pages::files::LoadedScan again = pages::files::LoadScanSession(counting, &store, L"", L"");
        // Needs a fresh token, as the earlier one is already cancelled.
        const ScanFigures rest = RunScan(*again.scan, core::CancelToken{});
        restRead = static_cast<double>(counting->bytes.exchange(0));
        resumed.push_back(rest.seconds);
        lastRest = rest;
        // A continued scan has to end with as many carved files as the uninterrupted one of this
        // run; a difference is printed and does not stop the program.
        if (!rest.result.ok() || again.index->Totals().carvedFiles != last.carved) {
            std::fprintf(stderr, "the continued scan differs: %llu carved instead of %llu\n",
                         static_cast<unsigned long long>(again.index->Totals().carvedFiles),
                         static_cast<unsigned long long>(last.carved));
        }
    }
    fsys::remove_all(scratch);

    // The sum of two medians, which may come from different runs.
    const double peers = Median(fls) + Median(photorec);
    std::printf("file scan of %s (%zu deleted pictures), median of %d runs\n", image.string().c_str(), pictures.size(),
                runs);
    std::printf("  fls -r -p                     %8.2f s\n", Median(fls));
    std::printf("  photorec, free space          %8.2f s   %zu pictures back\n", Median(photorec), photorecBack);
    std::printf("  peers together                %8.2f s\n", peers);
    std::printf("  Velmora full scan             %8.2f s   %zu pictures back, %llu entries, %llu carved\n",
                Median(scan), scanBack, static_cast<unsigned long long>(last.entries),
                static_cast<unsigned long long>(last.carved));
    // Phase times are those of the last run, so they need not add up to the median printed above
    // them.
    for (const auto& [phase, seconds] : last.phaseSeconds) {
        std::printf("    phase %d                     %8.2f s\n", static_cast<int>(phase), seconds);
    }
    // Peers at 60 s and a scan at 20 s would print 3.00 x.
    std::printf("  speed-up over the peers       %8.2f x   (target 2 x)\n", peers / Median(scan));
    std::printf("  session save                  %8.3f s   %.1f MiB\n", Median(save),
                static_cast<double>(sessionBytes) / (1024.0 * 1024.0));
    std::printf("  session load                  %8.3f s\n", Median(load));
    std::printf("  stopped at half the carving   %8.2f s   at %.0f %% of the device, %.0f MiB read\n", Median(stopped),
                100.0 * stoppedAt, stoppedRead / (1024.0 * 1024.0));
    for (const auto& [phase, seconds] : lastStopped.phaseSeconds) {
        std::printf("    phase %d                     %8.2f s\n", static_cast<int>(phase), seconds);
    }
    // The seconds are medians over all runs, while the MiB read are the last run's.
    std::printf("  continued after a load        %8.2f s   %.0f MiB read (the whole scan %.2f s)\n", Median(resumed),
                restRead / (1024.0 * 1024.0), Median(scan));
    for (const auto& [phase, seconds] : lastRest.phaseSeconds) {
        std::printf("    phase %d                     %8.2f s\n", static_cast<int>(phase), seconds);
    }
    return 0;
}
