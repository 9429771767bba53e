// A deep scan of a 1 GiB image (seeded random bytes with 300 JPEG, PNG, BMP and gzip files of about
// 1 MiB) beside photorec on the same image and `cat` of it, in one run, all three from a warm page
// cache and both carvers writing to tmpfs. Recall is counted against the image's manifest:
// Velmora's files must be byte-identical, photorec's may also hold the file as a prefix. Then the
// same on an image whose files lie in 2 to 4 pieces, Velmora rejoining them.
// The images are made once by bench/carve_bench_image.py into $VELMORA_BENCH_DIR/carve (default
// /var/tmp/velmora-bench/carve); photorec comes from Debian's testdisk package.
// Usage: build/release/bench/carve_bench [contig|frag]
// Figures of one run (load average about 30 on 8 cores): contig: cat 5,500 MiB/s, photorec 179 MiB/s
// and recall 100 %, Velmora 429 MiB/s and 100 %; frag: photorec 268 MiB/s and 0 %, Velmora with
// repair 2.6 MiB/s and 28.3 %.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "../tests/support/carve_manifest.h"
#include "core/unicode/utf.h"
#include "engine/carve/carve_driver.h"
#include "engine/recover/recover_files.h"
#include "image_device.h"
#include "platform/sha256.h"

namespace {

namespace fsys = std::filesystem;
using namespace velmora::engine;
using velmora::test::CarveManifest;

constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string Quote(const fsys::path& p) { return "'" + p.string() + "'"; }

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

struct Outcome {
    double seconds = 0;
    std::size_t found = 0;  // manifest files recovered
};

// Velmora: one pass over the whole image, then every carved entry written out by the recovery
// writer; a manifest file counts when a written file has its bytes.
Outcome RunVelmora(const fsys::path& image, const CarveManifest& manifest, const fsys::path& target, bool repair) {
    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<io::BlockDevice> device = velmora::bench::OpenImageFileDevice(velmora::core::Utf8ToWide(image.string()));
    if (!device) return out;
    index::FileIndex fileIndex;
    std::unique_ptr<carve::CarveContext> context = carve::MakeCarveContext(device, fileIndex);
    carve::CarveRequest request;
    request.formats = {"jpg", "png", "bmp", "gz"};
    request.tryRepair = repair;
    velmora::core::CancelToken cancel;
    if (!carve::RunCarve(context, request, cancel, {}).ok()) return out;
    std::vector<std::uint32_t> selection;
    for (std::uint64_t i = 0; i < fileIndex.EntryCount(); ++i) {
        const index::EntryInfo e = fileIndex.Entry(static_cast<std::uint32_t>(i));
        if (e.Exists() && e.state == index::EntryState::kCarved && e.folder == 0) selection.push_back(e.index);
    }
    (void)recover::RecoverFiles(
        fileIndex, selection, device->Info(), {velmora::core::Utf8ToWide(target.string())}, nullptr, {},
        [](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{}; },
        [](const std::wstring&, std::uint64_t& bytes) {
            bytes = 1ull << 40;
            return true;
        });
    out.seconds = Seconds(start);
    std::multiset<std::string> written;
    for (const auto& e : fsys::recursive_directory_iterator(target)) {
        if (e.is_regular_file()) written.insert(Sha256Hex(ReadAll(e.path())));
    }
    for (const auto& f : manifest.files) out.found += written.count(f.sha256) > 0 ? 1 : 0;
    return out;
}

// photorec names each file after its first sector: f<sector>.<ext>. A manifest file counts when
// the file of its first sector holds it whole, exactly or followed by more bytes.
Outcome RunPhotorec(const fsys::path& image, const CarveManifest& manifest, const fsys::path& target) {
    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    // photorec writes its log into the working folder: keep it in the scratch folder too.
    Run("cd " + Quote(target) + " && photorec /log /d " + Quote(target / "recup") + " /cmd " + Quote(image) +
        " partition_none,options,mode_ext2,fileopt,everything,disable,jpg,enable,png,enable,bmp,enable,gz,enable,"
        "search >/dev/null 2>&1");
    out.seconds = Seconds(start);
    std::map<std::uint64_t, fsys::path> bySector;
    for (const auto& e : fsys::recursive_directory_iterator(target)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.size() < 2 || name[0] != 'f') continue;
        bySector[std::strtoull(name.c_str() + 1, nullptr, 10)] = e.path();
    }
    for (const auto& f : manifest.files) {
        const auto it = bySector.find(f.FirstOffset() / 512);
        if (it != bySector.end() && Sha256Hex(ReadAll(it->second, f.size)) == f.sha256) ++out.found;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dirEnv = std::getenv("VELMORA_BENCH_DIR");
    const fsys::path dir = fsys::path(dirEnv != nullptr ? dirEnv : "/var/tmp/velmora-bench") / "carve";
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/bench/carve_bench_image.py";
    if (!Run("/usr/bin/python3 '" + script + "' " + Quote(dir))) {
        std::fprintf(stderr, "carve_bench: making the images failed\n");
        return 1;
    }
    std::vector<std::string> kinds = {"contig", "frag"};
    if (argc > 1) kinds = {argv[1]};
    const fsys::path scratch = fsys::path("/dev/shm") / ("velmora-carve-bench-" + std::to_string(getpid()));
    for (const std::string& kind : kinds) {
        const fsys::path image = dir / (kind + ".img");
        CarveManifest manifest;
        if (!velmora::test::ReadCarveManifest((dir / (kind + ".manifest")).string(), manifest)) {
            std::fprintf(stderr, "carve_bench: no manifest for %s\n", kind.c_str());
            return 1;
        }
        const double mib = static_cast<double>(fsys::file_size(image)) / kMiB;
        auto start = std::chrono::steady_clock::now();
        Run("cat " + Quote(image) + " >/dev/null");
        start = std::chrono::steady_clock::now();
        Run("cat " + Quote(image) + " >/dev/null");
        const double catSeconds = Seconds(start);

        fsys::remove_all(scratch);
        fsys::create_directories(scratch / "velmora");
        fsys::create_directories(scratch / "photorec");
        const Outcome velmora = RunVelmora(image, manifest, scratch / "velmora", kind == "frag");
        const Outcome photorec = RunPhotorec(image, manifest, scratch / "photorec");
        fsys::remove_all(scratch);

        const double files = static_cast<double>(manifest.files.size());
        std::printf("%s image, %.0f MiB, %zu files\n", kind.c_str(), mib, manifest.files.size());
        std::printf("  cat       %8.1f MiB/s\n", mib / catSeconds);
        std::printf("  photorec  %8.1f MiB/s  recall %5.1f %%\n", mib / photorec.seconds,
                    100.0 * static_cast<double>(photorec.found) / files);
        std::printf("  velmora   %8.1f MiB/s  recall %5.1f %%\n", mib / velmora.seconds,
                    100.0 * static_cast<double>(velmora.found) / files);
        std::printf("  speed ratio velmora/photorec %.2f, recall difference %+.1f points\n",
                    photorec.seconds / velmora.seconds,
                    100.0 * (static_cast<double>(velmora.found) - static_cast<double>(photorec.found)) / files);
    }
    return 0;
}
