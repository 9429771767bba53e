// Forced NTFS and FAT repair analyses of a 4 GiB image that holds no file system, so that every
// search runs to its limit (the NTFS rebuild scans the whole image for MFT records; the FAT
// rebuild looks for two FAT copies), beside `dd bs=1M` reading the same bytes, in one run with the
// page cache warm. Target: each analysis within 1.5 x dd. The image (sector numbers, nothing a
// file system would recognise) is made in the temporary folder on first use.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/repair/repair.h"
#include "bench_images.h"
#include "image_device.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kImageBytes = 4ull << 30;
constexpr std::uint64_t kPiece = 4ull << 20;

std::filesystem::path ImagePath() { return std::filesystem::temp_directory_path() / "velmora_repair_bench.img"; }

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double TimeDd(const std::string& path) {
    const auto start = Clock::now();
    if (!bench::RunQuietly({"dd", "if=" + path, "of=/dev/null", "bs=1M", "status=none"})) return -1;
    return Seconds(start);
}

double TimeAnalysis(const std::wstring& path, std::uint8_t kind, std::string& advice) {
    auto device = bench::OpenImageFileDevice(path);
    if (!device) return -1;
    const auto start = Clock::now();
    const engine::repair::RepairAnalysis analysis = engine::repair::Analyse(*device, kind, nullptr);
    const double seconds = Seconds(start);
    advice = analysis.advice;
    return seconds;
}

}  // namespace

int main() {
    const std::string path = ImagePath().string();
    const std::wstring wide = platform::Utf8ToWide(path);
    if (!bench::EnsureNumberedImage(wide, kImageBytes, kPiece)) {
        std::fprintf(stderr, "repair_bench: cannot make %s\n", path.c_str());
        return 1;
    }
    (void)TimeDd(path);  // warm the page cache
    const double dd = TimeDd(path);
    std::string ntfsAdvice;
    std::string fatAdvice;
    const double ntfs = TimeAnalysis(wide, 1, ntfsAdvice);
    const double fat = TimeAnalysis(wide, 4, fatAdvice);
    const double ddAfter = TimeDd(path);
    if (dd <= 0 || ntfs < 0 || fat < 0 || ddAfter <= 0) {
        std::fprintf(stderr, "repair_bench: a run failed\n");
        return 1;
    }
    const double reference = (dd + ddAfter) / 2;
    std::printf("dd bs=1M over 4 GiB          %8.3f s (%.3f before, %.3f after)\n", reference, dd, ddAfter);
    std::printf("forced NTFS analysis         %8.3f s  %.2f x dd  (%s)\n", ntfs, ntfs / reference, ntfsAdvice.c_str());
    std::printf("forced FAT32 analysis        %8.3f s  %.2f x dd  (%s)\n", fat, fat / reference, fatAdvice.c_str());
    std::printf("both analyses                %8.3f s  %.2f x dd\n", ntfs + fat, (ntfs + fat) / reference);
    return 0;
}
