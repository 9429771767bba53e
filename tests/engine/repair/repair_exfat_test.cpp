// exFAT boot regions of volumes made by mkfs.exfat and filled through exfat-fuse: damage rows,
// each repair applied and read back, and fsck.exfat's own restore beside ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/checksums.h"
#include "engine/io/slice_device.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/repair_support.h"

namespace velmora::engine::repair {
namespace repair_exfat_test {

using namespace test::repair;

using Damage = std::function<void(Image&, std::uint64_t sector)>;

// An empty reason means that copy is expected to be sound. The actions are compared as one
// comma-separated string, so their order counts, and an empty string means no repair may be
// offered.
struct DamageRow {
    const char* name;
    const char* volume;
    std::uint8_t kind;  // asked for: 0 detects
    Damage damage;
    const char* primaryReason;
    const char* backupReason;
    const char* advice;
    const char* actions;
    // Null leaves the differing fields unchecked, while an empty string demands that none differ.
    const char* differs;
};

// Byte 108 is the sector size as a power of two, 9 for 512 and 12 for 4,096. Take it before
// damaging the image, since several rows zero the sector that holds it.
std::uint32_t SectorOf(const Image& image) { return 1u << image[108]; }

// Rewrites a region's checksum sector so that the region is sound again after a field change.
void Reseal(Image& image, std::uint64_t region, std::uint64_t s) {
    // The sum is taken over the region as it now stands, so a field must be changed before this
    // call and not after it.
    const std::uint32_t sum = core::ExfatBootChecksum(image.data() + region, static_cast<std::uint32_t>(s));
    // An exFAT checksum sector is the same 32-bit sum repeated to its end: 128 times in 512 bytes,
    // 1,024 times in 4,096.
    for (std::uint64_t at = 0; at < s; at += 4) PutU32(image, region + 11 * s + at, sum);
}

// Recomputing is offered where the checksum sectors are wrong but the fields of both regions
// agree. Once a main field such as the cluster count at 92 or the FAT offset at 80 is altered, a
// fresh checksum would seal the wrong value, so those rows expect the restore alone. The volume
// flags at 106 lie outside the checksum, and changing them is no damage.
const DamageRow kRows[] = {
    {"undamaged", "exfat", 0, [](Image&, std::uint64_t) {}, "", "", keys::kAdviceOk, "", ""},
    {"main boot sector zeroed", "exfat", 0, [](Image& i, std::uint64_t s) { Zero(i, 0, s); }, keys::kReasonEmpty, "",
     keys::kAdviceRestore, "restore_from_backup", nullptr},
    {"main checksum sector damaged", "exfat", 0, [](Image& i, std::uint64_t s) { i[11 * s + 1] ^= 0x5A; },
     keys::kReasonChecksum, "", keys::kAdviceRestore, "restore_from_backup,recompute_checksum", "checksum_stored"},
    {"main cluster count", "exfat", 0, [](Image& i, std::uint64_t) { PutU32(i, 92, GetU32(i, 92) - 1); }, keys::kReasonChecksum, "",
     keys::kAdviceRestore, "restore_from_backup", "cluster_count,checksum_computed"},
    {"main FAT offset", "exfat_4kn", 0, [](Image& i, std::uint64_t) { i[80] ^= 0x01; }, keys::kReasonChecksum, "",
     keys::kAdviceRestore, "restore_from_backup", "fat_offset,checksum_computed"},
    {"main heap offset invalid", "exfat", 0, [](Image& i, std::uint64_t) { PutU32(i, 88, 0xFFFFFF); },
     keys::kReasonFields, "", keys::kAdviceRestore, "restore_from_backup", nullptr},
    {"main volume flags", "exfat", 0, [](Image& i, std::uint64_t) { i[106] ^= 0x02; }, "", "", keys::kAdviceOk, "", ""},
    {"backup zeroed", "exfat", 0, [](Image& i, std::uint64_t s) { Zero(i, 12 * s, s); }, "", keys::kReasonEmpty,
     keys::kAdviceBackupDamaged, "copy_primary_to_backup", nullptr},
    {"backup serial", "exfat", 0,
     [](Image& i, std::uint64_t s) {
         // Changes the serial number in the backup and reseals it, so both regions are sound by
         // themselves and disagree. No reason is expected for either; the difference shows in the
         // serial and in both checksum rows.
         i[12 * s + 100] ^= 0x01;
         Reseal(i, 12 * s, s);
     },
     "", "", keys::kAdviceBothDiffer, "copy_primary_to_backup", "serial,checksum_stored,checksum_computed"},
    {"both checksum sectors damaged", "exfat", 0,
     [](Image& i, std::uint64_t s) {
         // The two regions are hit at different bytes, but the fields before the checksum sectors
         // still match, and that agreement is what lets a recompute be offered.
         i[11 * s + 5] ^= 0x5A;
         i[23 * s + 9] ^= 0x5A;
     },
     keys::kReasonChecksum, keys::kReasonChecksum, keys::kAdviceExfatChecksum, "recompute_checksum", nullptr},
    {"both checksum sectors zeroed", "exfat_4kn", 0,
     [](Image& i, std::uint64_t s) {
         // With 4,096-byte sectors the checksum sectors are at bytes 45,056 and 94,208. Zeros
         // there count as a wrong checksum, not as an empty region, because the boot sectors are
         // still present.
         Zero(i, 11 * s, s);
         Zero(i, 23 * s, s);
     },
     keys::kReasonChecksum, keys::kReasonChecksum, keys::kAdviceExfatChecksum, "recompute_checksum", nullptr},
    {"both cluster counts", "exfat", 0,
     [](Image& i, std::uint64_t s) {
         // Lowering one count by 1 and the other by 2 makes both checksums fail and the fields
         // disagree, so neither region can vouch for the other and no repair is offered.
         PutU32(i, 92, GetU32(i, 92) - 1);
         PutU32(i, 12 * s + 92, GetU32(i, 12 * s + 92) - 2);
     },
     keys::kReasonChecksum, keys::kReasonChecksum, keys::kAdviceExfatNoSource, "", nullptr},
    {"both zeroed", "exfat", 5,
     [](Image& i, std::uint64_t s) {
         // This row asks for kind 5 because the name that identifies exFAT is gone from both boot
         // sectors, leaving detection nothing to find there.
         Zero(i, 0, s);
         Zero(i, 12 * s, s);
     },
     keys::kReasonEmpty, keys::kReasonEmpty, keys::kAdviceExfatNoSource, "", nullptr},
};

class RepairExfatDamage : public ::testing::TestWithParam<DamageRow> {};

// GoogleTest allows letters, digits and underscores in a parameter name, so "main FAT offset"
// becomes "main_FAT_offset". The cast keeps isalnum defined for negative char values.
std::string RowName(const ::testing::TestParamInfo<DamageRow>& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// Checks the analysis against the row, then tries each offered action in turn, not just a
// preferred one. Rows without actions end after the analysis.
TEST_P(RepairExfatDamage, AnalysisAndEveryRepair) {
    const DamageRow& row = GetParam();
    const auto original = LoadVolume(row.volume);
    if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + row.volume + ".img (repair_volumes.sh)");
    // Comes from the undamaged volume and also sets the sector size of the memory device, so disk
    // and volume agree in these rows.
    const std::uint32_t s = SectorOf(*original);
    Image damaged = *original;
    row.damage(damaged, s);
    auto device = MemoryDevice(damaged, s);
    const RepairAnalysis analysis = Analyse(*device, row.kind, nullptr);

    EXPECT_EQ(analysis.kind, 5);
    EXPECT_EQ(analysis.primaryReason, row.primaryReason);
    EXPECT_EQ(analysis.backupReason, row.backupReason);
    EXPECT_EQ(analysis.advice, row.advice);
    EXPECT_EQ(ActionNames(analysis), row.actions);
    if (row.differs != nullptr) {
        EXPECT_EQ(DifferingRows(analysis), row.differs);
    }
    // The backup region begins right after the 12 sectors of the main one: byte 6,144 with
    // 512-byte sectors, 49,152 with 4,096.
    EXPECT_EQ(analysis.backupOffset, 12u * s);

    for (const RepairAction action : analysis.actions) {
        SCOPED_TRACE(ActionKey(action));
        const safety::WritePlan plan = PlanOf(*device, analysis, action);
        // Has to hold before the plan is applied, since its items are written into an image of
        // exactly this size.
        ASSERT_TRUE(PlanInside(plan, damaged.size(), s)) << PlanText(plan);
        for (const auto& item : plan.items) {
            // The checksum covers a region as a unit, so a plan writes 12 sectors or a multiple:
            // 6,144 bytes for one region and 12,288 for both, at 512 bytes a sector.
            EXPECT_EQ(item.bytes.size() % (12u * s), 0u) << "whole regions";
        }
        // Starts from the damaged image each time, so one action cannot profit from what an
        // earlier one mended.
        Image repaired = damaged;
        ApplyPlan(repaired, plan);
        EXPECT_EQ(CheckKnownFiles(repaired, s, 5, ReadSideFile(row.volume, "files")), "");
        if (action == RepairAction::restore_from_backup) {
            // The backup region as mkfs.exfat wrote it: the main region's volume flags and
            // percent in use (outside the checksum) have moved on since.
            Image expected(original->begin() + 12 * s, original->begin() + 24 * s);
            EXPECT_TRUE(std::equal(repaired.begin(), repaired.begin() + 12 * s, expected.begin()));
        }
        // Analyses the result afresh and lets it detect the kind, so the main region must be
        // recognisable again as well as readable.
        auto after = MemoryDevice(repaired, s);
        EXPECT_TRUE(Analyse(*after, 0, nullptr).primaryOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RepairExfatDamage, ::testing::ValuesIn(kRows), RowName);

// The side file holds the main region as fsck.exfat left it, and the restore must plan the same
// bytes. The damage here has to stay the same as the generator's, or the two would no longer
// answer the same case.
TEST(RepairExfat, RestoreEqualsWhatFsckExfatRestores) {
    const auto original = LoadVolume("exfat");
    const std::vector<std::uint8_t> fsck = ReadSideBytes("exfat", "fsckmain");
    if (!original || fsck.empty()) VELMORA_SKIP_OR_FAIL("fixture repair/exfat.img and .fsckmain (repair_volumes.sh)");
    Image damaged = *original;
    damaged[11 * 512 + 5] ^= 0x5A;  // as the generator damaged it before running fsck.exfat -y
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 5, nullptr);
    const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::restore_from_backup);
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].bytes, fsck);
}

// The partition starts at 1 MiB, sector 2,048, while both regions claim sector 63 at offset 64.
// Both checksums are broken as well so that a recompute is offered, and the plan is then made with
// and without the request to write the partition's start.
TEST(RepairExfat, ChecksumOfBothRegionsAndThePartitionOffset) {
    const auto original = LoadVolume("gpt_exfat");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/gpt_exfat.img (repair_volumes.sh)");
    Image disk = *original;
    const std::uint64_t start = 1 << 20;
    PutU64(disk, start + 64, 63);  // the volume was once at sector 63
    PutU64(disk, start + 12 * 512 + 64, 63);
    disk[start + 11 * 512 + 5] ^= 0x5A;
    disk[start + 23 * 512 + 5] ^= 0x5A;
    auto whole = MemoryDevice(disk, 512, "image:gpt_exfat");
    auto partition = io::MakeSlice(whole, start, 8 << 20, L"");
    ASSERT_TRUE(partition);
    const RepairAnalysis analysis = Analyse(*partition, 0, nullptr);
    EXPECT_EQ(ActionNames(analysis), "recompute_checksum");
    const safety::WritePlan hinted = PlanOf(*partition, analysis, RepairAction::recompute_checksum, true);
    const safety::WritePlan asIs = PlanOf(*partition, analysis, RepairAction::recompute_checksum, false);
    ASSERT_EQ(hinted.items.size(), 1u);
    // 24 sectors, 12,288 bytes, in a single item: main and backup are written together.
    EXPECT_EQ(hinted.items[0].bytes.size(), 24u * 512) << "both regions";
    // With the request the main region gets 1 MiB / 512 = 2,048; without it the 63 stays and just
    // the checksum is renewed.
    EXPECT_EQ(GetU64(hinted.items[0].bytes, 64), 2048u);
    EXPECT_EQ(GetU64(asIs.items[0].bytes, 64), 63u);
    EXPECT_EQ(GetU64(hinted.items[0].bytes, 12 * 512 + 64), 63u) << "the backup keeps what it says";
}

TEST(RepairExfat, MovedPartitionIsNoted) {
    const auto original = LoadVolume("gpt_exfat");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/gpt_exfat.img (repair_volumes.sh)");
    Image disk = *original;
    const std::uint64_t start = 1 << 20;
    // Both regions get the old start and are resealed, so the stale offset is the one thing left
    // for the analysis to remark on.
    for (const std::uint64_t region : {start, start + 12 * 512}) {
        PutU64(disk, region + 64, 63);
        Reseal(disk, region, 512);
    }
    auto whole = MemoryDevice(disk, 512, "image:gpt_exfat");
    const RepairAnalysis moved = Analyse(*io::MakeSlice(whole, start, 8 << 20, L""), 0, nullptr);
    // A wrong partition offset does not make the volume unsound: the advice stays at OK and the
    // finding appears as a note.
    EXPECT_EQ(moved.advice, keys::kAdviceOk);
    EXPECT_EQ(moved.notes, std::vector<std::string>{keys::kNoteExfatPartitionOffset});
    // The same 8 MiB cut out as a device of its own give no partition start to compare with, so
    // the note must not appear.
    const RepairAnalysis whole0 = Analyse(*MemoryDevice(Image(disk.begin() + start, disk.begin() + start + (8 << 20))), 0, nullptr);
    EXPECT_TRUE(whole0.notes.empty()) << "no partition start known";
}

TEST(RepairExfat, UnreadableMainRegionIsRestored) {
    const auto original = LoadVolume("exfat");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/exfat.img (repair_volumes.sh)");
    auto device = std::make_shared<test::FaultDevice>(original, 512);
    device->FailSector(0, 23);
    const RepairAnalysis analysis = Analyse(*device, 5, nullptr);
    // A failed read has a reason of its own, apart from empty or bad contents, and the backup is
    // still judged and offered as the source.
    EXPECT_EQ(analysis.primaryReason, keys::kReasonReadError);
    EXPECT_EQ(ActionNames(analysis), "restore_from_backup");
}

// The volume says 4,096 bytes per sector and the device 512. Every region offset is counted in
// sectors, so the analysis reports the mismatch and offers nothing to write.
TEST(RepairExfat, SectorSizeOfTheDiskDiffers) {
    const auto original = LoadVolume("exfat_4kn");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/exfat_4kn.img (repair_volumes.sh)");
    auto device = MemoryDevice(*original, 512);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    EXPECT_EQ(analysis.advice, keys::kAdviceSectorSize);
    EXPECT_TRUE(analysis.actions.empty());
}

}  // namespace
}  // namespace velmora::engine::repair
