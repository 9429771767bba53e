// FAT boot analysis on volumes made by mkfs.fat and filled by mtools: damage rows, each repair
// applied and read back, the rebuilds, and the limits every FAT plan keeps (never beyond the
// reserved sectors).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/repair/fat/fat_boot_copy.h"
#include "engine/repair/fat/fat_geometry.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/repair_support.h"

namespace velmora::engine::repair {
namespace repair_fat_test {

using namespace test::repair;

// Offsets in this test are counted in sectors of this size, so 6 * S is byte 3072, where the FAT32
// fixtures keep their backup boot sector.
constexpr std::uint64_t S = 512;

using Damage = std::function<void(Image&)>;

// One damage with the analysis it must lead to. The damage works on a copy of the named volume,
// the reasons and the advice are keys rather than shown text, and an empty reason means that copy
// is accepted.
struct DamageRow {
    const char* name;
    const char* volume;
    Damage damage;
    std::uint8_t kind;
    const char* primaryReason;
    const char* backupReason;
    const char* advice;
    // Comma-joined action names in the order the analysis lists them; an empty string demands that
    // no action is offered.
    const char* actions;
    // An empty string is a real check here: it demands that no field row differs between the two
    // copies.
    const char* differs;  // nullptr: not checked
};

// Copies exactly 11 bytes and does not stop at a terminator, so the label must be padded with
// blanks to the full field, as "OTHERLABEL " is.
void SetLabel(Image& image, std::uint64_t at, const char* label) { std::copy_n(label, 11, image.begin() + static_cast<std::ptrdiff_t>(at)); }

// The expected actions follow from which copies are usable. One bad FAT32 primary beside a good
// backup gives a restore, two sound copies that disagree mostly give both copy directions, and
// FAT12 and FAT16, which have no backup, can only be rebuilt. A differing hidden-sectors field is
// the exception among sound copies: there only the primary may be copied. Names must stay distinct
// after RowName has replaced their punctuation.
const DamageRow kRows[] = {
    {"fat32 undamaged", "fat32", [](Image&) {}, 4, "", "", keys::kAdviceOk, "", ""},
    {"fat32 primary zeroed", "fat32", [](Image& i) { Zero(i, 0, S); }, 4, keys::kReasonEmpty, "", keys::kAdviceRestore,
     "restore_from_backup", nullptr},
    {"fat32 primary region zeroed", "fat32", [](Image& i) { Zero(i, 0, 3 * S); }, 4, keys::kReasonEmpty, "",
     keys::kAdviceRestore, "restore_from_backup", nullptr},
    {"fat32 primary signature", "fat32", [](Image& i) { i[511] = 0; }, 4, keys::kReasonSignature, "",
     keys::kAdviceRestore, "restore_from_backup", "signature"},
    {"fat32 primary reserved sectors", "fat32", [](Image& i) { PutU16(i, 14, 30); }, 4, keys::kReasonFatNotFound, "",
     keys::kAdviceRestore, "restore_from_backup", "reserved_sectors"},
    {"fat32 primary FAT count", "fat32", [](Image& i) { i[16] = 3; }, 4, keys::kReasonFields, "",
     keys::kAdviceRestore, "restore_from_backup", "fat_count"},
    {"fat32 primary root cluster", "fat32", [](Image& i) { PutU32(i, 44, 0x0FFFFFFF); }, 4, keys::kReasonFields, "",
     keys::kAdviceRestore, "restore_from_backup", "root_cluster"},
    {"fat32 primary total sectors too large", "fat32", [](Image& i) { PutU32(i, 32, 81921); }, 4,
     keys::kReasonTooLarge, "", keys::kAdviceRestore, "restore_from_backup", "total_sectors_32"},
    {"fat32 primary hidden sectors", "fat32", [](Image& i) { PutU32(i, 28, 63); }, 4, "", "",
     keys::kAdviceHiddenOnly, "copy_primary_to_backup", "hidden_sectors"},
    {"fat32 FSInfo count only", "fat32", [](Image& i) { PutU32(i, S + 488, 12345); }, 4, "", "", keys::kAdviceOk, "",
     ""},
    // A mount sets the dirty bit of the primary's state byte only; the backup keeps it clear.
    {"fat32 primary state dirty", "fat32", [](Image& i) { i[65] |= 0x01; }, 4, "", "", keys::kAdviceOk, "", ""},
    {"fat32 primary drive number beside the state", "fat32", [](Image& i) { i[64] ^= 0x01; }, 4, "", "",
     keys::kAdviceBothDiffer, "copy_primary_to_backup,restore_from_backup", nullptr},
    {"fat32 backup zeroed", "fat32", [](Image& i) { Zero(i, 6 * S, S); }, 4, "", keys::kReasonNoBackup,
     keys::kAdviceBackupDamaged, "copy_primary_to_backup", nullptr},
    {"fat32 backup label", "fat32", [](Image& i) { SetLabel(i, 6 * S + 71, "OTHERLABEL "); }, 4, "", "",
     keys::kAdviceBothDiffer, "copy_primary_to_backup,restore_from_backup", "label"},
    {"fat32 both zeroed", "fat32",
     [](Image& i) {
         // Takes the boot sector, the FSInfo sector and the third sector of the main region
         // together, so nothing of it is left to copy from.
         Zero(i, 0, 3 * S);
         // The backup region starts at sector 6 and goes the same way; with both gone a rebuild is
         // the only action left.
         Zero(i, 6 * S, 3 * S);
     },
     4, keys::kReasonEmpty, keys::kReasonNoBackup, keys::kAdviceRebuild, "rebuild", nullptr},
    {"fat32 2 reserved sectors", "fat32_r2", [](Image&) {}, 4, "", keys::kReasonNoBackup, keys::kAdviceNoBackupPlace,
     "", nullptr},
    {"fat32 2 reserved sectors, primary zeroed", "fat32_r2", [](Image& i) { Zero(i, 0, S); }, 4, keys::kReasonEmpty,
     keys::kReasonNoBackup, keys::kAdviceRebuild, "rebuild", nullptr},
    {"fat32 8 reserved sectors, backup label", "fat32_r8", [](Image& i) { SetLabel(i, 6 * S + 71, "OTHERLABEL "); },
     4, "", "", keys::kAdviceBothDiffer, "copy_primary_to_backup,restore_from_backup", "label"},
    {"fat16 undamaged", "fat16_r224", [](Image&) {}, 3, "", keys::kReasonNoBackupFat, keys::kAdviceOk, "", ""},
    {"fat16 primary zeroed", "fat16_r224", [](Image& i) { Zero(i, 0, S); }, 3, keys::kReasonEmpty,
     keys::kReasonNoBackupFat, keys::kAdviceRebuild, "rebuild", nullptr},
    {"fat12 primary zeroed", "fat12", [](Image& i) { Zero(i, 0, S); }, 2, keys::kReasonEmpty,
     keys::kReasonNoBackupFat, keys::kAdviceRebuild, "rebuild", nullptr},
    {"fat12 sectors per cluster", "fat12", [](Image& i) { i[13] = 3; }, 2, keys::kReasonFields,
     keys::kReasonNoBackupFat, keys::kAdviceRebuild, "rebuild", nullptr},
};

class RepairFatDamage : public ::testing::TestWithParam<DamageRow> {};

// GoogleTest accepts only letters, digits and underscores in a parameter name. "fat12 primary
// zeroed" becomes "fat12_primary_zeroed"; a comma and the blank after it become two underscores.
std::string RowName(const ::testing::TestParamInfo<DamageRow>& info) {
    std::string name = info.param.name;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// The first FAT's sector as the undamaged boot sector gives it.
std::uint64_t FirstFatSector(const Image& original) { return original[14] | (original[15] << 8); }

// Runs one row in two stages. First the analysis is compared with the row, then each offered
// action is planned, applied to its own copy of the damaged image, and judged by the files that
// can be read back and by a second analysis.
TEST_P(RepairFatDamage, AnalysisAndEveryRepair) {
    const DamageRow& row = GetParam();
    const auto original = LoadVolume(row.volume);
    if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + row.volume + ".img (repair_volumes.sh)");
    // The loaded volume is const, so the damage goes into a copy and the original stays available
    // for the byte comparisons below.
    Image damaged = *original;
    row.damage(damaged);
    auto device = MemoryDevice(damaged);
    // Kind 0 names no file system, so the analysis has to recognise FAT by itself even where the
    // boot sector is all zeros.
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);

    EXPECT_EQ(analysis.kind, row.kind);
    EXPECT_EQ(analysis.primaryReason, row.primaryReason);
    EXPECT_EQ(analysis.backupReason, row.backupReason);
    EXPECT_EQ(analysis.advice, row.advice);
    EXPECT_EQ(ActionNames(analysis), row.actions);
    if (row.differs != nullptr) {
        EXPECT_EQ(DifferingRows(analysis), row.differs);
    }
    // This tells whether the file system has a backup by design, not whether a usable one exists:
    // it is expected true for the FAT32 volume with 2 reserved sectors and for a zeroed backup as
    // well.
    EXPECT_EQ(analysis.hasBackup, row.kind == 4);

    // Taken from the original because a damaged count would move the limit: the row that writes 30
    // into the field would put it two sectors too low.
    const std::uint64_t firstFat = FirstFatSector(*original) * S;
    for (const RepairAction action : analysis.actions) {
        // Adds the action's key to failure messages, since a row can go through this loop twice.
        SCOPED_TRACE(ActionKey(action));
        const safety::WritePlan plan = PlanOf(*device, analysis, action);
        // Has to stop the test here, because the plan is written into the image a few lines
        // further down.
        ASSERT_TRUE(PlanInside(plan, damaged.size(), S)) << PlanText(plan);
        for (const auto& item : plan.items) {
            // A plan may end exactly where the FAT begins. With 8 reserved sectors a two-sector
            // write at sector 6 ends at byte 3072 + 1024 = 4096, which equals 8 * 512 and passes.
            EXPECT_LE(item.offset + item.bytes.size(), firstFat) << "a plan reached the first FAT: " << PlanText(plan);
        }
        // Each action starts again from the damaged bytes; otherwise a second action would be
        // tested on the result of the first.
        Image repaired = damaged;
        ApplyPlan(repaired, plan);
        // An empty string means the known files were found as the side file lists them, so the
        // repaired boot sector must lead to the real FATs and directories and not merely look
        // plausible.
        EXPECT_EQ(CheckKnownFiles(repaired, S, row.kind, ReadSideFile(row.volume, "files")), "");
        // Equality with the original holds only where the backup itself is undamaged. In the rows
        // with a changed backup label a restore brings that label along, so those are left out by
        // the advice.
        if (action == RepairAction::restore_from_backup && std::string(row.advice) == keys::kAdviceRestore) {
            EXPECT_TRUE(std::equal(repaired.begin(), repaired.begin() + S, original->begin()))
                << "the restored boot sector is the undamaged one";
        }
        // Only the boot sector of the backup, sector 6, is compared.
        if (action == RepairAction::copy_primary_to_backup && std::string(row.advice) == keys::kAdviceBackupDamaged) {
            EXPECT_TRUE(std::equal(repaired.begin() + 6 * S, repaired.begin() + 7 * S, original->begin() + 6 * S));
        }
        auto after = MemoryDevice(repaired);
        // Analyses the repaired image from scratch, again without naming a kind, so a repair that
        // leaves a primary the engine itself would reject is caught.
        const RepairAnalysis again = Analyse(*after, 0, nullptr);
        EXPECT_TRUE(again.primaryOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RepairFatDamage, ::testing::ValuesIn(kRows), RowName);

class RepairFat : public ::testing::Test {
protected:
    std::shared_ptr<const Image> Volume(const char* name) {
        auto image = LoadVolume(name);
        if (!image) ADD_FAILURE() << "fixture repair/" << name << ".img missing";
        return image;
    }
    // Runs before each test of the class, and GoogleTest leaves out the test body when SetUp skips
    // or fails fatally, so a missing fat32 fixture is reported once per test instead of in its
    // middle.
    void SetUp() override {
        if (!LoadVolume("fat32")) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    }
};

// Only sector 0 is lost, yet the plan writes all three sectors of the region. Sectors 1 and 2 must
// then carry the volume's own current bytes, or a restore would replace good FSInfo counts with
// the backup's.
TEST_F(RepairFat, RestoreKeepsASoundPrimaryFsInfo) {
    const auto original = Volume("fat32");
    Image damaged = *original;
    Zero(damaged, 0, S);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 4, nullptr);
    const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::restore_from_backup);
    ASSERT_EQ(plan.items.size(), 1u);
    // Three sectors in one item, 1536 bytes starting with the boot sector, so one comparison with
    // the start of the original covers the whole region.
    ASSERT_EQ(plan.items[0].bytes.size(), 3 * S);
    EXPECT_TRUE(std::equal(plan.items[0].bytes.begin(), plan.items[0].bytes.end(), original->begin()))
        << "boot sector from the backup, FSInfo and third sector as the volume has them";
}

// The counterpart of the test above: here the primary FSInfo is lost too, so it has to come from
// the backup, whose counts cannot be relied on.
TEST_F(RepairFat, RestoreMarksTheBackupFsInfoCountsUnknown) {
    const auto original = Volume("fat32");
    Image damaged = *original;
    Zero(damaged, 0, 3 * S);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 4, nullptr);
    const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::restore_from_backup);
    ASSERT_EQ(plan.items.size(), 1u);
    const Image& region = plan.items[0].bytes;
    EXPECT_TRUE(IsFsInfoSector(region.data() + S));
    // Byte 488 of the FSInfo sector, here byte 1000 of the region, holds the free cluster count;
    // all bits set is FAT's value for unknown and makes a driver count again.
    EXPECT_EQ(GetU32(region, S + 488), 0xFFFFFFFFu) << "the backup's free count is stale";
    // The hint for the next free cluster at byte 492 gets the same unknown value.
    EXPECT_EQ(GetU32(region, S + 492), 0xFFFFFFFFu);
}

// Checks the size limit in both directions: copying to a backup region that is cut short by the
// FAT, and rebuilding a main region that is shorter than three sectors.
TEST_F(RepairFat, NoPlanReachesTheFirstFat) {
    // 8 reserved sectors: the backup region at 6 has room for two sectors only.
    const auto original = Volume("fat32_r8");
    Image damaged = *original;
    SetLabel(damaged, 6 * S + 71, "OTHERLABEL ");
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    const safety::WritePlan copy = PlanOf(*device, analysis, RepairAction::copy_primary_to_backup);
    ASSERT_EQ(copy.items.size(), 1u);
    EXPECT_EQ(copy.items[0].offset, 6 * S);
    // 8 reserved sectors less the 6 before the backup leave 2, so 1024 bytes. A third sector would
    // land on the first sector of the FAT.
    EXPECT_EQ(copy.items[0].bytes.size(), 2 * S);

    // 2 reserved sectors: the rebuilt region is the boot sector and FSInfo only.
    const auto r2 = Volume("fat32_r2");
    Image zeroed = *r2;
    // FSInfo in sector 1 stays intact, which is what the last check of this test relies on.
    Zero(zeroed, 0, S);
    auto r2Device = MemoryDevice(zeroed);
    const RepairAnalysis rebuilt = Analyse(*r2Device, 4, nullptr);
    const safety::WritePlan plan = PlanOf(*r2Device, rebuilt, RepairAction::rebuild);
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].offset, 0u);
    // With 2 reserved sectors the FAT starts at byte 1024, so the region must end there as well.
    EXPECT_EQ(plan.items[0].bytes.size(), 2 * S);
    EXPECT_TRUE(std::equal(plan.items[0].bytes.begin() + S, plan.items[0].bytes.end(), r2->begin() + S))
        << "the primary's FSInfo is kept";
}

// With both regions gone, each field has to be derived from the FATs, the directories and the size
// of the device, and must come out as it was before.
TEST_F(RepairFat, Fat32RebuildMatchesTheOriginalFields) {
    const auto original = Volume("fat32");
    Image damaged = *original;
    Zero(damaged, 0, 3 * S);
    Zero(damaged, 6 * S, 3 * S);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    ASSERT_EQ(ActionNames(analysis), "rebuild");
    // The comparison is with the whole list, so any further note, such as one about a guessed
    // root, fails the test.
    EXPECT_EQ(analysis.notes, std::vector<std::string>{keys::kNoteBootCodeStub});
    const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::rebuild);
    // One item for the main region and one for the backup, in that order: a rebuild renews both
    // copies.
    ASSERT_EQ(plan.items.size(), 2u) << PlanText(plan);
    EXPECT_EQ(plan.items[0].offset, 0u);
    EXPECT_EQ(plan.items[1].offset, 6 * S);
    const Image& sector = plan.items[0].bytes;
    // Everything but the OEM name, geometry, serial and boot code as mkfs.fat wrote it.
    for (std::uint32_t at = 11; at < 90; ++at) {
        // Bytes 24 to 27 are sectors per track and heads, bytes 67 to 70 the volume serial.
        // Nothing left on the volume gives these back, so they may differ from what mkfs.fat
        // chose.
        if ((at >= 24 && at < 28) || (at >= 67 && at < 71)) continue;
        EXPECT_EQ(sector[at], (*original)[at]) << "byte " << at;
    }
    // The OEM name lies at bytes 3 to 10, before the range compared above, and is a fixed text in
    // a rebuilt sector.
    EXPECT_EQ(std::string(sector.begin() + 3, sector.begin() + 11), "MSWIN4.1");
}

// The root directory normally starts at cluster 2, so a rebuild that simply assumed this would
// pass the other tests. Here the root is moved to cluster 5000 by hand, the result is proved
// sound, and only then are both boot regions wiped.
TEST_F(RepairFat, Fat32RootMovedOffClusterTwoIsFound) {
    const auto original = Volume("fat32");
    Image moved = *original;
    const std::uint64_t reserved = 32;
    const std::uint64_t fatSize = GetU32(moved, 36);
    // The data area begins after the reserved sectors and two FATs; this is the byte where cluster
    // 2 lies.
    const std::uint64_t dataStart = (reserved + 2 * fatSize) * S;
    const std::uint32_t newRoot = 5000;
    // FAT32 entries are 4 bytes and their top four bits are reserved, hence the mask. An
    // end-of-chain value in entry 2, at byte 16384 + 8, shows that a single cluster has to be
    // moved.
    ASSERT_GE(GetU32(moved, reserved * S + 2 * 4) & 0x0FFFFFFF, 0x0FFFFFF8u) << "the root is one cluster";
    // An occupied target would destroy file data and spoil the later check of the known files.
    ASSERT_EQ(GetU32(moved, reserved * S + newRoot * 4), 0u) << "the target cluster is free";
    // Numbering starts at 2, so cluster 5000 lies 4998 clusters into the data area; the
    // calculation counts a cluster as one sector, which is how this volume is laid out.
    std::copy_n(moved.begin() + static_cast<std::ptrdiff_t>(dataStart), S,
                moved.begin() + static_cast<std::ptrdiff_t>(dataStart + (newRoot - 2) * S));
    // The old place must not keep a readable root directory, or the search could settle on cluster
    // 2 after all.
    Zero(moved, dataStart, S);
    // Both FATs are changed alike: entry 2 becomes free and entry 5000 becomes a chain of one
    // cluster. Differing copies would be a second damage.
    for (std::uint64_t copy = 0; copy < 2; ++copy) {
        const std::uint64_t fat = (reserved + copy * fatSize) * S;
        PutU32(moved, fat + 2 * 4, 0);
        PutU32(moved, fat + newRoot * 4, 0x0FFFFFFF);
    }
    PutU32(moved, 44, newRoot);
    // The backup boot sector has its own root cluster field and has to agree for the moved volume
    // to be consistent.
    PutU32(moved, 6 * S + 44, newRoot);
    // Proves that the move itself is correct before anything is wiped, so that a later failure
    // points at the rebuild.
    ASSERT_EQ(CheckKnownFiles(moved, S, 4, ReadSideFile("fat32", "files")), "");

    Image damaged = moved;
    Zero(damaged, 0, 3 * S);
    Zero(damaged, 6 * S, 3 * S);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 4, nullptr);
    ASSERT_EQ(ActionNames(analysis), "rebuild");
    // The root must be found by evidence; the note for a guessed root would mean the right answer
    // came by luck.
    EXPECT_EQ(std::count(analysis.notes.begin(), analysis.notes.end(), keys::kNoteRootGuessed), 0);
    const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::rebuild);
    EXPECT_EQ(GetU32(plan.items[0].bytes, 44), newRoot);
    Image repaired = damaged;
    ApplyPlan(repaired, plan);
    EXPECT_EQ(CheckKnownFiles(repaired, S, 4, ReadSideFile("fat32", "files")), "");
}

// Wipes the parameter fields of a FAT16 boot sector but leaves its boot code, and expects nearly
// the whole sector back byte for byte.
TEST_F(RepairFat, Fat16RebuildPicksItsRootEntriesAndKeepsItsSerial) {
    const auto original = Volume("fat16_r224");
    Image damaged = *original;
    Zero(damaged, 11, 62 - 11 + 0);  // the BPB; the serial area is part of it, so it is restored by hand
    // 0x29 at byte 38 marks the serial, label and type fields that follow as present. With the
    // four serial bytes put back after it, the old serial can be recognised and kept.
    damaged[38] = 0x29;
    std::copy_n(original->begin() + 39, 4, damaged.begin() + 39);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 3, nullptr);
    ASSERT_EQ(ActionNames(analysis), "rebuild");
    EXPECT_TRUE(analysis.notes.empty()) << "the old boot code is kept";
    const Image sector = PlanOf(*device, analysis, RepairAction::rebuild).items[0].bytes;
    // 224 entries of 32 bytes fill 7168 bytes, or 14 sectors. A wrong count would shift the data
    // area and with it each file.
    EXPECT_EQ(sector[17] | (sector[18] << 8), 224);
    EXPECT_EQ(std::string(sector.begin() + 54, sector.begin() + 62), "FAT16   ");
    EXPECT_EQ(sector[36], 0x80);
    for (std::uint32_t at = 0; at < 512; ++at) {
        // Sectors per track and heads, which the rebuild need not reproduce.
        if (at >= 24 && at < 28) continue;
        EXPECT_EQ(sector[at], (*original)[at]) << "byte " << at;
    }
    EXPECT_EQ(analysis.rows.size(), 20u);
}

// The device reports 512-byte sectors while the volume was made for another size. The analysis
// must name that as the reason and offer nothing, since the volume is not damaged in a way that a
// write could mend.
TEST_F(RepairFat, SectorSizeOfTheDiskDiffers) {
    const auto original = Volume("fat16_s4k");
    auto device = MemoryDevice(*original, 512);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    EXPECT_EQ(analysis.primaryReason, keys::kReasonSectorSize);
    EXPECT_EQ(analysis.advice, keys::kAdviceSectorSize);
    EXPECT_TRUE(analysis.actions.empty());
}

// A boot loader's jump and the 55 AA signature are also how a FAT boot sector begins and ends.
// They alone must not outweigh the ext superblock, which starts at byte 1024 and is untouched by
// these writes.
TEST_F(RepairFat, ABootLoaderOnExtIsNotTakenForFat) {
    const auto ext = LoadVolume("ext2_1k");
    if (!ext) VELMORA_SKIP_OR_FAIL("fixture repair/ext2_1k.img (repair_volumes.sh)");
    Image loader = *ext;
    loader[0] = 0xEB;
    loader[1] = 0x63;
    loader[2] = 0x90;
    loader[510] = 0x55;
    loader[511] = 0xAA;
    auto device = MemoryDevice(loader);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    // Kind 6 is the ext result, reached although no kind was named.
    EXPECT_EQ(analysis.kind, 6);
    EXPECT_EQ(analysis.advice, keys::kAdviceExtOk);
}

TEST_F(RepairFat, NoFat32RebuildOverAnExtSuperblock) {
    // An ext volume whose first sectors were overwritten by a FAT32 image: the FATs are found, but
    // the ext superblock at byte 1024 stands; a rebuild would write over it.
    const auto fat32 = Volume("fat32");
    const auto ext = LoadVolume("ext2_1k");
    if (!ext) VELMORA_SKIP_OR_FAIL("fixture repair/ext2_1k.img (repair_volumes.sh)");
    Image mixed = *fat32;
    Zero(mixed, 0, 3 * S);
    Zero(mixed, 6 * S, 3 * S);
    // The superblock fills bytes 1024 to 2047, that is sectors 2 and 3. A three-sector rebuild
    // would write up to byte 1535 and so destroy its first half.
    std::copy_n(ext->begin() + 1024, 1024, mixed.begin() + 1024);
    auto device = MemoryDevice(mixed);
    // FAT32 is named on purpose: even an explicit choice must not lead to an offer here.
    const RepairAnalysis analysis = Analyse(*device, 4, nullptr);
    EXPECT_TRUE(analysis.actions.empty());
    EXPECT_EQ(analysis.advice, keys::kAdviceNoSource);
}

// Checks the first eight bytes of a FAT against a set of flags. One head can fit several layouts,
// so flags add up: F8 followed by seven FF gives 1 | 2 | 4 = 7, while a wrong media byte such as
// F5, or FE in the second byte, gives 0.
TEST(RepairFatHeads, Classification) {
    struct Case {
        std::uint8_t bytes[8];
        std::uint32_t flags;
    };
    // Near misses matter most. The first and fifth heads differ only in their last byte, 0F
    // against 2F, and that alone takes away flags 4 and 8 and leaves 1.
    const Case cases[] = {
        {{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, 1 | 4 | 8},
        {{0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1 | 2 | 4},
        {{0xF8, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, 1 | 2},
        {{0xF0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}, 1},
        {{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x2F}, 1},
        {{0xF5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {{0xF8, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyFatHead(c.bytes), c.flags);
    }
}

// Walks one buffer of two 32-byte entries through valid and invalid states. Each step undoes the
// previous change first, so that a single cause decides each result.
TEST(RepairFatDirectories, LooksLikeDirectory) {
    Image dir(64, 0);
    std::copy_n("DOCS       ", 11, dir.begin());
    // The directory attribute. The second entry begins with 0, which marks the end of the
    // directory.
    dir[11] = 0x10;
    EXPECT_TRUE(LooksLikeDirectory(dir.data(), dir.size()));
    // Byte 40 is byte 8 of the second entry, whose first byte is still 0.
    dir[40] = 1;  // something after the end marker
    EXPECT_FALSE(LooksLikeDirectory(dir.data(), dir.size()));
    dir[40] = 0;
    dir[1] = 'o';  // a lower-case short name
    EXPECT_FALSE(LooksLikeDirectory(dir.data(), dir.size()));
    dir[1] = 'O';
    // E5 as the first byte marks a deleted entry. The '*' set next is not allowed in a short name,
    // so the result can only be true if the name of a deleted entry is not examined.
    dir[0] = 0xE5;
    dir[1] = '*';
    EXPECT_TRUE(LooksLikeDirectory(dir.data(), dir.size())) << "deleted entries are skipped";
}

}  // namespace
}  // namespace velmora::engine::repair
