// Building MBR and GPT tables as write plans: every refusal, the bytes of sector 0, extended boot
// records, GPT headers and arrays, what stays of the old table, and that a table read back plans
// nothing.
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/part/disk_sectors.h"
#include "engine/part/gpt_header.h"
#include "engine/part/table_bytes.h"
#include "engine/part/table_layout.h"
#include "engine/part/table_reader.h"
#include "engine/part/table_writer.h"
#include "engine/safety/backup_file.h"
#include "part_test_support.h"
#include "support/fixtures.h"
#include "support/partition_references.h"

namespace velmora::engine::part {
namespace table_writer_test {

using engine::ByteView;
using test::part::MemoryDisk;
using Entries = std::vector<PartitionEntry>;

constexpr std::uint64_t kMiB = 1 << 20;

// Takes bytes, not sectors, so that a case can place a start or a length between sectors.
PartitionEntry E(std::uint64_t start, std::uint64_t length, PartStatus status = PartStatus::Primary,
                 fs::FsKind kind = fs::kFsNtfs) {
    PartitionEntry e;
    e.start = start;
    e.length = length;
    e.status = status;
    e.fsKind = kind;
    return e;
}

// Bypasses the write gate and copies the items into the memory that backs the disk, so a later
// read through the same device sees the new table. The items must lie inside the buffer; nothing
// is resized.
void Apply(io::BlockDevice& device, std::vector<std::uint8_t>& bytes, const safety::WritePlan& plan) {
    (void)device;
    for (const safety::WriteItem& item : plan.items) {
        std::copy(item.bytes.begin(), item.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(item.offset));
    }
}

// Folds both outcomes into one string: the refusal key, or "plan" when a plan was made. Starting
// from "unset" exposes a refusal that leaves the key untouched.
std::string Refusal(io::BlockDevice& device, TableScheme scheme, const Entries& entries) {
    std::string key = "unset";
    const auto plan = PrepareTableWrite(device, scheme, entries, key);
    if (plan) return "plan";
    return key;
}

// Still answers for its size and sector size, so checks that need only the geometry pass and the
// exception arises at the first read.
class ThrowingReads final : public io::BlockDevice {
public:
    explicit ThrowingReads(std::shared_ptr<io::BlockDevice> base) : base_(std::move(base)) {}
    [[nodiscard]] std::uint64_t Size() const override { return base_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return base_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return base_->PhysicalSectorSize(); }
    [[nodiscard]] const io::SourceInfo& Info() const override { return base_->Info(); }
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return {}; }
    [[nodiscard]] io::ReadResult Read(std::uint64_t, void*, std::uint64_t) override { throw std::bad_alloc(); }

private:
    std::shared_ptr<io::BlockDevice> base_;
};

TEST(TableWriter, RefusesWhatCannotBeWrittenWithItsKey) {
    MemoryDisk disk(64 * kMiB);
    const auto device = disk.Device();
    const PartStatus L = PartStatus::Logical;
    const PartStatus X = PartStatus::Extended;
    PartitionEntry bootA = E(kMiB, kMiB);
    PartitionEntry bootB = E(3 * kMiB, kMiB);
    // Valid apart from the marks: the two lie apart and aligned, so the second boot mark is the
    // only reason to refuse.
    bootA.active = bootB.active = true;
    struct Case {
        const char* name;
        TableScheme scheme;
        Entries entries;
        const char* key;
    };
    // Where a list breaks several rules the cases also pin which key wins: the entry of 100 bytes
    // at 2 MiB also overlaps the first one, yet the answer is unaligned. The GPT list ending at 64
    // MiB reaches the disk end exactly and is refused because the backup GPT lies there. The last
    // case starts at sector 64, which fits neither the 63-sector grid nor a MiB boundary, and
    // still gives a plan.
    const Case cases[] = {
        {"no table kind", TableScheme::WholeDisk, {}, "engine.part.err.unsupported_kind"},
        {"a start between sectors", TableScheme::Mbr, {E(kMiB + 100, kMiB)}, "engine.part.err.unaligned"},
        {"a length between sectors", TableScheme::Gpt, {E(kMiB, kMiB + 1)}, "engine.part.err.unaligned"},
        {"an unaligned entry with layout issues too", TableScheme::Mbr,
         {E(kMiB, 2 * kMiB), E(2 * kMiB, 100)}, "engine.part.err.unaligned"},
        {"an empty partition", TableScheme::Mbr, {E(kMiB, 0)}, "engine.part.err.empty_partition"},
        {"five primaries", TableScheme::Mbr,
         {E(kMiB, kMiB), E(3 * kMiB, kMiB), E(5 * kMiB, kMiB), E(7 * kMiB, kMiB), E(9 * kMiB, kMiB)},
         "engine.part.err.too_many_primaries"},
        {"a logical partition without its record sector", TableScheme::Mbr,
         {E(kMiB, kMiB, L), E(2 * kMiB, kMiB, L)}, "engine.part.err.no_room_for_ebr"},
        {"past the disk end", TableScheme::Mbr, {E(60 * kMiB, 8 * kMiB)}, "engine.part.err.beyond_disk"},
        {"into the backup GPT", TableScheme::Gpt, {E(60 * kMiB, 4 * kMiB)}, "engine.part.err.beyond_disk"},
        {"overlapping", TableScheme::Gpt, {E(kMiB, 4 * kMiB), E(2 * kMiB, kMiB)}, "engine.part.err.overlap"},
        {"two extended partitions", TableScheme::Mbr, {E(kMiB, kMiB, X), E(4 * kMiB, kMiB, X)},
         "engine.part.err.bad_extended"},
        {"two bootable primaries", TableScheme::Mbr, {bootA, bootB}, "engine.part.err.multiple_bootable"},
        {"off the 63-sector grid is only a warning", TableScheme::Mbr, {E(64 * 512, kMiB)}, "plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Refusal(*device, c.scheme, c.entries), c.key);
    }

    Entries many;
    // The 129 partitions end at 130 MiB of the 256 MiB disk, so only their number is wrong. On GPT
    // the key speaks of entries, on an MBR of primaries.
    for (std::uint64_t i = 0; i < 129; ++i) many.push_back(E(kMiB * (i + 1), kMiB));
    test::FaultDevice big(test::FaultDeviceGeometry{256 * kMiB});
    EXPECT_EQ(Refusal(big, TableScheme::Gpt, many), "engine.part.err.too_many_entries");
}

TEST(TableWriter, RefusesDisksItCannotWriteAWholeTableTo) {
    io::SourceInfo volume;
    volume.kind = io::SourceKind::Volume;
    io::SourceInfo slice;
    slice.kind = io::SourceKind::Slice;
    io::SourceInfo offset;
    offset.kind = io::SourceKind::Disk;
    // The kind says disk, but a start other than 0 makes it a part of something larger, so it is
    // refused like the volume and the slice.
    offset.absoluteOffset = kMiB;
    for (const io::SourceInfo& info : {volume, slice, offset}) {
        MemoryDisk disk(16 * kMiB);
        EXPECT_EQ(Refusal(*disk.Device(info), TableScheme::Mbr, {E(kMiB, kMiB)}), "engine.part.err.not_whole_disk");
    }
    // The disk is a single sector, and the refusal names a read failure, not the size.
    MemoryDisk one(512);
    EXPECT_EQ(Refusal(*one.Device(), TableScheme::Mbr, {}), "engine.part.err.read_failed");
    // The protective MBR, the primary header and its array take 34 sectors, the backup array and
    // header 33. On 67 sectors nothing is left for a partition.
    MemoryDisk small(67 * 512);
    EXPECT_EQ(Refusal(*small.Device(), TableScheme::Gpt, {}), "engine.part.err.disk_too_small");
    // One usable sector remains, the smallest disk that gets a plan.
    MemoryDisk smallest(68 * 512);
    EXPECT_EQ(Refusal(*smallest.Device(), TableScheme::Gpt, {}), "plan");

    MemoryDisk unreadable(16 * kMiB);
    const auto bad = unreadable.Device();
    // The new table is planned from what sector 0 holds now, so both schemes refuse when it cannot
    // be read.
    bad->FailSector(0, 23);
    EXPECT_EQ(Refusal(*bad, TableScheme::Mbr, {E(kMiB, kMiB)}), "engine.part.err.read_failed");
    EXPECT_EQ(Refusal(*bad, TableScheme::Gpt, {E(kMiB, kMiB)}), "engine.part.err.read_failed");

    ThrowingReads throwing(MemoryDisk(16 * kMiB).Device());
    // The exception does not leave PrepareTableWrite; it becomes a key of its own, distinct from a
    // read that reports failure.
    EXPECT_EQ(Refusal(throwing, TableScheme::Gpt, {E(kMiB, kMiB)}), "engine.part.err.internal");

    test::FaultDevice threeTiB(test::FaultDeviceGeometry{3ull << 40});
    // 2 TiB is sector 2^32, one more than a 32-bit start can hold. The next line does the same
    // with the length, also 2^32 sectors.
    EXPECT_EQ(Refusal(threeTiB, TableScheme::Mbr, {E(2ull << 40, kMiB)}), "engine.part.err.mbr_too_large");
    EXPECT_EQ(Refusal(threeTiB, TableScheme::Mbr, {E(kMiB, 2ull << 40)}), "engine.part.err.mbr_too_large");
}

TEST(TableWriter, MbrSectorZeroKeepsBootCodeAndSignatureOfAnMbrOnly) {
    // Over an MBR: boot code and disk signature stay.
    MemoryDisk mbr(16 * kMiB);
    mbr.Slot(0, 0, 0, 0x83, 2048, 2048);
    // A pattern in which neighbouring bytes differ, so boot code that was cleared or shifted would
    // not compare equal.
    for (int i = 0; i < 440; ++i) mbr.At(0)[i] = static_cast<std::uint8_t>(i * 7 + 1);
    engine::StoreU32Le(mbr.At(440), 0xCAFEF00D);
    const auto device = mbr.Device();
    std::string key;
    auto plan = PrepareTableWrite(*device, TableScheme::Mbr, {E(2 * kMiB, kMiB, PartStatus::Primary, fs::kFsFat32)}, key);
    ASSERT_TRUE(plan) << key;
    EXPECT_EQ(plan->purpose, kPurposeWriteMbr);
    // With neither logical partitions nor an old GPT, sector 0 is the only one to change.
    ASSERT_EQ(plan->items.size(), 1u);
    // Refers into the plan, so it is valid only until plan is assigned again below.
    const std::vector<std::uint8_t>& sector = plan->items[0].bytes;
    EXPECT_TRUE(std::equal(sector.begin(), sector.begin() + 440, mbr.At(0)));
    EXPECT_EQ(ByteView(sector.data(), 512).LoadU32Le(440), 0xCAFEF00Du);
    // The type byte of the first slot: the table begins at 446 and the type is 4 bytes into an
    // entry. 0x0C follows from FAT32, as the entry names no type itself.
    EXPECT_EQ(sector[446 + 4], 0x0C);

    // Over a disk whose MBR signature is 0, and over a volume boot sector: a new, non-zero one
    // (and over the volume no boot code).
    engine::StoreU32Le(mbr.At(440), 0);
    plan = PrepareTableWrite(*device, TableScheme::Mbr, {E(kMiB, kMiB)}, key);
    ASSERT_TRUE(plan);
    // Checked only for being non-zero, since the new signature is not known in advance.
    EXPECT_NE(ByteView(plan->items[0].bytes.data(), 512).LoadU32Le(440), 0u);
    EXPECT_TRUE(std::equal(plan->items[0].bytes.begin(), plan->items[0].bytes.begin() + 440, mbr.At(0)));

    if (!test::FixtureExists(L"part/done")) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
    MemoryDisk volume(16 * kMiB);
    volume.Put(0, test::part::ReadBytes(*test::part::OpenLayoutImage("gpt.img", 512), kMiB, 512));
    // Makes sure that the boot sector is taken for a volume and not an MBR; otherwise the checks
    // below would test the wrong path.
    ASSERT_EQ(ReadPartitionTable(*volume.Device()).scheme, TableScheme::WholeDisk);
    plan = PrepareTableWrite(*volume.Device(), TableScheme::Mbr, {E(kMiB, kMiB)}, key);
    ASSERT_TRUE(plan);
    const std::vector<std::uint8_t>& fresh = plan->items[0].bytes;
    // The first 440 bytes belong to the old volume's boot sector and must not end up in front of a
    // partition table.
    EXPECT_TRUE(std::all_of(fresh.begin(), fresh.begin() + 440, [](std::uint8_t b) { return b == 0; }));
    EXPECT_NE(ByteView(fresh.data(), 512).LoadU32Le(440), 0u);
}

TEST(TableWriter, ExtendedBootRecordsChainTheLogicalPartitions) {
    MemoryDisk disk(16 * kMiB);
    const auto device = disk.Device();
    // The logical partitions start at sectors 8192 and 16384, with gaps before them that leave
    // room for their boot records. No extended entry is given; the plan has to supply it.
    const Entries entries{E(kMiB, kMiB), E(4 * kMiB, 2 * kMiB, PartStatus::Logical, fs::kFsExt4),
                          E(8 * kMiB, kMiB, PartStatus::Logical, fs::kFsLinuxSwap)};
    std::string key;
    const auto plan = PrepareTableWrite(*device, TableScheme::Mbr, entries, key);
    ASSERT_TRUE(plan) << key;
    Apply(*device, disk.Bytes(), *plan);
    // Sector 8191, one before the first logical partition. It is both the start of the extended
    // partition and the place of the first boot record.
    const std::uint64_t container = 4 * 2048 - 1;
    const auto slot = [&](std::uint64_t sector, int n) { return DecodeMbrEntry(disk.At(sector * 512), 512, n); };
    EXPECT_EQ(slot(0, 1).type, 0x0F);
    EXPECT_EQ(slot(0, 1).firstLba, container);
    // Up to the end of the last logical partition at 9 MiB: 18432 - 8191 = 10241 sectors.
    EXPECT_EQ(slot(0, 1).sectorCount, 9 * 2048 - container);
    EXPECT_EQ(slot(container, 0).type, 0x83);
    // Relative to the record itself, which sits directly before its partition.
    EXPECT_EQ(slot(container, 0).firstLba, 1u);
    EXPECT_EQ(slot(container, 1).type, 0x05);
    // Relative to the container, unlike the partition in slot 0: 16383 - 8191 = 8192.
    EXPECT_EQ(slot(container, 1).firstLba, 8 * 2048 - 1 - container);
    // The link spans the next boot record and its partition, 1 + 2048 sectors.
    EXPECT_EQ(slot(container, 1).sectorCount, 2048u + 1);
    EXPECT_EQ(slot(8 * 2048 - 1, 0).type, 0x82);
    // An empty second slot ends the chain.
    EXPECT_EQ(slot(8 * 2048 - 1, 1).type, 0x00);
    const PartitionTable back = ReadPartitionTable(*device);
    EXPECT_TRUE(back.issues.empty());
    // The primary, the extended partition that the plan added, and the two logical ones.
    ASSERT_EQ(back.entries.size(), 4u);
    EXPECT_EQ(back.entries[2].status, PartStatus::Logical);

    // An extended partition alone gets an empty boot record.
    MemoryDisk empty(16 * kMiB);
    const auto plan2 =
        PrepareTableWrite(*empty.Device(), TableScheme::Mbr, {E(kMiB, 4 * kMiB, PartStatus::Extended)}, key);
    ASSERT_TRUE(plan2) << key;
    // Sector 0 and the boot record at the start of the extended partition. Without that record a
    // reader could come upon old bytes there and take them for a chain.
    ASSERT_EQ(plan2->items.size(), 2u);
    EXPECT_EQ(plan2->items[1].offset, kMiB);
    EXPECT_EQ(plan2->items[1].bytes[510], 0x55);
    EXPECT_EQ(plan2->items[1].bytes[0], 0x00);
}

TEST(TableWriter, ChsAddressesStopAtCylinder1024) {
    std::uint8_t slot[16] = {};
    // With 255 heads of 63 sectors, 2048 = 32 * 63 + 32. That is head 32 of cylinder 0, and sector
    // 33 because sectors count from 1.
    EncodeMbrEntry(slot, true, 0x07, 2048, 4096, 2048);
    EXPECT_EQ(slot[0], 0x80);
    EXPECT_EQ(slot[1], 32);  // head of sector 2048
    EXPECT_EQ(slot[2], 33);  // sector 33, cylinder 0
    EXPECT_EQ(slot[3], 0);
    // A cylinder has 255 * 63 = 16065 sectors, and 1024 of them make 16450560. This entry starts
    // one sector before that limit and ends on it, so its two addresses fall on either side.
    EncodeMbrEntry(slot, false, 0x83, 16450559, 2, 16450559);
    // An address that no longer fits in 10 bits of cylinder is replaced by the fixed value FE FF
    // FF instead of wrapping around to cylinder 0.
    EXPECT_EQ(slot[5], 0xFE);  // its last sector, 16450560, is cylinder 1024
    EXPECT_EQ(slot[6], 0xFF);
    EXPECT_EQ(slot[7], 0xFF);
    EXPECT_EQ(slot[1], 254);  // its first is the last of cylinder 1023
    // The lower six bits hold sector 63, the upper two are bits 8 and 9 of cylinder 1023; the
    // remaining eight bits are in the next byte.
    EXPECT_EQ(slot[2], 63 | 0xC0);
    EXPECT_EQ(slot[3], 0xFF);
}

TEST(TableWriter, GptAreasOn512And4096ByteSectors) {
    for (const std::uint32_t ss : {512u, 4096u}) {
        SCOPED_TRACE(ss);
        MemoryDisk disk(16 * kMiB, ss);
        const auto device = disk.Device();
        // 32768 sectors of 512 bytes or 4096 of 4096 bytes.
        const std::uint64_t total = 16 * kMiB / ss;
        std::string key;
        const auto plan = PrepareTableWrite(*device, TableScheme::Gpt, {E(kMiB, kMiB, PartStatus::GptEntry, fs::kFsExt4)}, key);
        ASSERT_TRUE(plan) << key;
        EXPECT_EQ(plan->purpose, kPurposeWriteGpt);
        Apply(*device, disk.Bytes(), *plan);
        const GptHeaderInfo primary = ReadGptHeader(*device, 1, ss);
        ASSERT_TRUE(primary.Sound());
        // The array is 128 entries of 128 bytes, 16384 bytes in all, which fill 32 sectors or 4.
        const std::uint64_t array = ss == 512 ? 32 : 4;
        // After the protective MBR, the header and the array: sector 34, or 6 with large sectors.
        EXPECT_EQ(primary.firstUsableLba, array + 2);
        // Before the backup array and the backup header. With 512 bytes the last usable sector is
        // 32734 and the array begins at 32735.
        EXPECT_EQ(primary.lastUsableLba, total - array - 2);
        EXPECT_EQ(primary.alternateLba, total - 1);
        const GptHeaderInfo backup = ReadBackupGptHeader(*device, primary, ss);
        ASSERT_TRUE(backup.Sound());
        EXPECT_EQ(backup.entriesLba, total - array - 1);
        // Both headers must describe the same disk; a GUID drawn separately for the backup would
        // make the pair disagree.
        EXPECT_EQ(backup.diskGuid, primary.diskGuid);
        const PartitionTable back = ReadPartitionTable(*device);
        EXPECT_EQ(back.scheme, TableScheme::Gpt);
        EXPECT_TRUE(back.issues.empty());
        ASSERT_EQ(back.entries.size(), 1u);
        // The entry carried no type GUID, so this one was chosen from its file system: the type
        // for Linux file system data.
        EXPECT_EQ(GuidToText(back.entries[0].typeGuid), L"0FC63DAF-8483-4772-8E79-3D69D8477DE4");
        // The protective MBR covers the disk from sector 1.
        const MbrRawEntry protective = DecodeMbrEntry(disk.At(0), ss, 0);
        EXPECT_EQ(protective.type, 0xEE);
        EXPECT_EQ(protective.firstLba, 1u);
        EXPECT_EQ(protective.sectorCount, total - 1);
    }
}

TEST(TableWriter, GptIdentifiers) {
    MemoryDisk disk(16 * kMiB);
    const auto device = disk.Device();
    PartitionEntry a = E(kMiB, kMiB, PartStatus::GptEntry);
    PartitionEntry b = E(3 * kMiB, kMiB, PartStatus::GptEntry);
    PartitionEntry c = E(5 * kMiB, kMiB, PartStatus::GptEntry);
    // Two partitions share one GUID and the third is given none, so the plan has to resolve a
    // duplicate and fill a gap.
    a.uniqueGuid = b.uniqueGuid = NewRandomGuid();
    a.name = L"a rather long partition name that runs past thirty-six units";
    a.gptAttributes = 0x8000000000000001ull;
    std::string key;
    // The partition with the lowest start is listed last, which shows that the result does not
    // depend on the list order.
    auto plan = PrepareTableWrite(*device, TableScheme::Gpt, {b, c, a}, key);
    ASSERT_TRUE(plan) << key;
    Apply(*device, disk.Bytes(), *plan);
    const PartitionTable first = ReadPartitionTable(*device);
    ASSERT_EQ(first.entries.size(), 3u);
    // Of the two that share a GUID, the one with the lower start keeps it, though it came last in
    // the list; the other gets a new one.
    EXPECT_EQ(first.entries[0].uniqueGuid, a.uniqueGuid);
    // A GPT entry has room for 36 UTF-16 units; a longer name is cut, not refused.
    EXPECT_EQ(first.entries[0].name, a.name.substr(0, 36));
    EXPECT_EQ(first.entries[0].gptAttributes, a.gptAttributes);
    std::set<GuidBytes> unique;
    for (const PartitionEntry& e : first.entries) {
        EXPECT_FALSE(IsZeroGuid(e.uniqueGuid));
        unique.insert(e.uniqueGuid);
    }
    // Together with the check in the loop: no zero GUID and no duplicate left.
    EXPECT_EQ(unique.size(), 3u);
    EXPECT_FALSE(IsZeroGuid(first.diskGuid));

    // Written again over the valid primary: the disk GUID stays.
    plan = PrepareTableWrite(*device, TableScheme::Gpt, {E(9 * kMiB, kMiB, PartStatus::GptEntry)}, key);
    ASSERT_TRUE(plan);
    Apply(*device, disk.Bytes(), *plan);
    EXPECT_EQ(ReadPartitionTable(*device).diskGuid, first.diskGuid);
}

TEST(TableWriter, ATableReadBackPlansNothing) {
    for (const TableScheme scheme : {TableScheme::Mbr, TableScheme::Gpt}) {
        SCOPED_TRACE(static_cast<int>(scheme));
        MemoryDisk disk(16 * kMiB);
        const auto device = disk.Device();
        Entries entries;
        // 1 MiB partitions at 1, 3, 5, 7, 9 and 11 MiB. The gaps matter for the MBR, where those
        // past the third become logical and need a free sector in front.
        for (std::uint64_t i = 0; i < 6; ++i) entries.push_back(E((2 * i + 1) * kMiB, kMiB));
        // Gives the entries the roles of the scheme, and for the MBR adds the extended partition
        // that the plan and the reader must agree on.
        entries = ArrangeEntries(scheme, entries, 512);
        std::string key;
        const auto plan = PrepareTableWrite(*device, scheme, entries, key);
        ASSERT_TRUE(plan) << key;
        Apply(*device, disk.Bytes(), *plan);
        const PartitionTable back = ReadPartitionTable(*device);
        EXPECT_TRUE(back.issues.empty());
        // Generated values, the disk signature and the GUIDs, must be taken over from the disk
        // here; drawing new ones would make the second plan differ.
        const auto again = PrepareTableWrite(*device, scheme, back.entries, key);
        ASSERT_TRUE(again) << key;
        // Sectors that already hold the planned bytes are left out of the plan, so an unchanged
        // table has no items.
        EXPECT_TRUE(again->items.empty());
    }
}

// An MBR written over a GPT takes the GPT's headers with it; every item stays one an undo of an
// MBR write accepts.
TEST(TableWriter, AnMbrOverAGptRemovesBothGptHeaders) {
    const auto image = test::part::OpenLayoutImage("hybrid.img", 512);
    if (image == nullptr) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
    const PartitionTable gpt = ReadPartitionTable(*image);
    ASSERT_EQ(gpt.scheme, TableScheme::Gpt);
    // Turns the GPT entries into MBR roles first, since the GPT status they were read with belongs
    // to the other scheme.
    const Entries entries = ArrangeEntries(TableScheme::Mbr, gpt.entries, 512);
    std::string key;
    const auto plan = PrepareTableWrite(*image, TableScheme::Mbr, entries, key);
    ASSERT_TRUE(plan) << key;

    auto patched = std::make_shared<test::part::PatchedDevice>(image);
    safety::BackupRecord record;
    record.sectorSize = 512;
    record.deviceSize = image->Size();
    record.purpose = plan->purpose;
    for (const safety::WriteItem& item : plan->items) {
        patched->Patch(item.offset, item.bytes);
        // Read from the image under the overlay, which the patches do not touch, so the record
        // holds the old bytes as a backup would.
        record.items.push_back({item.offset, test::part::ReadBytes(*image, item.offset, item.bytes.size())});
    }
    // Ties the offsets and sizes of the items to the purpose of an MBR write, including those that
    // clear the GPT headers far from sector 0.
    EXPECT_TRUE(record.PurposeMatches());
    EXPECT_EQ(ReadGptHeader(*patched, 1, 512).state, GptHeaderState::Absent);
    // The backup header in the last sector has to go too; left there, it would still describe the
    // old GPT.
    EXPECT_EQ(ReadGptHeader(*patched, image->Size() / 512 - 1, 512).state, GptHeaderState::Absent);
    const PartitionTable mbr = ReadPartitionTable(*patched);
    EXPECT_EQ(mbr.scheme, TableScheme::Mbr);
    EXPECT_TRUE(mbr.issues.empty());
    // Equal counts also mean that no extended entry had to be added.
    ASSERT_EQ(mbr.entries.size(), gpt.entries.size());
    for (std::size_t i = 0; i < mbr.entries.size(); ++i) {
        EXPECT_EQ(mbr.entries[i].start, gpt.entries[i].start);
        EXPECT_EQ(mbr.entries[i].fsKind, gpt.entries[i].fsKind);
    }
    // The protective MBR's boot code stays; its disk signature of 0 does not.
    const std::vector<std::uint8_t> old = test::part::ReadBytes(*image, 0, 512);
    const std::vector<std::uint8_t> now = test::part::ReadBytes(*patched, 0, 512);
    // The 440 bytes of boot code are carried over when the sector held a protective MBR, just as
    // for an ordinary one.
    EXPECT_TRUE(std::equal(old.begin(), old.begin() + 440, now.begin()));
    EXPECT_NE(ByteView(now.data(), 512).LoadU32Le(440), 0u);
}

TEST(TableWriter, MbrTypesAndGptTypesByFileSystem) {
    PartitionEntry e;
    const std::pair<fs::FsKind, std::uint8_t> types[] = {
        {fs::kFsFat12, 0x01}, {fs::kFsFat16, 0x0E}, {fs::kFsFat32, 0x0C}, {fs::kFsExt4, 0x83},
        {fs::kFsXfs, 0x83},   {fs::kFsApfs, 0xAF},  {fs::kFsLvm2, 0x8E},  {fs::kFsLinuxRaid, 0xFD},
        {fs::kFsLinuxSwap, 0x82}, {fs::kFsNtfs, 0x07}, {fs::kFsUnknown, 0x07},
    };
    for (const auto& [kind, type] : types) {
        e.fsKind = kind;
        // None of these says what a partition holds: 0x00 marks an unused slot, 0x05, 0x0F and
        // 0x85 are extended types, and 0xEE is the protective type. The entry's own type is
        // therefore passed over and the file system decides.
        for (const std::uint8_t own : {0x00, 0x05, 0x0F, 0x85, 0xEE}) {
            e.mbrType = own;
            EXPECT_EQ(MbrTypeForEntry(e), type) << int(kind) << " " << int(own);
        }
        // Any other type the entry brings along wins over the file system, so a special type such
        // as this one survives a rewrite for each kind tested.
        e.mbrType = 0x27;
        EXPECT_EQ(MbrTypeForEntry(e), 0x27);
    }
    EXPECT_EQ(GuidToText(GptTypeForKind(fs::kFsLinuxSwap)), L"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
    // The GUID of basic data partitions, which Windows uses for its ordinary volumes; an encrypted
    // volume gets no type of its own.
    EXPECT_EQ(GuidToText(GptTypeForKind(fs::kFsBitLocker)), L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
}

}  // namespace
}  // namespace velmora::engine::part
