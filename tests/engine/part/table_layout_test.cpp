// The layout checks of an edited list and its arrangement for MBR or GPT.
#include <gtest/gtest.h>

#include <vector>

#include "engine/part/table_layout.h"

namespace velmora::engine::part {
namespace table_layout_test {

using Issues = std::vector<PartitionIssue>;
using Entries = std::vector<PartitionEntry>;

constexpr std::uint64_t kSector = 512;
// 2048 sectors of 512 bytes are 1 MiB, so multiples of it raise no alignment issue.
constexpr std::uint64_t kMiBSectors = 2048;

// Takes sectors, not bytes. The status stays Primary unless given, in the GPT cases too.
PartitionEntry E(std::uint64_t startSector, std::uint64_t sectors, PartStatus status = PartStatus::Primary) {
    PartitionEntry e;
    e.start = startSector * kSector;
    e.length = sectors * kSector;
    e.status = status;
    return e;
}

// The issues are compared as a list, so their order counts; the second value of an issue is an
// index into entries, or kWholeTable.
struct LayoutCase {
    const char* name;
    TableScheme scheme;
    Entries entries;
    std::uint64_t diskSectors;
    Issues issues;
};

TEST(TableLayout, ChecksOfMbrAndGptLists) {
    constexpr std::uint64_t disk = 64 * kMiBSectors;
    // 6 * 2^31 sectors of 512 bytes are 6 * 2^40 bytes. The disk must be this large so that the
    // 2^32 limits of an MBR are met before the disk end.
    constexpr std::uint64_t huge = 6ull << 31;  // 6 TiB in sectors
    const PartStatus L = PartStatus::Logical;
    const PartStatus X = PartStatus::Extended;
    const PartStatus N = PartStatus::NotWritten;
    // Most lists are built to break one rule. In the case of a primary inside the extended
    // partition, the logical ones at 10240 and 14336 stretch the container from 10239 to 16384.
    // The primary at 12348 lies in the gap between them and touches neither, so the overlap comes
    // from the container alone; 12348 is 196 * 63, which keeps the alignment check quiet. On GPT,
    // an end at disk - 32 enters the 33 backup sectors and an end at disk - 33 just clears them.
    const LayoutCase cases[] = {
        {"four primaries and a logical", TableScheme::Mbr,
         {E(2048, 2048), E(4096, 2048), E(6144, 2048), E(8192, 2048), E(12288, 2048, L)}, disk,
         {{IssueCode::too_many_primaries, kWholeTable}}},
        {"a second extended partition", TableScheme::Mbr, {E(2048, 2048, X), E(8192, 2048, X)}, disk,
         {{IssueCode::extended_chain_loop, 1}}},
        {"a logical partition at sector 1", TableScheme::Mbr, {E(1, 2047, L)}, disk,
         {{IssueCode::misaligned, 0}, {IssueCode::no_room_for_ebr, 0}}},
        {"logical partitions without a free sector between them", TableScheme::Mbr,
         {E(4096, 2048, L), E(6144, 2048, L)}, disk, {{IssueCode::no_room_for_ebr, 1}}},
        {"a primary partition inside the extended one", TableScheme::Mbr,
         {E(2048, 2048), E(12348, 1000), E(10240, 2048, L), E(14336, 2048, L)}, disk, {{IssueCode::overlap, 1}}},
        {"starting at 2 TiB", TableScheme::Mbr, {E(1ull << 32, 2048)}, huge, {{IssueCode::beyond_disk, 0}}},
        {"more than 2^32 - 1 sectors", TableScheme::Mbr, {E(2048, 1ull << 32)}, huge, {{IssueCode::beyond_disk, 0}}},
        {"the same partitions on GPT", TableScheme::Gpt, {E(1ull << 32, 2048), E(2048, 1ull << 32)}, huge,
         {{IssueCode::overlap, 1}, {IssueCode::overlap, 0}}},
        {"before the GPT's first usable sector", TableScheme::Gpt, {E(33, 2048 - 33)}, disk,
         {{IssueCode::overlap, 0}, {IssueCode::misaligned, 0}}},
        {"into the backup GPT", TableScheme::Gpt, {E(disk - 4096, 4096 - 32)}, disk, {{IssueCode::beyond_disk, 0}}},
        {"up to the backup GPT", TableScheme::Gpt, {E(disk - 4096, 4096 - 33)}, disk, {}},
        {"entries not written take no part", TableScheme::Mbr,
         {E(2048, 2048), E(2048, 4096, N), E(0, 8, N), E(9000, 1, N), E(10000, 2, N)}, disk, {}},
        {"an extended partition alone, empty and at sector 0", TableScheme::Mbr, {E(0, 0, X)}, disk,
         {{IssueCode::beyond_disk, 0}, {IssueCode::overlap, 0}}},
        {"no scheme", TableScheme::None, {E(0, 1), E(0, 1)}, disk, {}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckTableLayout(c.scheme, c.entries, c.diskSectors * kSector, 512), c.issues);
        // Both functions must return the same issues in the same order for these cases.
        EXPECT_EQ(ValidateLayout(c.scheme, c.entries, c.diskSectors * kSector, 512), c.issues);
    }
}

TEST(TableLayout, BootMarksCountOnlyMbrPrimaries) {
    Entries entries{E(2048, 2048), E(4096, 2048), E(8192, 2048, PartStatus::Logical)};
    // All three are marked, the logical one too; the MBR check then reports a single issue for the
    // whole table, and GPT reports none.
    for (PartitionEntry& e : entries) e.active = true;
    EXPECT_EQ(CheckTableLayout(TableScheme::Mbr, entries, 128 * kMiBSectors * kSector, 512),
              (Issues{{IssueCode::multiple_bootable, kWholeTable}}));
    EXPECT_TRUE(CheckTableLayout(TableScheme::Gpt, entries, 128 * kMiBSectors * kSector, 512).empty());
}

TEST(TableLayout, GptCountsAtMost128Entries) {
    Entries entries;
    // The last of the 129 ends at 130 MiB, well inside the 200 MiB disk, so the count is the only
    // thing wrong.
    for (std::uint64_t i = 0; i < 129; ++i) entries.push_back(E(kMiBSectors * (i + 1), kMiBSectors));
    EXPECT_EQ(CheckTableLayout(TableScheme::Gpt, entries, 200 * kMiBSectors * kSector, 512),
              (Issues{{IssueCode::too_many_primaries, kWholeTable}}));
    // Leaves 128 written entries, the largest number accepted.
    entries.back().status = PartStatus::NotWritten;
    EXPECT_TRUE(CheckTableLayout(TableScheme::Gpt, entries, 200 * kMiBSectors * kSector, 512).empty());
}

// Keeps the list order, so a comparison checks the sorting of ArrangeEntries along with the
// statuses it gives.
std::vector<PartStatus> Statuses(const Entries& entries) {
    std::vector<PartStatus> statuses;
    for (const PartitionEntry& e : entries) statuses.push_back(e.status);
    return statuses;
}

TEST(TableLayout, ArrangingForMbrMakesLogicalPartitionsBeyondFour) {
    const PartStatus P = PartStatus::Primary;
    const PartStatus L = PartStatus::Logical;
    const PartStatus X = PartStatus::Extended;
    const PartStatus N = PartStatus::NotWritten;
    // Given out of order, with an old extended entry and one not to be written.
    const Entries five{E(10240, 1024), E(2048, 1024), E(8192, 1024, N), E(6144, 1024), E(4096, 1024),
                       E(12288, 1024), E(4000, 9000, X)};
    const Entries arranged = ArrangeEntries(TableScheme::Mbr, five, 512);
    // Five partitions are to be written, one more than an MBR has slots. In order of start the
    // first three stay primary and those at 10240 and 12288 become logical. The entry not to be
    // written keeps its place at 8192 without taking a slot, and the old extended entry gives way
    // to a new one placed before the first logical.
    EXPECT_EQ(Statuses(arranged), (std::vector<PartStatus>{P, P, P, N, X, L, L}));
    // One sector ahead of the first logical partition, which leaves room for its boot record.
    EXPECT_EQ(arranged[4].start, (10240 - 1) * kSector);
    // The last logical ends at 12288 + 1024 = 13312, so the container is 3073 sectors long.
    EXPECT_EQ(arranged[4].length, (13312 - 10239) * kSector);
    EXPECT_EQ(arranged[4].mbrType, 0x0F);
    EXPECT_TRUE(CheckTableLayout(TableScheme::Mbr, arranged, 64 * kMiBSectors * kSector, 512).empty());
    // Arranging an arranged list changes nothing: the extended entry is rebuilt with the same
    // range and type.
    EXPECT_EQ(ArrangeEntries(TableScheme::Mbr, arranged, 512), arranged);

    const Entries four{E(8192, 2048), E(2048, 2048), E(6144, 2048), E(4096, 2048)};
    // Four fit the four slots, so no container is made.
    EXPECT_EQ(Statuses(ArrangeEntries(TableScheme::Mbr, four, 512)), (std::vector<PartStatus>{P, P, P, P}));
}

TEST(TableLayout, ArrangingForGptDropsExtendedEntries) {
    const Entries entries{E(6144, 2048, PartStatus::Logical), E(2048, 2048), E(4000, 9000, PartStatus::Extended),
                          E(4096, 2048, PartStatus::NotWritten)};
    const Entries arranged = ArrangeEntries(TableScheme::Gpt, entries, 512);
    // By start: 2048, 4096, 6144. Primary and logical both become GPT entries, while NotWritten
    // survives the change of scheme.
    EXPECT_EQ(Statuses(arranged),
              (std::vector<PartStatus>{PartStatus::GptEntry, PartStatus::NotWritten, PartStatus::GptEntry}));
    // Three of the four entries remain without a scheme as well.
    EXPECT_EQ(ArrangeEntries(TableScheme::None, entries, 512).size(), 3u);
}

TEST(TableLayout, SplitOfAnMbrList) {
    const Entries entries{E(2048, 2048), E(10000, 100, PartStatus::Extended), E(8192, 2048, PartStatus::Logical),
                          E(6144, 1024, PartStatus::Logical), E(5000, 10, PartStatus::Extended)};
    // The result holds indices into the list as given, not copies of the entries.
    const MbrLayout layout = SplitMbrLayout(entries, 512);
    EXPECT_EQ(layout.primaries, (std::vector<std::int32_t>{0}));
    // Ordered by start, not by index: entry 3 at 6144 comes before entry 2 at 8192.
    EXPECT_EQ(layout.logicals, (std::vector<std::int32_t>{3, 2}));
    // First in list order: entry 4 starts earlier on the disk, at 5000, and still counts as the
    // extra one.
    EXPECT_EQ(layout.firstExtended, 1);
    EXPECT_EQ(layout.extraExtended, (std::vector<std::int32_t>{4}));
    EXPECT_TRUE(layout.hasContainer);
    // Measured from the logical partitions, 6144 - 1 for the first boot record; the extra extended
    // entry at 5000 does not pull it forward.
    EXPECT_EQ(layout.containerStart, 6143 * kSector);
    // An exclusive end, 8192 + 2048.
    EXPECT_EQ(layout.containerEnd, 10240 * kSector);
}

}  // namespace
}  // namespace velmora::engine::part
