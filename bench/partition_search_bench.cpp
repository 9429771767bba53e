// The partition search, quick and deep, beside TestDisk's Quick Search and Deeper Search on the
// same sparse images, interleaved in one run, warm (each image read once before):
//   GPT, 8 GiB: NTFS 1 GiB, ext4 2 GiB, FAT32 1.5 GiB, XFS 2 GiB; sectors 0-33 and the last 33 zeroed
//   MBR, 8 GiB: NTFS and exFAT primaries; ext4 and FAT32 logicals; sector 0 zeroed
//   odd, 4 GiB: NTFS 1 GiB 37 sectors past a 1 MiB boundary, ext4 right behind it, 512 MiB of
//     random bytes (an older disk's data), FAT32 at an arbitrary start; the GPT zapped
// TestDisk runs twice: `testdisk /log /cmd IMG <table>,analyze` is its Quick Search, and
// `<table>,analyze,search` adds its Deeper Search, timed as the difference. The images are made
// once in the temporary folder (root: loop devices with partition nodes, sgdisk, sfdisk, mkntfs,
// mkfs.ext4, mkfs.fat, mkfs.xfs, mkfs.exfat).
//
// usage: partition_search_bench [ROUNDS]   (default 3; medians are printed)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "engine/part/partition_search.h"
#include "image_device.h"
#include "platform/unicode/utf.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

std::filesystem::path Temp() { return std::filesystem::temp_directory_path(); }

struct Image {
    const char* name;
    const char* size;    // for the report
    std::size_t volumes;
    const char* table;   // testdisk's partition table type
    const char* script;  // makes the image at $IMG
};

// Partitions are formatted through the loop's partition nodes, so that the boot sectors carry
// their real hidden-sector values.
constexpr const char* kCommon =
    "set -e; L=$(losetup -f --show \"$IMG\"); trap 'partx -d $L 2>/dev/null; losetup -d $L' EXIT; "
    "partx -a $L 2>/dev/null || true; for i in $(seq 50); do [ -b ${L}p$LAST ] && break; sleep 0.1; done; ";

const Image kImages[] = {
    {"gpt", "8 GiB", 4, "partition_gpt",
     "truncate -s 8G \"$IMG\"; sgdisk -n 1:2048:+1G -t 1:0700 -n 2:0:+2G -t 2:8300 -n 3:0:+1536M -t 3:0700 "
     "-n 4:0:+2G -t 4:8300 \"$IMG\" >/dev/null; LAST=4; COMMON; "
     "mkntfs -q -F -Q -p 2048 -H 255 -S 63 ${L}p1 >/dev/null 2>&1; mkfs.ext4 -q -F ${L}p2; "
     "mkfs.fat -F 32 ${L}p3 >/dev/null; mkfs.xfs -q -f -K ${L}p4; trap - EXIT; partx -d $L; losetup -d $L; "
     "dd if=/dev/zero of=\"$IMG\" bs=512 count=34 conv=notrunc status=none; "
     "dd if=/dev/zero of=\"$IMG\" bs=512 seek=$(( $(stat -c %s \"$IMG\") / 512 - 33 )) count=33 conv=notrunc "
     "status=none"},
    {"mbr", "8 GiB", 4, "partition_i386",
     "truncate -s 8G \"$IMG\"; printf 'label: dos\\nstart=2048, size=2097152, type=7\\n"
     "start=2099200, size=2097152, type=7\\nstart=4196352, size=8388608, type=f\\n"
     "start=4198400, size=4194304, type=83\\nstart=8394752, size=3145728, type=c\\n' | sfdisk -q \"$IMG\"; "
     "LAST=6; COMMON; mkntfs -q -F -Q -p 2048 -H 255 -S 63 ${L}p1 >/dev/null 2>&1; mkfs.exfat ${L}p2 >/dev/null; "
     "mkfs.ext4 -q -F ${L}p5; mkfs.fat -F 32 ${L}p6 >/dev/null; trap - EXIT; partx -d $L; losetup -d $L; "
     "dd if=/dev/zero of=\"$IMG\" bs=512 count=1 conv=notrunc status=none"},
    {"odd", "4 GiB", 3, "partition_gpt",
     "truncate -s 4G \"$IMG\"; S1=2085; S2=$((S1 + 2097152)); GAP=$((S2 + 2109497)); S3=$((GAP + 1048576 + 777)); "
     "sgdisk -a 1 -n 1:$S1:+1G -t 1:0700 -n 2:$S2:$((GAP - 1)) -t 2:8300 -n 3:$S3:+768M -t 3:0700 \"$IMG\" "
     ">/dev/null; LAST=3; COMMON; mkntfs -q -F -Q -p $S1 -H 255 -S 63 ${L}p1 >/dev/null 2>&1; "
     "mkfs.ext4 -q -F ${L}p2; mkfs.fat -F 32 ${L}p3 >/dev/null; sgdisk --zap-all $L >/dev/null; trap - EXIT; "
     "partx -d $L; losetup -d $L; "
     "dd if=/dev/urandom of=\"$IMG\" bs=1M seek=$((GAP / 2048)) count=512 conv=notrunc status=none"},
};

std::filesystem::path ImagePath(const Image& image) {
    return Temp() / (std::string("velmora_partition_bench_") + image.name + ".img");
}

bool EnsureImage(const Image& image) {
    const std::filesystem::path path = ImagePath(image);
    if (std::filesystem::exists(path)) return true;
    std::string script = image.script;
    script.replace(script.find("COMMON;"), 7, kCommon);
    const std::filesystem::path file = Temp() / "velmora_partition_bench_make.sh";
    // The image's path reaches the script as its argument, never inside its text.
    std::ofstream(file) << "IMG=\"$1.part\"\n" << script << "\nmv \"$IMG\" \"$1\"\n";
    const bool made = bench::RunQuietly({"bash", file.string(), path.string()}, {.shown = true});
    std::filesystem::remove(file);
    return made && std::filesystem::exists(path);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The image, counting the bytes the search reads from it.
class CountingDevice final : public engine::io::BlockDevice {
public:
    explicit CountingDevice(std::shared_ptr<engine::io::BlockDevice> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] std::uint64_t Size() const override { return inner_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return inner_->Info(); }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        bytes_ += length;
        return inner_->Read(offset, buffer, length);
    }
    [[nodiscard]] engine::io::ReadResult ReadNotingFailures(std::uint64_t offset, void* buffer, std::uint64_t length,
                                                            std::vector<engine::ByteRange>& failed) override {
        bytes_ += length;
        return inner_->ReadNotingFailures(offset, buffer, length, failed);
    }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    [[nodiscard]] std::uint64_t BytesRead() const { return bytes_; }

private:
    std::shared_ptr<engine::io::BlockDevice> inner_;
    std::atomic<std::uint64_t> bytes_{0};  // the deep pass reads on its reader's thread
};

struct OurRun {
    double seconds = 0;
    std::size_t found = 0;
    double read = 0;  // bytes read over the image's size
};

OurRun Search(const Image& image, bool deep) {
    CountingDevice device(bench::OpenImageFileDevice(platform::Utf8ToWide(ImagePath(image).string())));
    engine::part::SearchOptions options;
    options.deep = deep ? 1 : 0;
    const auto started = Clock::now();
    const auto found = engine::part::SearchPartitions(device, options, nullptr, {}, {});
    return {Seconds(Clock::now() - started), found.size(),
            static_cast<double>(device.BytesRead()) / static_cast<double>(std::max<std::uint64_t>(device.Size(), 1))};
}

struct TestdiskRun {
    double quick = 0;
    double total = 0;
};

// One TestDisk run in a folder of its own, in seconds.
double RunTestdisk(const Image& image, const char* actions) {
    const std::filesystem::path dir = Temp() / "velmora_partition_bench_testdisk";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto started = Clock::now();
    const bool ran = bench::RunQuietly(
        {"testdisk", "/log", "/cmd", ImagePath(image).string(), std::string(image.table) + "," + actions},
        {.workingDir = dir});
    const double seconds = Seconds(Clock::now() - started);
    if (!ran) std::fprintf(stderr, "testdisk failed\n");
    return seconds;
}

TestdiskRun Testdisk(const Image& image) {
    TestdiskRun run;
    run.quick = RunTestdisk(image, "analyze");
    run.total = RunTestdisk(image, "analyze,search");
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    for (const Image& image : kImages) {
        if (!EnsureImage(image)) {
            std::fprintf(stderr, "cannot make the %s image (root, loop devices and the mkfs tools are needed)\n",
                         image.name);
            return 1;
        }
    }
    for (const Image& image : kImages) {
        (void)Search(image, true);  // warm: every byte once through the page cache
        std::vector<double> quick, deep, tdQuick, tdDeeper, tdTotal, readQuick, readDeep;
        std::size_t foundQuick = 0;
        std::size_t foundDeep = 0;
        for (int round = 0; round < rounds; ++round) {
            const OurRun q = Search(image, false);
            const TestdiskRun t = Testdisk(image);
            const OurRun d = Search(image, true);
            quick.push_back(q.seconds);
            deep.push_back(d.seconds);
            readQuick.push_back(q.read);
            readDeep.push_back(d.read);
            tdQuick.push_back(t.quick);
            tdDeeper.push_back(std::max(0.0, t.total - t.quick));
            tdTotal.push_back(t.total);
            foundQuick = q.found;
            foundDeep = d.found;
        }
        const double oq = Median(quick), od = Median(deep), tq = Median(tdQuick), tdd = Median(tdDeeper),
                     tt = Median(tdTotal);
        std::printf("%s image, %s, median of %d rounds\n", image.name, image.size, rounds);
        std::printf("  quick search        %8.3f s  (%zu of %zu found)  TestDisk Quick Search  %8.3f s  ratio %.1fx\n",
                    oq, foundQuick, image.volumes, tq, oq > 0 ? tq / oq : 0);
        std::printf("  deep search         %8.3f s  (%zu of %zu found)  TestDisk Deeper Search %8.3f s  ratio %.1fx\n",
                    od, foundDeep, image.volumes, tdd, od > 0 ? tdd / od : 0);
        std::printf("  TestDisk whole run  %8.3f s   quick vs it: %.1fx\n", tt, oq > 0 ? tt / oq : 0);
        std::printf("  bytes read over the image's size: quick %.2f, deep %.2f\n", Median(readQuick),
                    Median(readDeep));
    }
    return 0;
}
