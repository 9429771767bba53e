// NTFS boot analysis on volumes made by mkntfs and filled through ntfs-3g: a table of damage,
// each offered repair applied to a copy, the repaired volume read back file by file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/repair/analyser.h"
#include "engine/repair/ntfs/ntfs_fields.h"
#include "engine/repair/ntfs/ntfs_rebuild.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/repair_support.h"

namespace velmora::engine::repair {
namespace repair_ntfs_test {

using namespace test::repair;

// Spoils copies of NTFS volumes in memory and checks what the analysis says about them, which
// repairs it offers and what their plans would write. The layout is read from the undamaged image
// first, so that damage and expectations can still find the backup, the MFT and its mirror once
// the boot sector is unusable. A table drives the main sweep, where an offered action is planned,
// applied to a fresh copy and followed by a second analysis. Further tests cover where the backup
// is looked for, unreadable or mismatched devices, and what a rebuild computes or refuses. The
// last ones call the field texts, the record-size encoding and the MFT search directly.
struct NtfsLayout {
    std::uint32_t sector = 512;
    std::uint64_t total = 0;
    std::uint32_t cluster = 0;
    std::uint64_t mft = 0;
    std::uint64_t mirror = 0;
    std::uint32_t record = 1024;
    // The total leaves out the backup sector itself, so the backup is the sector whose number
    // equals the total: with 8191 sectors of 512 bytes it starts at byte 4193792.
    [[nodiscard]] std::uint64_t Backup() const { return total * sector; }
};

// Needs an intact boot sector, as nothing is validated here: call it on the original image, before
// any damage. Fields are little-endian, and the cluster size comes from multiplying the sector
// size by the plain byte at 13.
NtfsLayout LayoutOf(const Image& image) {
    NtfsLayout l;
    l.sector = image[11] | (image[12] << 8);
    l.total = GetU64(image, 40);
    l.cluster = l.sector * image[13];
    l.mft = GetU64(image, 48);
    l.mirror = GetU64(image, 56);
    const auto field = static_cast<std::int8_t>(image[64]);
    // A positive byte counts clusters, a negative one is a power of two in bytes: 0xF6 reads as
    // -10 and gives 1 << 10 = 1024, while 1 beside 4096-byte clusters gives 4096.
    l.record = field > 0 ? field * l.cluster : 1u << -field;
    return l;
}

using Damage = std::function<void(Image&, const NtfsLayout&)>;

// One kind of damage and the full verdict expected for it. The actions and differs texts are
// compared whole, so both the set and the order of the comma-separated names count.
struct DamageRow {
    const char* name;
    const char* volume;
    Damage damage;
    const char* primaryReason;
    const char* backupReason;
    const char* advice;
    const char* actions;
    const char* differs;  // nullptr: not checked
    // False where the plan rightly writes something else: a primary with hidden sectors 63 is
    // copied as it is, and with two differing serials nothing tells which one is the original.
    bool original;        // the plans write what the undamaged volume holds
};

// Changes the lowest bit only, so the byte is certain to differ; at() throws on an offset outside
// the image instead of writing past it.
void FlipBit(Image& image, std::uint64_t offset) { image.at(offset) ^= 0x01; }

// The layout handed to each lambda is that of the undamaged volume, so changing a field does not
// move the target of a later write. Some values worked out: 4 sectors per cluster instead of 8
// halves the byte offset that the same MFT cluster number stands for, and a record size of 0xF7 is
// -9, so 512 bytes instead of 1024. Byte 510 of a record belongs to the update sequence check at
// the end of its first sector, so one flipped bit there makes the record look torn.
const DamageRow kRows[] = {
    {"undamaged", "ntfs_c4k", [](Image&, const NtfsLayout&) {}, "", "", keys::kAdviceOk, "", "", true},
    {"primary zeroed", "ntfs_c4k", [](Image& i, const NtfsLayout&) { Zero(i, 0, 512); }, keys::kReasonEmpty, "",
     keys::kAdviceRestore, "restore_from_backup", nullptr, true},
    {"primary name flipped", "ntfs_c512", [](Image& i, const NtfsLayout&) { FlipBit(i, 3); }, keys::kReasonSignature,
     "", keys::kAdviceRestore, "restore_from_backup", "oem", true},
    // The volume's index records are one cluster long: beside another cluster size the same byte
    // means another size, and that row differs too.
    {"primary sectors per cluster", "ntfs_c4k", [](Image& i, const NtfsLayout&) { i[13] = 4; },
     keys::kReasonMftNotFound, "", keys::kAdviceRestore, "restore_from_backup",
     "sectors_per_cluster,index_record_size", true},
    {"primary sectors per cluster invalid", "ntfs_c4k", [](Image& i, const NtfsLayout&) { i[13] = 3; },
     keys::kReasonFields, "", keys::kAdviceRestore, "restore_from_backup", "sectors_per_cluster,index_record_size",
     true},
    {"primary total sectors too large", "ntfs_c64k",
     [](Image& i, const NtfsLayout& l) { PutU64(i, 40, l.total + 1); }, keys::kReasonTooLarge, "",
     keys::kAdviceRestore, "restore_from_backup", "total_sectors", true},
    {"primary hidden sectors", "ntfs_c4k", [](Image& i, const NtfsLayout&) { PutU32(i, 28, 63); }, "", "",
     keys::kAdviceHiddenOnly, "copy_primary_to_backup", "hidden_sectors", false},
    {"primary MFT cluster one off", "ntfs_c4k", [](Image& i, const NtfsLayout& l) { PutU64(i, 48, l.mft + 1); },
     keys::kReasonMftNotFound, "", keys::kAdviceRestore, "restore_from_backup", "mft_cluster", true},
    {"primary MFT cluster on MFTMirr", "ntfs_c512", [](Image& i, const NtfsLayout& l) { PutU64(i, 48, l.mirror); },
     keys::kReasonMftNotFound, "", keys::kAdviceRestore, "restore_from_backup", "mft_cluster", true},
    {"primary MFTMirr cluster flipped", "ntfs_c4k",
     [](Image& i, const NtfsLayout& l) { PutU64(i, 56, l.mirror ^ 0x10); }, keys::kReasonMftNotFound, "",
     keys::kAdviceRestore, "restore_from_backup", "mftmirr_cluster", true},
    {"primary record size", "ntfs_c4k", [](Image& i, const NtfsLayout&) { i[64] = 0xF7; }, keys::kReasonMftNotFound,
     "", keys::kAdviceRestore, "restore_from_backup", "mft_record_size", true},
    {"backup zeroed", "ntfs_c4k", [](Image& i, const NtfsLayout& l) { Zero(i, l.Backup(), 512); }, "",
     keys::kReasonNoBackup, keys::kAdviceBackupDamaged, "copy_primary_to_backup", nullptr, true},
    {"backup MFT cluster", "ntfs_c512", [](Image& i, const NtfsLayout& l) { PutU64(i, l.Backup() + 48, l.mft + 3); },
     "", keys::kReasonMftNotFound, keys::kAdviceBackupDamaged, "copy_primary_to_backup", "mft_cluster", true},
    {"backup serial", "ntfs_c4k", [](Image& i, const NtfsLayout& l) { FlipBit(i, l.Backup() + 72); }, "", "",
     keys::kAdviceBothDiffer, "copy_primary_to_backup,restore_from_backup", "serial", false},
    {"both zeroed", "ntfs_c4k",
     [](Image& i, const NtfsLayout& l) {
         Zero(i, 0, 512);
         // The offset comes from the saved layout; the total at byte 40 of the image has just been
         // wiped by the line before.
         Zero(i, l.Backup(), 512);
     },
     keys::kReasonEmpty, keys::kReasonNoBackup, keys::kAdviceRebuild, "rebuild", nullptr, false},
    {"MFT record 2 torn", "ntfs_c4k",
     [](Image& i, const NtfsLayout& l) { FlipBit(i, l.mft * l.cluster + 2 * l.record + 510); }, "", "",
     keys::kAdviceMftFromMirror, "repair_mft_from_mirror", "mft_records", true},
    {"MFTMirr record 1 zeroed", "ntfs_c512",
     [](Image& i, const NtfsLayout& l) { Zero(i, l.mirror * l.cluster + l.record, l.record); }, "", "",
     keys::kAdviceMirrorFromMft, "repair_mirror_from_mft", "mft_records", true},
    {"record 3 differs, both sound", "ntfs_c4k",
     [](Image& i, const NtfsLayout& l) {
         // A byte of $Volume's mirror copy that no check looks at: the slack after the used size.
         const std::uint64_t at = l.mirror * l.cluster + 3 * l.record + l.record - 16;
         // This is byte 1008 of the 1024-byte record, clear of the last two bytes, where the
         // update sequence check would notice a change. Both copies stay valid, and the expected
         // action settles the tie in favour of the MFT.
         FlipBit(i, at);
     },
     "", "", keys::kAdviceMirrorFromMft, "repair_mirror_from_mft", "mft_records", true},
};

class RepairNtfsDamage : public ::testing::TestWithParam<DamageRow> {};

// gtest also refuses duplicate names within a suite, so two rows must still differ once spaces and
// punctuation have become underscores.
std::string RowName(const ::testing::TestParamInfo<DamageRow>& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// Goes from the damage to the verdict, then through each offered action on its own. The actions
// are alternatives: each plan is applied to a new copy of the damaged image, never on top of an
// earlier repair.
TEST_P(RepairNtfsDamage, AnalysisAndEveryRepair) {
    const DamageRow& row = GetParam();
    const auto original = LoadVolume(row.volume);
    if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + row.volume + ".img (repair_volumes.sh)");
    const NtfsLayout layout = LayoutOf(*original);
    Image damaged = *original;
    row.damage(damaged, layout);
    auto device = MemoryDevice(damaged, layout.sector);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);

    // Holds for the row with both boot sectors zeroed too, so the kind cannot depend on the name
    // in a boot sector.
    EXPECT_EQ(analysis.kind, 1);
    EXPECT_EQ(analysis.primaryReason, row.primaryReason);
    EXPECT_EQ(analysis.backupReason, row.backupReason);
    EXPECT_EQ(analysis.advice, row.advice);
    EXPECT_EQ(ActionNames(analysis), row.actions);
    if (row.differs != nullptr) {
        EXPECT_EQ(DifferingRows(analysis), row.differs);
    }
    // The primary's own total cannot be relied on for this: in the row with one sector too many it
    // would put the backup 512 bytes too far.
    EXPECT_EQ(analysis.backupOffset, layout.Backup()) << "the backup is judged where it belongs";

    for (const RepairAction action : analysis.actions) {
        SCOPED_TRACE(ActionKey(action));
        const safety::WritePlan plan = PlanOf(*device, analysis, action);
        // Has to stop the test before ApplyPlan, which would otherwise be given offsets outside
        // the image or off the sector grid.
        ASSERT_TRUE(PlanInside(plan, damaged.size(), layout.sector)) << PlanText(plan);
        Image repaired = damaged;
        ApplyPlan(repaired, plan);
        EXPECT_EQ(CheckKnownFiles(repaired, layout.sector, 1, ReadSideFile(row.volume, "files")), "");
        // A rebuild after both sectors are lost brings a new serial and stub boot code, so its
        // bytes cannot be held against the original; reading the files back is the test for it.
        if (action != RepairAction::rebuild) {
            // Every sector written holds what the undamaged volume held there.
            for (const auto& item : plan.items) {
                if (!row.original) break;
                EXPECT_TRUE(std::equal(item.bytes.begin(), item.bytes.end(),
                                       original->begin() + static_cast<std::ptrdiff_t>(item.offset)))
                    << "item at " << item.offset;
            }
        }
        auto after = MemoryDevice(repaired, layout.sector);
        const RepairAnalysis again = Analyse(*after, 0, nullptr);
        EXPECT_TRUE(again.primaryOk);
        // The two record repairs deal with the MFT and its mirror, so the backup boot sector's
        // verdict is asked only after the repairs that concern boot sectors.
        if (action != RepairAction::repair_mft_from_mirror && action != RepairAction::repair_mirror_from_mft) {
            EXPECT_TRUE(again.backupOk);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RepairNtfsDamage, ::testing::ValuesIn(kRows), RowName);

// Shares one undamaged volume and its layout among the tests below. The image is const, so a test
// that wants damage makes its own copy first.
class RepairNtfs : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = LoadVolume("ntfs_c4k");
        // The else is needed: LayoutOf would otherwise dereference a null image when the fixture
        // is absent. gtest does not run a test body after a skip or a fatal failure in SetUp, so
        // the tests use image_ without checking it.
        if (!image_) VELMORA_SKIP_OR_FAIL("fixture repair/ntfs_c4k.img (repair_volumes.sh)");
        else layout_ = LayoutOf(*image_);
    }
    std::shared_ptr<const Image> image_;
    NtfsLayout layout_;
};

// mkntfs puts MFTMirr in the middle of the volume; with 64 KiB clusters the middle sector lies in
// the slack of MFTMirr's cluster, where a copy of the boot sector harms nothing.
TEST(RepairNtfsPlaces, CopyToBackupWritesOnlyAfterTheVolume) {
    const auto image = LoadVolume("ntfs_c64k");
    if (!image) VELMORA_SKIP_OR_FAIL("fixture repair/ntfs_c64k.img (repair_volumes.sh)");
    const NtfsLayout layout = LayoutOf(*image);
    // A sound copy in the middle of the volume is no place to write to; the backup's verdict is
    // the verdict on the sector after the volume.
    Image damaged = *image;
    // Dividing before multiplying keeps the offset on a sector boundary: a total of 8191 gives
    // sector 4095, byte 2096640.
    const std::uint64_t middle = layout.total / 2 * 512;
    std::copy_n(image->begin(), 512, damaged.begin() + static_cast<std::ptrdiff_t>(middle));
    Zero(damaged, layout.Backup(), 512);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 1, nullptr);
    // The primary is sound here, so the valid copy in the middle must not hide that the real
    // backup is gone.
    EXPECT_FALSE(analysis.backupOk);
    EXPECT_EQ(analysis.backupOffset, layout.Backup());
    ASSERT_EQ(ActionNames(analysis), "copy_primary_to_backup");
    const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::copy_primary_to_backup);
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].offset, layout.Backup());
}

// The counterpart of the test above: with a bad primary and no backup after the volume, the copy
// in the middle is good enough to read from, though never a place to write to.
TEST(RepairNtfsPlaces, CopyFoundInTheMiddleRestoresAPrimary) {
    const auto image = LoadVolume("ntfs_c64k");
    if (!image) VELMORA_SKIP_OR_FAIL("fixture repair/ntfs_c64k.img (repair_volumes.sh)");
    const NtfsLayout layout = LayoutOf(*image);
    Image damaged = *image;
    const std::uint64_t middle = layout.total / 2 * 512;
    std::copy_n(image->begin(), 512, damaged.begin() + static_cast<std::ptrdiff_t>(middle));
    // The total at byte 40 stays right, so the middle of the volume can still be worked out from
    // this sector.
    PutU64(damaged, 48, layout.mft + 1);  // still parses, but points beside the MFT
    Zero(damaged, layout.Backup(), 512);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 1, nullptr);
    // The offset now names the copy that was used as the source, not the place after the volume
    // where a backup belongs.
    EXPECT_EQ(analysis.backupOffset, middle);
    ASSERT_EQ(ActionNames(analysis), "restore_from_backup");
    const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::restore_from_backup);
    // A single item for sector 0: restoring the primary does not write the missing backup in the
    // same step.
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].offset, 0u);
}

TEST_F(RepairNtfs, LargerDeviceKeepsTheBackupAfterTheVolume) {
    Image larger = *image_;
    // The volume keeps its size while the device grows by 1 MiB, so the end of the volume and the
    // end of the device are no longer the same place. Resizing comes first because the copy below
    // is placed from the new end.
    larger.resize(larger.size() + (1 << 20), 0);
    Zero(larger, layout_.Backup(), 512);
    std::copy_n(image_->begin(), 512, larger.end() - 512);  // a copy in the device's last sector
    auto device = MemoryDevice(larger);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    // The decoy in the last sector must be passed over. Taking it for the backup would leave the
    // real place empty and report nothing to repair.
    EXPECT_EQ(analysis.backupOffset, layout_.Backup());
    ASSERT_EQ(ActionNames(analysis), "copy_primary_to_backup");
    EXPECT_EQ(PlanOf(*device, analysis, RepairAction::copy_primary_to_backup).items[0].offset, layout_.Backup());
}

TEST_F(RepairNtfs, UnreadablePrimaryIsRestored) {
    // The image itself is undamaged and only reading sector 0 fails. The backup therefore has to
    // be found without the total-sector count which that sector holds.
    auto device = std::make_shared<test::FaultDevice>(image_, 512);
    device->FailSector(0, 23);
    const RepairAnalysis analysis = Analyse(*device, 1, nullptr);
    EXPECT_EQ(analysis.primaryReason, keys::kReasonReadError);
    EXPECT_EQ(ActionNames(analysis), "restore_from_backup") << "the restored sector carries the trial";
}

TEST_F(RepairNtfs, SectorSizeOfTheDiskDiffers) {
    // The boot sector says 512 bytes per sector and the device 4096. The volume is otherwise
    // intact, so the mismatch alone must account for the verdict.
    auto device = MemoryDevice(*image_, 4096);
    const RepairAnalysis analysis = Analyse(*device, 1, nullptr);
    EXPECT_EQ(analysis.primaryReason, keys::kReasonSectorSize);
    EXPECT_EQ(analysis.advice, keys::kAdviceSectorSize);
    EXPECT_EQ(analysis.notes, std::vector<std::string>{keys::kNoteSectorSizeMismatch});
    // No write may be offered: a 512-byte boot sector is just an eighth of one sector on this
    // device.
    EXPECT_TRUE(analysis.actions.empty());
}

// Plans the same restore twice from one analysis with only the last argument changed, so any
// difference at byte 28 comes from that flag.
TEST_F(RepairNtfs, RestoreRecordsThePartitionStartWhenAsked) {
    Image damaged = *image_;
    Zero(damaged, 0, 512);
    io::SourceInfo info;
    info.kind = io::SourceKind::Slice;
    info.parentKind = static_cast<std::uint32_t>(io::SourceKind::Disk);
    // The slice starts 1 MiB into its parent disk, which is sector 2048 at 512 bytes each; that is
    // the count expected in the hinted plan.
    info.absoluteOffset = 1 << 20;
    info.id = "disk:x@1048576+16777216";
    auto device = std::make_shared<test::FaultDevice>(std::make_shared<const Image>(damaged), 512, info);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    ASSERT_EQ(ActionNames(analysis), "restore_from_backup");
    const safety::WritePlan hinted = PlanOf(*device, analysis, RepairAction::restore_from_backup, true);
    const safety::WritePlan asIs = PlanOf(*device, analysis, RepairAction::restore_from_backup, false);
    EXPECT_EQ(GetU32(hinted.items[0].bytes, 28), 2048u);
    // Without the flag the backup's own value is carried over, even though the partition starts
    // elsewhere.
    EXPECT_EQ(GetU32(asIs.items[0].bytes, 28), 0u);
}

TEST_F(RepairNtfs, RebuildMatchesTheOriginalFields) {
    Image damaged = *image_;
    Zero(damaged, 0, 512);
    Zero(damaged, layout_.Backup(), 512);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 1, nullptr);
    ASSERT_EQ(ActionNames(analysis), "rebuild");
    // Boot code and serial were in both wiped sectors and cannot be derived from the rest of the
    // volume, so the user has to be told of each.
    EXPECT_EQ(analysis.notes, (std::vector<std::string>{keys::kNoteBootCodeStub, keys::kNoteNewSerial}));
    const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::rebuild);
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[1].offset, layout_.Backup());
    const std::vector<std::uint8_t>& sector = plan.items[0].bytes;
    // Primary and backup are written with identical bytes; otherwise the next analysis would find
    // two boot sectors that disagree.
    EXPECT_EQ(plan.items[1].bytes, sector);
    // The BPB as mkntfs wrote it (the serial is new and the boot code a stub).
    for (const std::uint32_t at : {11u, 12u, 13u, 21u, 24u, 25u, 26u, 27u, 28u, 29u, 30u, 31u, 36u, 37u, 38u, 39u, 64u,
                                   68u, 510u, 511u})
        EXPECT_EQ(sector[at], (*image_)[at]) << "byte " << at;
    // Three fields of eight bytes: total sectors at 40, the MFT cluster at 48 and the MFTMirr
    // cluster at 56. With both boot sectors gone, the rebuild had to work them out from the volume
    // itself.
    for (std::uint32_t at = 40; at < 64; ++at) {
        EXPECT_EQ(sector[at], (*image_)[at]) << "byte " << at;
    }
}

TEST_F(RepairNtfs, RebuildKeepsBootCodeAndSerialOfAWipedParameterBlock) {
    Image damaged = *image_;
    // 11 + 61 = 72, the first byte of the serial, so the wipe stops just before it.
    Zero(damaged, 11, 61);  // the BPB up to the serial: jump, name, serial and code stay
    Zero(damaged, layout_.Backup(), 512);
    auto device = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    EXPECT_EQ(analysis.primaryReason, keys::kReasonFields);
    ASSERT_EQ(ActionNames(analysis), "rebuild");
    // Unlike the rebuild from zeroed sectors, nothing had to be invented: the serial and the boot
    // code are taken from the damaged primary.
    EXPECT_TRUE(analysis.notes.empty());
    const std::vector<std::uint8_t> sector = PlanOf(*device, analysis, RepairAction::rebuild).items[0].bytes;
    // The two comparisons split the sector at byte 84, where the boot code starts: first the kept
    // code and signature, then the fields before it. Together they cover all 512 bytes.
    EXPECT_TRUE(std::equal(sector.begin() + 84, sector.begin() + 512, image_->begin() + 84));
    EXPECT_TRUE(std::equal(sector.begin(), sector.begin() + 84, image_->begin()))
        << "every field the rebuild computes equals mkntfs's";
}

// The NTFS volume behind the wiped boot sectors could still be found in both halves, so it is the
// foreign structure at the start that must hold the rebuild back; writing a boot sector there
// could destroy it.
TEST_F(RepairNtfs, NoRebuildWhereAPartitionTableOrAnotherVolumeStarts) {
    Image damaged = *image_;
    Zero(damaged, 0, 512);
    Zero(damaged, layout_.Backup(), 512);
    // An MBR with one partition at sector 2048.
    damaged[446] = 0x00;
    // The first partition entry starts at byte 446: its type is at +4, its first sector at +8 and
    // its sector count at +12. With the 55 AA signature at the end, sector 0 reads as a partition
    // table.
    damaged[446 + 4] = 0x07;
    PutU32(damaged, 446 + 8, 2048);
    PutU32(damaged, 446 + 12, 4096);
    damaged[510] = 0x55;
    damaged[511] = 0xAA;
    auto disk = MemoryDevice(damaged);
    const RepairAnalysis analysis = Analyse(*disk, 1, nullptr);
    EXPECT_TRUE(analysis.actions.empty());
    EXPECT_EQ(analysis.advice, keys::kAdviceNoSource);

    Image withExt = *image_;
    Zero(withExt, 0, 512);
    Zero(withExt, layout_.Backup(), 512);
    // A superblock at byte 1024 whose numbers agree: 16384 blocks at 8192 per group make two
    // groups, and so do 2048 inodes at 1024 per group. Sector 0 stays empty, so the analysis has
    // to look past it to notice the other file system.
    PutU32(withExt, 1024 + 0, 2048);    // inodes
    PutU32(withExt, 1024 + 4, 16384);   // blocks
    PutU32(withExt, 1024 + 20, 1);      // first data block
    PutU32(withExt, 1024 + 32, 8192);   // blocks per group
    PutU32(withExt, 1024 + 40, 1024);   // inodes per group
    // The magic number 0xEF53, stored low byte first.
    withExt[1024 + 56] = 0x53;
    withExt[1024 + 57] = 0xEF;
    auto ext = MemoryDevice(withExt);
    EXPECT_TRUE(Analyse(*ext, 1, nullptr).actions.empty());
}

TEST(RepairNtfsFields, ValueTexts) {
    EXPECT_EQ(NtfsClusterSizeText(8), L"8");
    // A byte read as negative is an exponent: 0xF4 is 244, and 256 - 244 = 12, hence 2^12 sectors.
    EXPECT_EQ(NtfsClusterSizeText(0xF4), L"244 (2^12)");
    std::vector<std::uint8_t> sector(512, 0);
    sector[11] = 0x00;
    sector[12] = 0x02;
    sector[13] = 8;
    sector[64] = 0x02;
    // Two clusters of 8 * 512 = 4096 bytes.
    EXPECT_EQ(NtfsRecordSizeText(sector, 64), L"8192 B");
    sector[64] = 0xF6;
    // 0xF6 is -10, so 2^10 bytes, and the cluster size plays no part.
    EXPECT_EQ(NtfsRecordSizeText(sector, 64), L"1024 B");
    sector[64] = 0x00;
    // Zero gives no size, so the raw byte is shown instead of a made-up value.
    EXPECT_EQ(NtfsRecordSizeText(sector, 64), L"0x00");
    sector[64] = 0x02;
    sector[13] = 3;
    // 3 sectors per cluster is not a power of two. A record size counted in clusters has no
    // meaning beside it, and the text falls back to the raw byte.
    EXPECT_EQ(NtfsRecordSizeText(sector, 64), L"0x02");

    const std::vector<FieldRow> rows = NtfsBootFields(sector, {});
    // The rows come in a fixed number and order even when there is no backup to compare with; the
    // next test picks rows 11 and 12 by position.
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0].key, "engine.repair.field.jump");
    EXPECT_EQ(rows[3].key, "engine.repair.field.sectors_per_cluster");
    EXPECT_EQ(rows[14].key, "engine.repair.field.signature");
}

// The record-size bytes count clusters when positive: the same byte means another size beside
// another cluster size, and that row is marked as differing like the cluster size itself.
TEST(RepairNtfsFields, RecordSizeRowsDifferByMeaningNotOnlyByByte) {
    std::vector<std::uint8_t> backup(512, 0);
    backup[12] = 0x02;  // 512-byte sectors
    backup[13] = 8;     // 8 sectors per cluster
    backup[64] = 0xF6;  // 1,024-byte records, whatever the cluster size
    backup[68] = 0x01;  // one cluster
    // Checks the keys before handing the rows out, so a changed order fails here by name instead
    // of comparing the wrong field. The pair holds copies, because the vector ends with the
    // lambda.
    const auto recordRows = [](const std::vector<std::uint8_t>& primary, const std::vector<std::uint8_t>& other) {
        const std::vector<FieldRow> rows = NtfsBootFields(primary, other);
        EXPECT_EQ(rows[11].key, "engine.repair.field.mft_record_size");
        EXPECT_EQ(rows[12].key, "engine.repair.field.index_record_size");
        return std::pair{rows[11], rows[12]};
    };
    struct Case {
        const char* what;
        // Offset 0 means that no byte is changed, so this table cannot express a change to byte 0
        // itself.
        std::size_t offset;
        std::uint8_t value;
        const wchar_t* primaryIndexText;
        bool indexDiffers;
    };
    // The backup's index record is one cluster of 8 * 512 = 4096 bytes. With 1 sector per cluster
    // the same byte means 512, and with 0x10 at byte 12 the sector is 4096 bytes and the record
    // 32768. In the last case 0xF4 is -12, again 4096 bytes, yet the row is marked: it differs
    // when either the byte or its meaning does.
    for (const Case& c : {Case{"same sectors", 0, 0, L"4096 B", false},
                          Case{"unreadable cluster size", 13, 0, L"0x01", true},
                          Case{"other cluster size", 13, 1, L"512 B", true},
                          Case{"other sector size", 12, 0x10, L"32768 B", true},
                          Case{"other byte, same size", 68, 0xF4, L"4096 B", true}}) {
        std::vector<std::uint8_t> primary = backup;
        if (c.offset != 0) primary[c.offset] = c.value;
        const auto [mft, index] = recordRows(primary, backup);
        EXPECT_EQ(index.primary, c.primaryIndexText) << c.what;
        EXPECT_EQ(index.backup, L"4096 B") << c.what;
        EXPECT_EQ(index.differs, c.indexDiffers) << c.what;
        // The MFT record size is given in bytes here: it means the same beside any cluster size.
        EXPECT_EQ(mft.primary, L"1024 B") << c.what;
        EXPECT_FALSE(mft.differs) << c.what;
    }
    // Without a backup nothing is compared, so nothing is marked.
    const auto [mft, index] = recordRows(backup, {});
    EXPECT_FALSE(index.differs);
    EXPECT_TRUE(index.backup.empty());
}

// The reverse of reading the byte, given record size and cluster size in bytes. A record smaller
// than a cluster becomes a negative exponent, 1024 = 2^10 giving -10; otherwise clusters are
// counted, 8192 / 512 = 16.
TEST(RepairNtfsRebuild, RecordSizeEncoding) {
    EXPECT_EQ(EncodeNtfsRecordSize(1024, 4096), -10);
    EXPECT_EQ(EncodeNtfsRecordSize(4096, 4096), 1);
    EXPECT_EQ(EncodeNtfsRecordSize(8192, 512), 16);
    // 2048 clusters do not fit a signed byte, so the result stops at 127.
    EXPECT_EQ(EncodeNtfsRecordSize(1u << 20, 512), 127);
    EXPECT_EQ(EncodeNtfsRecordSize(0, 4096), 0);
}

TEST(RepairNtfsRebuild, ScanLimitStillFindsTheMirrorInTheMiddle) {
    const auto image = LoadVolume("ntfs_c4k");
    if (!image) VELMORA_SKIP_OR_FAIL("fixture repair/ntfs_c4k.img (repair_volumes.sh)");
    const NtfsLayout layout = LayoutOf(*image);
    Image damaged = *image;
    Zero(damaged, 0, 512);
    Zero(damaged, layout.Backup(), 512);
    auto device = MemoryDevice(damaged);
    // SearchMft is called directly, because the scan limit is one of its arguments. The Analyser
    // is therefore filled in by hand; it holds plain pointers to the device and the analysis, so
    // both must outlive it.
    RepairAnalysis analysis;
    Analyser analyser;
    analyser.device = device.get();
    analyser.sectorSize = 512;
    analyser.out = &analysis;
    analyser.state = std::make_shared<RepairState>();
    NtfsGuess guess;
    std::vector<std::uint64_t> sources;
    // Nothing of the MFT lies in the first 8 KiB: only the middle of the volume is left.
    ASSERT_TRUE(SearchMft(analyser, 8192, guess, sources));
    EXPECT_EQ(guess.clusterSize, layout.cluster);
    // The first record in MFTMirr is a copy of the MFT's own record, which tells where the MFT
    // lies. That is how its cluster can be known although the limited scan never reached it.
    EXPECT_EQ(guess.mftLcn, layout.mft);
    EXPECT_EQ(guess.mirrLcn, layout.mirror);
    EXPECT_TRUE(guess.consistent);
}

}  // namespace
}  // namespace velmora::engine::repair
