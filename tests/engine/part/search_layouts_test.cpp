// The search on wiped copies of the tool-made layouts: the deep pass finds every partition at its
// exact start with its length, and so does the quick pass, wherever a partition starts; every
// volume in TestDisk's Quick Search list of the same copy is among the quick finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/part/partition_search.h"
#include "engine/part/table_reader.h"
#include "support/fixtures.h"
#include "support/partition_references.h"

namespace velmora::engine::part {
namespace search_layouts_test {

using test::part::LayoutReference;

struct WipedCopy {
    const char* layout;
    const char* wipe;
};

constexpr WipedCopy kCopies[] = {
    {"gpt", "zap"},    {"gpt", "wipefs"},    {"gpt", "gptzero"}, {"gpt4k", "zap"},      {"gpt4k", "gptzero"},
    {"mbr", "zap"},    {"mbr", "wipefs"},    {"mbr", "s0"},      {"mbr", "s0ebr"},      {"mbr4k", "s0"},
    {"mbr4k", "s0ebr"}, {"odd", "wipefs"},   {"odd", "s0"},      {"hybrid", "gptzero"}, {"offsets", "s0"},
    {"recreated", "zap"}, {"recreated", "gptzero"}, {"rt", "s0ebr"},
    // Volumes one sector past a 1 MiB boundary, as tools that count from 1 place them.
    {"gptpast", "zap"}, {"gptpast", "gptzero"}, {"gptpast2", "zap"}, {"gptpast2", "gptzero"},
};

struct Partition {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    fs::FsKind kind = fs::kFsUnknown;
};

// The layout's partitions that hold a file system (no extended containers).
std::vector<Partition> PartitionsOf(const LayoutReference& ref) {
    std::vector<Partition> partitions;
    for (const auto& [start, length] : ref.parts) {
        const auto record = ref.blkid.find(start);
        const fs::FsKind kind = record == ref.blkid.end() ? fs::kFsUnknown : test::part::KindOfBlkid(record->second);
        if (kind != fs::kFsUnknown) partitions.push_back({start, length, kind});
    }
    return partitions;
}

const FoundPartition* FoundAt(const std::vector<FoundPartition>& found, std::uint64_t start, fs::FsKind kind) {
    for (const FoundPartition& f : found) {
        if (f.start == start && f.fsKind == kind) return &f;
    }
    return nullptr;
}

// The whole partition, or (FAT and exFAT formatters may leave sectors unused at the end) the
// file system's own size when that is smaller.
void ExpectLength(const FoundPartition& f, const Partition& p) {
    const bool fatFamily = p.kind >= fs::kFsFat12 && p.kind <= fs::kFsExFat;
    if (fatFamily) {
        EXPECT_LE(f.length, p.length);
        EXPECT_GT(f.length, p.length - p.length / 64);
    } else {
        EXPECT_EQ(f.length, p.length);
    }
    EXPECT_EQ(f.lengthInferred, 0);
    EXPECT_EQ(f.beyondDisk, 0);
}

struct Searched {
    std::vector<FoundPartition> found;
    SearchOutcome outcome;
    std::vector<FoundPartition> reported;
};

Searched Search(io::BlockDevice& device, bool deep) {
    SearchOptions options;
    options.deep = deep ? 1 : 0;
    const PartitionTable table = ReadPartitionTable(device);
    options.tableEntries = table.entries;
    options.scheme = table.scheme == TableScheme::Mbr || table.scheme == TableScheme::Gpt
                         ? static_cast<std::uint8_t>(table.scheme)
                         : 0;
    Searched s;
    s.found = SearchPartitions(device, options, nullptr, [&s](const FoundPartition& f) { s.reported.push_back(f); },
                               {}, &s.outcome);
    return s;
}

// Searches every wiped copy with the deep or the quick pass and hands the layout's references and
// the search to `check`, under the copy's name; every search must have run to the end. Ends the
// test when the fixtures are missing.
template <typename Check>
void ForEachWipedCopy(bool deep, Check check) {
    for (const WipedCopy& copy : kCopies) {
        const std::string name = std::string(copy.layout) + "." + copy.wipe;
        LayoutReference ref;
        if (!test::part::LoadLayout(copy.layout, ref)) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
        const auto device = test::part::OpenLayoutImage(name + ".img", ref.sectorSize);
        if (device == nullptr) VELMORA_SKIP_OR_FAIL("fixture part/" + name + ".img missing (partition_layouts.sh)");
        SCOPED_TRACE(name);
        const Searched s = Search(*device, deep);
        EXPECT_EQ(s.outcome.end, SearchEnd::Complete);
        check(name, std::string_view(copy.layout), ref, s);
    }
}

TEST(SearchLayouts, DeepPassFindsEveryPartitionOfEveryWipedCopy) {
    ForEachWipedCopy(true, [](const std::string&, std::string_view layout, const LayoutReference& ref,
                              const Searched& s) {
        for (const Partition& p : PartitionsOf(ref)) {
            SCOPED_TRACE(p.start);
            const FoundPartition* f = FoundAt(s.found, p.start, p.kind);
            ASSERT_NE(f, nullptr) << "kind " << int(p.kind) << " not found";
            ExpectLength(*f, p);
            EXPECT_EQ(f->backupOnly, 0);
            EXPECT_GT(f->confidence, 0);
            // Remains of the older layout still overlap the re-created volumes.
            if (layout != "recreated") {
                EXPECT_EQ(f->overlapsBetter, 0);
            }
        }
        // Every final record was reported while the search ran (under its kind and start).
        for (const FoundPartition& f : s.found) {
            const bool reported = std::any_of(s.reported.begin(), s.reported.end(), [&f](const FoundPartition& r) {
                return r.start == f.start && r.fsKind == f.fsKind;
            });
            EXPECT_TRUE(reported) << f.start;
        }
    });
}

TEST(SearchLayouts, QuickPassFindsEveryPartitionAndTestdisksQuickSearchList) {
    ForEachWipedCopy(false, [](const std::string& name, std::string_view layout, const LayoutReference& ref,
                               const Searched& s) {
        // A re-created layout hides its newer volumes inside older ones the walk jumps over.
        if (layout != "recreated") {
            for (const Partition& p : PartitionsOf(ref)) {
                SCOPED_TRACE(p.start);
                const FoundPartition* f = FoundAt(s.found, p.start, p.kind);
                ASSERT_NE(f, nullptr) << "kind " << int(p.kind) << " not found";
                ExpectLength(*f, p);
            }
        }
        const auto testdisk = test::part::LoadTestdiskList(name);
        if (!testdisk) return;
        for (const test::part::TestdiskStart& t : *testdisk) {
            // TestDisk also takes a primary NTFS boot sector for the backup of a volume ending
            // there, and places ext volumes found through 1 KiB-block backup superblocks two
            // sectors early: such starts name no volume.
            if (t.fromBackup) continue;
            const std::uint64_t start = t.sector * ref.sectorSize;
            const bool found = std::any_of(s.found.begin(), s.found.end(),
                                           [start](const FoundPartition& f) { return f.start == start; });
            EXPECT_TRUE(found) << "TestDisk's start " << t.sector;
        }
    });
}

}  // namespace
}  // namespace velmora::engine::part
