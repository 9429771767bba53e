#pragma once
// The images that several benchmarks read, made on their first run and kept for the next ones:
// the engine's and the page's figures then come from the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/cancel_token.h"
#include "engine/image/create_image.h"
#include "engine/io/open_source.h"
#include "bench_programs.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace velmora::bench {

// The 4 GiB NTFS volume of 100,000 files (bench/file_scan_bench_volume.sh) in
// $VELMORA_BENCH_DIR/files_scan, by default under /var/tmp/velmora-bench; the benchmarks keep
// their scratch beside it. Empty, with the reason on standard error, where it cannot be made.
inline std::filesystem::path FilesScanVolume() {
    namespace fs = std::filesystem;
    const char* env = std::getenv("VELMORA_BENCH_DIR");
    const fs::path dir = fs::path(env != nullptr ? env : "/var/tmp/velmora-bench") / "files_scan";
    const fs::path image = dir / "ntfs_4g.img";
    fs::create_directories(dir);
    const fs::path script = fs::path(VELMORA_SOURCE_DIR) / "bench" / "file_scan_bench_volume.sh";
    if (!RunQuietly({script.string(), image.string()}, {.shown = true})) {
        std::fprintf(stderr, "the benchmark volume could not be made (ntfs-3g, FUSE, ImageMagick)\n");
        return {};
    }
    return image;
}

inline constexpr std::uint64_t kImagingSourceBytes = 1ull << 30;

// The imaging benchmarks' source: 1 GiB of random bytes in the temp folder. Empty, with the
// reason on standard error, where it cannot be made.
inline std::string ImagingSource() {
    namespace fs = std::filesystem;
    const fs::path source = fs::temp_directory_path() / "velmora_imaging_bench.bin";
    std::error_code error;
    if (fs::exists(source, error) && fs::file_size(source, error) == kImagingSourceBytes) return source.string();
    // dd names its output itself; its standard output goes nowhere.
    if (!RunQuietly({"dd", "if=/dev/urandom", "of=" + source.string(), "bs=16M",
                     "count=" + std::to_string(kImagingSourceBytes >> 24), "iflag=fullblock", "status=none"}) ||
        fs::file_size(source, error) != kImagingSourceBytes) {
        std::fprintf(stderr, "cannot make %s\n", source.string().c_str());
        return {};
    }
    return source.string();
}

// The imaging benchmarks' reference: the engine alone images `source` into `target`.
inline bool EngineImage(const std::string& source, const std::string& target, bool sha256) {
    engine::io::OpenResult opened = engine::io::OpenPath(platform::Utf8ToWide(source));
    if (!opened.device) return false;
    engine::image::ImageOptions options;
    options.target = platform::Utf8ToWide(target);
    options.sha256 = sha256;
    std::string message;
    const core::CancelToken cancel;
    return engine::image::CreateImage(opened.device, options, cancel, {}, message).ok();
}

// A file of `bytes` whose sectors carry their number in their first two bytes (nothing a file
// system would recognise), written in pieces of `piece` bytes where it is missing or of another
// size.
inline bool EnsureNumberedImage(const std::wstring& path, std::uint64_t bytes, std::uint64_t piece) {
    platform::File file;
    std::uint64_t size = 0;
    if (platform::File::Open(path, {}, file) == 0 && file.GetSize(size) == 0 && size == bytes) return true;
    platform::FileOpenOptions create;
    create.access = platform::FileAccess::ReadWrite;
    create.disposition = platform::FileDisposition::CreateAlways;
    if (platform::File::Open(path, create, file) != 0) return false;
    std::vector<std::uint8_t> block(piece);
    for (std::uint64_t at = 0; at < bytes; at += piece) {
        for (std::size_t i = 0; i < block.size(); i += 512) {
            block[i] = static_cast<std::uint8_t>((at + i) >> 9);
            block[i + 1] = static_cast<std::uint8_t>((at + i) >> 17);
        }
        if (file.WriteAt(at, block.data(), block.size()) != 0) return false;
    }
    return true;
}

}  // namespace velmora::bench
