// Reading tables that no tool writes on purpose: broken extended chains, entries out of order or
// overlapping, damaged GPT headers and arrays over a tool-made GPT, file systems larger than their
// partitions, devices that fail while being read.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "engine/part/table_reader.h"
#include "part_test_support.h"
#include "support/fixtures.h"
#include "support/partition_references.h"

namespace velmora::engine::part {
namespace table_reader_test {

using test::part::MemoryDisk;
using test::part::PatchedDevice;
using Issues = std::vector<PartitionIssue>;

constexpr std::uint64_t kMiB = 1 << 20;

// The pointer that Device() returns lives until the end of the full expression, long enough for
// the read. Tests that need the device afterwards keep it themselves.
PartitionTable Read(MemoryDisk& disk) { return ReadPartitionTable(*disk.Device()); }

TEST(TableReader, BlankDisksAndUnusableSectorSizes) {
    MemoryDisk blank(kMiB);
    const PartitionTable table = Read(blank);
    EXPECT_EQ(table.scheme, TableScheme::None);
    EXPECT_TRUE(table.entries.empty());
    // A blank disk is reported as lacking a signature, which sets it apart from the disks below
    // that give a default table without issues.
    EXPECT_EQ(table.issues, (Issues{{IssueCode::bad_signature, kWholeTable}}));

    // One size is below 512 and the other is no power of two.
    for (const std::uint32_t ss : {256u, 1000u}) {
        MemoryDisk odd(64 * 1024, ss);
        // An entry is put in sector 0 so that the empty result can only come from the sector size.
        odd.Slot(0, 0, 0, 0x83, 1, 10);
        EXPECT_EQ(ReadPartitionTable(*odd.Device()), PartitionTable{}) << ss;
    }
    // With no bytes at all there is not even a signature to miss, so the issue list is empty too.
    MemoryDisk empty(0);
    EXPECT_EQ(Read(empty), PartitionTable{});
}

// The slots are deliberately not in order of start, so an index taken before sorting would point
// at a different entry afterwards.
TEST(TableReader, EntriesComeOutSortedWithTheirIssuesMovedAlong) {
    MemoryDisk disk(kMiB);
    disk.Slot(0, 0, 0, 0x07, 0, 50);     // starts before the first usable sector
    disk.Slot(0, 1, 0, 0x83, 100, 100);  // holds the next one
    disk.Slot(0, 2, 0, 0x83, 150, 10);
    disk.Slot(0, 3, 0, 0x83, 64, 10);
    const PartitionTable table = Read(disk);
    ASSERT_EQ(table.scheme, TableScheme::Mbr);
    ASSERT_EQ(table.entries.size(), 4u);
    EXPECT_EQ(table.entries[0].start, 0u);
    EXPECT_EQ(table.entries[1].start, 64u * 512);
    EXPECT_EQ(table.entries[2].start, 100u * 512);
    EXPECT_EQ(table.entries[3].start, 150u * 512);
    // The indices are those after sorting. The first four issues follow the slots: slot 0 becomes
    // entry 0, slot 1 at 100 entry 2, slot 2 at 150 entry 3, and slot 3 at 64 entry 1. The overlap
    // of 100 to 200 with 150 to 160 comes last and is reported for both partners.
    EXPECT_EQ(table.issues, (Issues{{IssueCode::overlap, 0},
                                    {IssueCode::misaligned, 2},
                                    {IssueCode::misaligned, 3},
                                    {IssueCode::misaligned, 1},
                                    {IssueCode::overlap, 2},
                                    {IssueCode::overlap, 3}}));
}

TEST(TableReader, BootMarksAndAlignment) {
    MemoryDisk disk(4 * kMiB);
    // Sector 63 is the start of the old track layout and 2048 that of MiB alignment; both are
    // accepted, so the boot marks are left as the only issue.
    disk.Slot(0, 0, 0x80, 0x07, 63, 100);
    disk.Slot(0, 1, 0x80, 0x07, 2048, 100);
    disk.Slot(0, 2, 0x00, 0x07, 4096, 100);
    const PartitionTable table = Read(disk);
    EXPECT_TRUE(table.entries[0].active);
    EXPECT_FALSE(table.entries[2].active);
    // One issue stands for the whole table, not one for each marked entry.
    EXPECT_EQ(table.issues, (Issues{{IssueCode::multiple_bootable, kWholeTable}}));
}

// A case builds its disk through a plain function pointer, so its lambda cannot capture. The
// starts include the extended partition itself, not just the logical ones.
struct ChainCase {
    const char* name;
    void (*build)(MemoryDisk&);
    std::vector<std::uint64_t> starts;  // sectors, sorted
    Issues issues;
};

// Extended partition at sector 126 (1,260 sectors); starts on the 63-sector grid, so that no
// case raises the alignment issue.
void Extended(MemoryDisk& d) { d.Slot(0, 0, 0, 0x05, 126, 1260); }

TEST(TableReader, ExtendedBootRecordChains) {
    // Two bases are at work in a chain. A logical partition counts from the boot record that
    // describes it, a link counts from the start of the extended partition.
    const ChainCase cases[] = {
        {"two logicals",
         [](MemoryDisk& d) {
             Extended(d);
             // 126 + 63 puts this partition at sector 189.
             d.Slot(126, 0, 0, 0x83, 63, 20);
             // 126 + 252 puts the next record at sector 378.
             d.Slot(126, 1, 0, 0x05, 252, 100);
             // Counted from its own record: 378 + 63 = 441. The boot mark on a logical partition
             // raises no issue.
             d.Slot(378, 0, 0x80, 0x07, 63, 20);
         },
         {126, 189, 441},
         {}},
        {"a link back to an earlier record keeps what was read",
         [](MemoryDisk& d) {
             Extended(d);
             d.Slot(126, 0, 0, 0x83, 63, 20);
             d.Slot(126, 1, 0, 0x05, 252, 100);
             d.Slot(378, 0, 0, 0x83, 63, 20);
             // A relative start of 0 leads to 126 + 0, the first record, which has been read
             // already. The walk ends there and the issue goes to the extended entry, while both
             // logical partitions stay.
             d.Slot(378, 1, 0, 0x05, 0, 50);
         },
         {126, 189, 441},
         {{IssueCode::extended_chain_loop, 0}}},
        {"an empty first record", [](MemoryDisk& d) { Extended(d); }, {126}, {}},
        {"a first record with stray bytes and no signature",
         [](MemoryDisk& d) {
             Extended(d);
             // A single stray byte separates this from the empty record above: a blank record
             // means an extended partition without content, a non-blank one must carry a
             // signature.
             d.At(126 * 512)[3] = 0x12;
         },
         {126},
         {{IssueCode::bad_signature, 0}}},
        {"a logical partition at relative sector 0",
         [](MemoryDisk& d) {
             Extended(d);
             // The partition would start on its own boot record at 126. It is kept, with the issue
             // on the logical entry and not on the extended one.
             d.Slot(126, 0, 0, 0x83, 0, 20);
         },
         {126, 126},
         {{IssueCode::extended_chain_loop, 1}}},
        {"a logical partition past the extended one and the disk",
         [](MemoryDisk& d) {
             Extended(d);
             // It runs from 189 to 2189. The extended partition ends at 126 + 1260 = 1386 and the
             // disk of 1 MiB at 2048, hence two issues for the same entry.
             d.Slot(126, 0, 0, 0x83, 63, 2000);
         },
         {126, 189},
         {{IssueCode::extended_chain_loop, 1}, {IssueCode::beyond_disk, 1}}},
        {"a link of type 05 with neither start nor size ends the chain",
         [](MemoryDisk& d) {
             Extended(d);
             d.Slot(126, 0, 0, 0x83, 63, 20);
             // An empty link counts as the regular end of a chain, despite its type, so no issue
             // is raised.
             d.Slot(126, 1, 0, 0x05, 0, 0);
         },
         {126, 189},
         {}},
        {"a link out of the extended partition",
         [](MemoryDisk& d) {
             Extended(d);
             d.Slot(126, 0, 0, 0x83, 63, 20);
             // 126 + 1500 = 1626 is still on the disk but past 1386, the end of the extended
             // partition. The link is not followed, and what came before it is kept.
             d.Slot(126, 1, 0, 0x05, 1500, 20);
         },
         {126, 189},
         {{IssueCode::extended_chain_loop, 0}}},
        {"two extended partitions, both walked",
         [](MemoryDisk& d) {
             // The second extended partition is the one reported, as entry 2 after sorting, yet
             // its logical partition at 441 + 63 = 504 is still listed.
             d.Slot(0, 0, 0, 0x05, 126, 200);
             d.Slot(0, 1, 0, 0x0F, 441, 200);
             d.Slot(126, 0, 0, 0x83, 63, 20);
             d.Slot(441, 0, 0, 0x83, 63, 20);
         },
         {126, 189, 441, 504},
         {{IssueCode::extended_chain_loop, 2}}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDisk disk(kMiB);
        c.build(disk);
        const PartitionTable table = Read(disk);
        ASSERT_EQ(table.scheme, TableScheme::Mbr);
        std::vector<std::uint64_t> starts;
        // Back to sectors, the unit in which the cases are written.
        for (const PartitionEntry& e : table.entries) starts.push_back(e.start / 512);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(table.issues, c.issues);
    }
}

TEST(TableReader, AChainOfMoreThan128RecordsStops) {
    MemoryDisk disk(16 * kMiB);
    // Ends at sector 126 + 25326 = 25452, beyond the last record and inside the 32768 sectors of
    // the disk, so neither limit stops the walk before the record count does.
    disk.Slot(0, 0, 0, 0x05, 126, 126 * 201);
    for (std::uint32_t n = 0; n < 200; ++n) {
        const std::uint64_t record = 126 + 126 * n;
        disk.Slot(record, 0, 0, 0x83, 63, 10);
        // The link counts from 126, so record n leads to 126 + 126 * (n + 1), the place of record
        // n + 1. No record is visited twice, which leaves the limit as the only reason to stop.
        disk.Slot(record, 1, 0, 0x05, 126 * (n + 1), 100);
    }
    const PartitionTable table = Read(disk);
    // The extended entry plus one logical partition from each of the first 128 records; the rest
    // of the 200 are dropped.
    EXPECT_EQ(table.entries.size(), 1u + 128u);
    EXPECT_EQ(table.issues, (Issues{{IssueCode::extended_chain_loop, 0}}));
}

// The first sectors of a tool-made volume, for disks built around them.
std::vector<std::uint8_t> ToolBootSector(std::uint64_t partitionStart) {
    // Without the fixture the result is empty, so the tests that call this check for the fixture
    // first.
    const auto image = test::part::OpenLayoutImage("gpt.img", 512);
    if (image == nullptr) return {};
    return test::part::ReadBytes(*image, partitionStart, 512);
}

TEST(TableReader, AVolumeOverTheWholeDiskHasNoTable) {
    if (!test::FixtureExists(L"part/done")) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
    for (const std::uint64_t start : {2048ull * 512, 1296384ull * 512}) {  // NTFS, FAT16
        MemoryDisk disk(kMiB);
        // Such boot sectors end in 55 AA just as an MBR does, so the signature alone cannot tell
        // the two apart.
        disk.Put(0, ToolBootSector(start));
        const PartitionTable table = Read(disk);
        EXPECT_EQ(table.scheme, TableScheme::WholeDisk);
        EXPECT_TRUE(table.entries.empty());
        // The volume claims more space than the 1 MiB disk has, and no issue is raised for that
        // here.
        EXPECT_TRUE(table.issues.empty());
    }
}

TEST(TableReader, AFileSystemLargerThanItsPartition) {
    if (!test::FixtureExists(L"part/done")) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
    MemoryDisk disk(16 * kMiB);
    disk.Slot(0, 0, 0, 0x07, 2048, 16384);  // 8 MiB, the NTFS volume records 32 MiB
    disk.Put(2048 * 512, ToolBootSector(2048 * 512));
    const PartitionTable table = Read(disk);
    ASSERT_EQ(table.entries.size(), 1u);
    // The kind is still recognised although the size does not fit.
    EXPECT_EQ(table.entries[0].fsKind, fs::kFsNtfs);
    EXPECT_EQ(table.issues, (Issues{{IssueCode::fs_size_mismatch, 0}}));
}

struct GptDamage {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> patches;  // offsets from the end when negative
    bool fromBackup;
    Issues issues;
};

TEST(TableReader, DamagedGptHeadersAndArraysOverAToolMadeGpt) {
    const auto image = test::part::OpenLayoutImage("gpt.img", 512);
    if (image == nullptr) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
    // Byte offset of the backup header, which occupies the last sector. Patches near the end are
    // given as absolute offsets derived from it.
    const std::uint64_t last = image->Size() - 512;
    const std::vector<std::uint8_t> flipped{0x5A};
    const std::vector<std::uint8_t> zeros(512, 0);
    // Byte 40 of a header lies within the range its CRC covers, and the offsets 100 into an array
    // fall in its first 128-byte entry. The backup array starts 32 sectors before the last. The
    // backup is used where only the primary side is damaged; with both arrays damaged the primary
    // is kept and the bad CRC reported.
    const GptDamage cases[] = {
        {"primary header CRC", {{512 + 40, flipped}}, true,
         {{IssueCode::bad_crc, kWholeTable}, {IssueCode::primary_backup_mismatch, kWholeTable}}},
        {"primary entry array", {{1024 + 100, flipped}}, true,
         {{IssueCode::bad_crc, kWholeTable}, {IssueCode::primary_backup_mismatch, kWholeTable}}},
        {"backup header", {{last + 40, flipped}}, false, {{IssueCode::primary_backup_mismatch, kWholeTable}}},
        {"backup missing", {{last, zeros}}, false, {{IssueCode::primary_backup_mismatch, kWholeTable}}},
        {"both entry arrays", {{1024 + 100, flipped}, {last - 32 * 512 + 100, flipped}}, false,
         {{IssueCode::bad_crc, kWholeTable}, {IssueCode::primary_backup_mismatch, kWholeTable}}},
        {"primary header gone", {{512, zeros}}, true,
         {{IssueCode::bad_signature, kWholeTable}, {IssueCode::primary_backup_mismatch, kWholeTable}}},
        {"no 55 AA in sector 0", {{510, {0, 0}}}, false, {{IssueCode::bad_signature, kWholeTable}}},
    };
    for (const GptDamage& c : cases) {
        SCOPED_TRACE(c.name);
        // A new overlay for each case, so that damage from one does not carry over to the next.
        auto device = std::make_shared<PatchedDevice>(image);
        for (const auto& [offset, bytes] : c.patches) device->Patch(offset, bytes);
        const PartitionTable table = ReadPartitionTable(*device);
        EXPECT_EQ(table.scheme, TableScheme::Gpt);
        // No single damage here costs an entry: the count is the same from the primary, from the
        // backup, and with both arrays changed.
        EXPECT_EQ(table.entries.size(), 9u);
        EXPECT_EQ(table.fromBackupGpt, c.fromBackup);
        EXPECT_EQ(table.issues, c.issues);
    }
}

TEST(TableReader, NeitherHeaderUsableLeavesAGptWithoutEntries) {
    const auto image = test::part::OpenLayoutImage("gpt.img", 512);
    if (image == nullptr) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
    auto device = std::make_shared<PatchedDevice>(image);
    // Both headers fail their CRC, unlike the case above where the headers held and only the
    // arrays were damaged. The disk is still reported as GPT, but no entries are taken from
    // headers that failed.
    device->Patch(512 + 40, {0x5A});
    device->Patch(image->Size() - 512 + 40, {0x5A});
    const PartitionTable table = ReadPartitionTable(*device);
    EXPECT_EQ(table.scheme, TableScheme::Gpt);
    EXPECT_TRUE(table.entries.empty());
    EXPECT_EQ(table.issues, (Issues{{IssueCode::bad_crc, kWholeTable}, {IssueCode::primary_backup_mismatch, kWholeTable}}));
}

// A device that runs out of memory after a number of reads.
class ThrowingDevice final : public io::BlockDevice {
public:
    // The reads argument is the number of reads that succeed before the first one throws.
    ThrowingDevice(std::shared_ptr<io::BlockDevice> base, int reads) : base_(std::move(base)), left_(reads) {}
    [[nodiscard]] std::uint64_t Size() const override { return base_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return base_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return base_->PhysicalSectorSize(); }
    [[nodiscard]] const io::SourceInfo& Info() const override { return base_->Info(); }
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return {}; }
    [[nodiscard]] io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        // Tests before it decrements: with 1 the first read passes and the second throws. The
        // counter stays at or below zero afterwards, so later reads throw as well. An exception
        // takes a different path from a failed ReadResult.
        if (left_-- <= 0) throw std::bad_alloc();
        return base_->Read(offset, buffer, length);
    }

private:
    std::shared_ptr<io::BlockDevice> base_;
    int left_;
};

TEST(TableReader, AFailureWhileReadingKeepsWhatWasDecided) {
    MemoryDisk disk(kMiB);
    disk.Slot(0, 0, 0, 0x83, 2048, 100);
    // The extended entry is what makes a second read necessary, for the boot record at sector 100.
    disk.Slot(0, 1, 0, 0x05, 100, 1000);
    ThrowingDevice device(disk.Device(), 1);  // sector 0 reads, the chain does not
    const PartitionTable table = ReadPartitionTable(device);
    // The scheme was decided from sector 0 before the exception. The entries are left out
    // altogether, including the primary one that sector 0 already described.
    EXPECT_EQ(table.scheme, TableScheme::Mbr);
    EXPECT_TRUE(table.entries.empty());
    EXPECT_EQ(table.issues, (Issues{{IssueCode::bad_signature, kWholeTable}}));
}

}  // namespace
}  // namespace velmora::engine::part
