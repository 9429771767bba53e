// The quick pass beside TestDisk's quick search on random layouts made here: MBR or GPT tables
// written by sfdisk or sgdisk on loop devices of 512 or 4,096-byte sectors, each volume formatted
// by its own formatter through its partition node (FAT16, FAT32, exFAT, NTFS, ext4, XFS, btrfs),
// starting on a 1 MiB boundary, a few sectors past one, right behind the volume before it or
// anywhere; some with their boot sector wiped; then the table wiped. On every disk the quick pass
// finds each volume TestDisk's quick search finds there, and nothing at a start where no volume is.
//
// The layouts come from a seed (11 unless VELMORA_LAYOUT_SEED gives another), printed with the
// figures of each disk; VELMORA_LAYOUT_COUNT sets the number of disks of each sector size (default 2), e.g. 24
// for a comparison over many layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "quick_search_references.h"
#include "support/posix_loop.h"

namespace velmora::engine::part {
namespace quick_search_random_layouts_test {

using test::Argv;
using test::ArgvText;
using test::RunQuietly;
using test::loop::Loop;

constexpr std::uint64_t kMiB = 1 << 20;

struct KindSpec {
    fs::FsKind kind;
    const char* name;
    std::uint64_t minMiB;  // the formatters' smallest sizes, or small enough for a quick test
    std::uint64_t maxMiB;
    std::uint64_t minMiB4k;  // on 4,096-byte sectors: FAT32 needs 65,525 clusters of at least a sector
    std::uint64_t maxMiB4k;
    unsigned weight;
    bool backupBoot;  // keeps a copy of its boot sector that TestDisk and we can find it by
};

const KindSpec kKinds[] = {
    {fs::kFsFat16, "FAT16", 32, 64, 32, 64, 4, false},    {fs::kFsFat32, "FAT32", 40, 80, 260, 300, 4, true},
    {fs::kFsExFat, "exFAT", 8, 64, 8, 64, 4, true},       {fs::kFsNtfs, "NTFS", 8, 64, 8, 64, 4, true},
    {fs::kFsExt4, "ext4", 8, 64, 8, 64, 4, false},        {fs::kFsXfs, "XFS", 300, 320, 300, 320, 1, false},
    {fs::kFsBtrfs, "btrfs", 112, 160, 112, 160, 1, false},
};

enum class Place { Boundary, PastBoundary, Behind, Anywhere };
const char* const kPlaceNames[] = {"boundary", "past", "behind", "anywhere"};

struct Volume {
    const KindSpec* spec;
    Place place;
    std::uint64_t start;    // in the disk's sectors
    std::uint64_t sectors;  // partition length
    bool wiped;             // its boot sector zeroed
};

struct Layout {
    std::uint32_t ss;
    bool gpt;
    std::uint64_t sectors;  // of the disk
    std::vector<Volume> volumes;
};

Layout RandomLayout(std::mt19937_64& random, std::uint32_t ss) {
    const auto below = [&random](std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
    };
    Layout layout{ss, below(2) == 0, 0, {}};
    const std::uint64_t perMiB = kMiB / ss;
    unsigned weights = 0;
    for (const KindSpec& k : kKinds) weights += k.weight;
    const std::uint64_t count = 2 + below(layout.gpt ? 4 : 3);
    // The first sector a partition may take: behind the GPT's entry array, or the MBR's track.
    std::uint64_t end = layout.gpt ? 2 + 16384 / ss : (ss == 512 ? 63 : 1);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t pick = below(weights);
        const KindSpec* spec = kKinds;
        while (pick >= spec->weight) pick -= (spec++)->weight;
        const auto place = static_cast<Place>(below(4));
        const std::uint64_t boundary = (end + perMiB - 1) / perMiB * perMiB;
        std::uint64_t start = end;
        switch (place) {
            case Place::Boundary: start = boundary + below(3) * perMiB; break;
            case Place::PastBoundary: start = boundary + below(2) * perMiB + 1 + below(64); break;
            case Place::Behind: break;
            case Place::Anywhere: start = end + 1 + below(4 * perMiB); break;
        }
        const std::uint64_t minMiB = ss == 512 ? spec->minMiB : spec->minMiB4k;
        const std::uint64_t maxMiB = ss == 512 ? spec->maxMiB : spec->maxMiB4k;
        const std::uint64_t sectors = (minMiB + below(maxMiB - minMiB + 1)) * perMiB + below(perMiB);
        const bool wiped = spec->backupBoot && below(4) == 0;
        layout.volumes.push_back({spec, place, start, sectors, wiped});
        end = start + sectors;
    }
    // Room behind the last volume, and for the GPT's backup.
    layout.sectors = (end + perMiB - 1) / perMiB * perMiB + (1 + below(4)) * perMiB;
    return layout;
}

std::string Describe(const Layout& layout) {
    std::string text = std::to_string(layout.ss) + (layout.gpt ? " GPT:" : " MBR:");
    for (const Volume& v : layout.volumes) {
        text += std::string(" ") + v.spec->name + "@" + std::to_string(v.start) + "+" + std::to_string(v.sectors) +
                "(" + kPlaceNames[static_cast<int>(v.place)] + (v.wiped ? ",wiped" : "") + ")";
    }
    return text;
}

Argv FormatCommand(const Volume& v, std::uint32_t ss, const std::string& node) {
    // On 4,096-byte sectors its own choice of cluster leaves too few clusters for the FAT.
    const auto fat = [&](const char* bits) {
        return ss == 512 ? Argv{"mkfs.fat", "-F", bits, node} : Argv{"mkfs.fat", "-F", bits, "-s", "1", node};
    };
    switch (v.spec->kind) {
        // NTFS takes its partition start and geometry explicitly, as Windows writes them.
        case fs::kFsNtfs:
            return {"mkntfs", "-q", "-F", "-Q", "-s", std::to_string(ss), "-p", std::to_string(v.start),
                    "-H", "255", "-S", "63", node};
        case fs::kFsFat16: return fat("16");
        case fs::kFsFat32: return fat("32");
        case fs::kFsExFat: return {"mkfs.exfat", node};
        case fs::kFsExt4: return {"mkfs.ext4", "-q", "-F", node};
        case fs::kFsXfs: return {"mkfs.xfs", "-q", "-f", "-K", node};
        case fs::kFsBtrfs: return {"mkfs.btrfs", "-q", "-f", node};
        default: return {"false"};
    }
}

// The layout as the image file `image`: the table written on a loop device of the layout's sector
// size, every volume formatted through its partition node, then the table wiped (GPT: both headers
// and arrays; MBR: its sector) and the chosen boot sectors zeroed.
void MakeDisk(const Layout& layout, const std::string& image) {
    ASSERT_TRUE(RunQuietly({"truncate", "-s", std::to_string(layout.sectors * layout.ss), image}));
    const Loop loop(image, {"--sector-size", std::to_string(layout.ss)});
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached (needs root)");
    if (layout.gpt) {
        Argv table = {"sgdisk", "-a", "1"};
        for (std::size_t i = 0; i < layout.volumes.size(); ++i) {
            const Volume& v = layout.volumes[i];
            const std::string n = std::to_string(i + 1);
            table.insert(table.end(), {"-n", n + ":" + std::to_string(v.start) + ":" + std::to_string(v.start + v.sectors - 1),
                                       "-t", n + ":0700"});
        }
        table.push_back(loop.device());
        ASSERT_TRUE(RunQuietly(table)) << ArgvText(table);
    } else {
        std::string script = "label: dos\n";
        for (const Volume& v : layout.volumes) {
            script += "start=" + std::to_string(v.start) + ", size=" + std::to_string(v.sectors) + ", type=7\n";
        }
        ASSERT_TRUE(RunQuietly({"sfdisk", "-q", "--no-reread", loop.device()}, {.inputText = script})) << script;
    }
    (void)RunQuietly({"partx", "-a", loop.device()});
    for (std::size_t i = 0; i < layout.volumes.size(); ++i) {
        const int number = static_cast<int>(i + 1);
        ASSERT_TRUE(loop.WaitForPartition(number));
        const Argv command = FormatCommand(layout.volumes[i], layout.ss, loop.Partition(number));
        ASSERT_TRUE(RunQuietly(command)) << ArgvText(command);
    }
    const auto zeroSector = [&](std::uint64_t sector) {
        return RunQuietly({"dd", "if=/dev/zero", "of=" + loop.device(), "bs=" + std::to_string(layout.ss),
                           "conv=notrunc,fsync", "status=none", "count=1", "seek=" + std::to_string(sector)});
    };
    ASSERT_TRUE(layout.gpt ? RunQuietly({"sgdisk", "--zap-all", loop.device()}) : zeroSector(0));
    for (const Volume& v : layout.volumes) {
        if (v.wiped) ASSERT_TRUE(zeroSector(v.start));
    }
}

struct Tally {
    std::size_t volumes = 0;
    std::size_t ours = 0;
    std::size_t oursFalse = 0;
    std::size_t testdisk = 0;
    std::size_t testdiskFalse = 0;
    Tally& operator+=(const Tally& t) {
        volumes += t.volumes;
        ours += t.ours;
        oursFalse += t.oursFalse;
        testdisk += t.testdisk;
        testdiskFalse += t.testdiskFalse;
        return *this;
    }
};

// Makes the layout's disk, runs the quick pass and TestDisk's quick search on it and checks the
// one against the other; what each found, and at how many starts where no volume is.
Tally CompareOnDisk(const Layout& layout) {
    Tally tally;
    tally.volumes = layout.volumes.size();
    const test::ScratchDir scratch;
    const std::string image = (scratch.path() / "disk.img").string();
    MakeDisk(layout, image);
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return tally;
    const std::uint32_t ss = layout.ss;
    const auto volumeAt = [&layout](std::uint64_t sector) {
        return std::find_if(layout.volumes.begin(), layout.volumes.end(),
                            [sector](const Volume& v) { return v.start == sector; });
    };

    const std::vector<FoundPartition> found = test::part::QuickSearchImage(image, ss);
    const auto oursAt = [&found, ss](const Volume& v) {
        return std::any_of(found.begin(), found.end(), [&v, ss](const FoundPartition& f) {
            return f.start == v.start * ss && f.fsKind == v.spec->kind;
        });
    };
    for (const Volume& v : layout.volumes) tally.ours += oursAt(v) ? 1 : 0;
    for (const FoundPartition& f : found) {
        if (f.start % ss == 0 && volumeAt(f.start / ss) != layout.volumes.end()) continue;
        ++tally.oursFalse;
        ADD_FAILURE() << "a volume found at sector " << f.start / ss << " (kind " << int(f.fsKind)
                      << ") where none starts";
    }

    const auto testdisk = test::part::TestdiskQuickListOfImage(image, ss, layout.gpt, scratch.path().string());
    EXPECT_TRUE(testdisk.has_value()) << "TestDisk left no log";
    if (!testdisk) return tally;
    std::vector<std::uint64_t> theirs;
    for (const test::part::TestdiskStart& t : *testdisk) {
        const auto v = volumeAt(t.sector);
        if (v == layout.volumes.end()) {
            ++tally.testdiskFalse;
            continue;
        }
        if (std::find(theirs.begin(), theirs.end(), t.sector) != theirs.end()) continue;
        theirs.push_back(t.sector);
        EXPECT_TRUE(oursAt(*v)) << "TestDisk's quick search finds the " << v->spec->name << " volume at sector "
                                << t.sector << ", the quick pass does not";
    }
    tally.testdisk = theirs.size();
    return tally;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(QuickSearchRandomLayouts, EveryVolumeTestdisksQuickSearchFindsAndNoFalseStart) {
    for (const char* tool : {"sgdisk", "sfdisk", "partx", "mkntfs", "mkfs.fat", "mkfs.exfat", "mkfs.ext4", "mkfs.xfs",
                             "mkfs.btrfs", "testdisk"}) {
        if (!test::HaveProgram(tool)) VELMORA_SKIP_OR_FAIL(std::string(tool) + " missing");
    }
    // A fixed seed by default, so that every run of the suite checks the same layouts; another seed
    // explores new ones.
    const std::uint64_t seed = EnvNumber("VELMORA_LAYOUT_SEED", 11);
    const std::uint64_t count = EnvNumber("VELMORA_LAYOUT_COUNT", 2);
    std::printf("random layouts: seed %llu (VELMORA_LAYOUT_SEED repeats it)\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    for (const std::uint32_t ss : {512u, 4096u}) {
        Tally total;
        for (std::uint64_t disk = 0; disk < count; ++disk) {
            const Layout layout = RandomLayout(random, ss);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + Describe(layout));
            const Tally t = CompareOnDisk(layout);
            if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
            std::printf("  %s\n    quick pass %zu of %zu, %zu false; TestDisk's quick search %zu, %zu false\n",
                        Describe(layout).c_str(), t.ours, t.volumes, t.oursFalse, t.testdisk, t.testdiskFalse);
            std::fflush(stdout);
            total += t;
        }
        std::printf("%u-byte sectors, %llu disks: quick pass %zu of %zu volumes, %zu false starts; TestDisk's quick "
                    "search %zu, %zu false starts\n",
                    ss, static_cast<unsigned long long>(count), total.ours, total.volumes, total.oursFalse,
                    total.testdisk, total.testdiskFalse);
    }
}

}  // namespace quick_search_random_layouts_test
}  // namespace velmora::engine::part
