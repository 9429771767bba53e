// The frame of the repair engine: field rows, patch plans, the overlay device, trial mounts, the
// candidate list and the entry points' refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "core/cancel_token.h"
#include "core/checksums.h"
#include "engine/repair/analyser.h"
#include "engine/repair/field_table.h"
#include "engine/repair/overlay_device.h"
#include "engine/repair/patch_plan.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "engine/repair/trial_mount.h"
#include "support/exfat_test_volume.h"
#include "support/fault_device.h"
#include "support/repair_support.h"

namespace velmora::engine::repair {
namespace repair_frame_test {

using test::FaultDevice;
using test::repair::Image;

// Makes a device without an image behind it: reads return the test pattern, so any byte a plan or
// overlay takes from the device can be predicted from its offset.
std::shared_ptr<FaultDevice> PatternDevice(std::uint64_t size, std::uint32_t sectorSize = 512,
                                           io::SourceInfo info = {}) {
    test::FaultDeviceGeometry geometry;
    geometry.size = size;
    geometry.sectorSize = sectorSize;
    geometry.physicalSectorSize = sectorSize;
    return std::make_shared<FaultDevice>(geometry, std::move(info));
}

// Sets up by hand the few members of an Analyser that the plan and candidate functions use, so
// they can be called without a full analysis. It holds only a pointer to the device, which must
// outlive it.
struct AnalyserHarness {
    explicit AnalyserHarness(io::BlockDevice& device, std::uint32_t sectorSize = 512) {
        analyser.device = &device;
        analyser.sectorSize = sectorSize;
        analyser.state = std::make_shared<RepairState>();
        // Points into this same object, so a copied or moved harness would still write into the
        // analysis of the old one.
        analyser.out = &analysis;
    }
    RepairAnalysis analysis;
    Analyser analyser;
};

// Reads the same fields from two sectors and checks the text, the value and the difference flag of
// each row.
TEST(RepairFieldTable, RowsCompareAndShowBothCopies) {
    Image primary(512, 0);
    Image backup(512, 0);
    primary[510] = backup[510] = 0x55;
    primary[511] = backup[511] = 0xAA;
    // Bytes 00 08 00 00 from byte 28 are 0x0800 = 2048 in little-endian order, in both copies.
    primary[28] = 0x00;
    primary[29] = 0x08;
    backup[29] = 0x08;
    std::memcpy(primary.data() + 3, "NTFS    ", 8);
    // A control byte in the middle of the name gives a field that differs and also cannot be shown
    // as it is.
    std::memcpy(backup.data() + 3, "NTFS\x01   ", 8);
    std::vector<FieldRow> rows;
    FieldTable table(primary, backup, rows);

    const FieldRow signature = table.AddBytesRow("engine.repair.field.signature", 510, 2);
    EXPECT_EQ(signature.primary, L"55 AA");
    EXPECT_EQ(signature.backup, L"55 AA");
    EXPECT_FALSE(signature.differs);

    const FieldRow count = table.AddNumberRow("engine.repair.field.hidden_sectors", 28, 4, false);
    EXPECT_EQ(count.primary, L"2048");
    // A decimal row is marked as a count and carries its number beside the text; the hexadecimal
    // row of the same field below is plain text.
    EXPECT_EQ(count.valueKind, kValueCount);
    EXPECT_EQ(count.primaryValue, 2048u);
    const FieldRow hex = table.AddNumberRow("engine.repair.field.hidden_sectors", 28, 4, true);
    // Padded to the width of the field: 4 bytes give 8 digits.
    EXPECT_EQ(hex.primary, L"0x00000800");
    EXPECT_EQ(hex.valueKind, kValueText);

    const FieldRow oem = table.AddTextRow("engine.repair.field.oem", 3, 8);
    EXPECT_EQ(oem.primary, L"\"NTFS    \"");
    // The byte 01 is shown as a dot, while the comparison still works on the real bytes.
    EXPECT_EQ(oem.backup, L"\"NTFS.   \"");
    EXPECT_TRUE(oem.differs);

    // A field past both copies is covered by neither.
    const FieldRow outside = table.AddNumberRow("engine.repair.field.serial", 600, 16, false);
    EXPECT_TRUE(outside.primary.empty());
    EXPECT_EQ(outside.primaryValue, 0u);
    EXPECT_FALSE(outside.differs);
}

// Separates two cases: a backup that exists but ends before the field counts as different, while
// an empty backup means there is nothing to compare with.
TEST(RepairFieldTable, ShortOrMissingBackup) {
    Image primary(512, 0);
    primary[510] = 0x55;
    primary[511] = 0xAA;
    Image shortCopy(256, 0);
    Image none;
    std::vector<FieldRow> rows;
    FieldTable shortTable(primary, shortCopy, rows);
    // The copy has 256 bytes and the signature lies at 510, so its text stays empty.
    const FieldRow shortRow = shortTable.AddBytesRow("engine.repair.field.signature", 510, 2);
    EXPECT_TRUE(shortRow.backup.empty());
    EXPECT_TRUE(shortRow.differs);
    FieldTable noneTable(primary, none, rows);
    EXPECT_FALSE(noneTable.AddBytesRow("engine.repair.field.signature", 510, 2).differs);
}

// Covers the text helpers at their edges: no bytes at all, unprintable bytes, and a number wider
// than 64 bits.
TEST(RepairFieldTable, Texts) {
    const std::uint8_t jump[] = {0xEB, 0x52, 0x90};
    EXPECT_EQ(HexBytesText(jump, 3), L"EB 52 90");
    EXPECT_EQ(HexBytesText(jump, 0), L"");
    const std::uint8_t text[] = {'A', 0x00, 0x7F, ' '};
    // 00 and 7F both turn into dots; the blank is printable and stays.
    EXPECT_EQ(QuotedText(text, 4), L"\"A.. \"");
    // A ten-byte number takes its value from the first eight bytes and shows twenty digits.
    Image ten(16, 0xFF);
    std::vector<FieldRow> rows;
    Image none;
    FieldTable table(ten, none, rows);
    const FieldRow row = table.AddNumberRow("engine.repair.field.serial", 0, 10, true);
    EXPECT_EQ(row.primaryValue, ~std::uint64_t{0});
    // Two characters for "0x" and two digits for each of the ten bytes make 22.
    EXPECT_EQ(row.primary.size(), 22u);
}

// Plans are made of whole device sectors. Pieces that cover a sector fully are taken as they are,
// others are merged with what the device holds, and neighbouring sectors are joined into one item.
TEST(RepairPatchPlan, WholeAndPartialSectors) {
    auto device = PatternDevice(64 * 512);
    AnalyserHarness h(*device);
    const std::vector<std::uint8_t> sector(512, 0xAB);
    const std::vector<std::uint8_t> four = {1, 2, 3, 4};

    // Forgets earlier reads so that the check of the call list below speaks of this plan only.
    device->ClearCalls();
    safety::WritePlan whole = MakeWritePlan(h.analyser, "p", {{0, &sector}});
    ASSERT_EQ(whole.items.size(), 1u);
    EXPECT_EQ(whole.items[0].offset, 0u);
    EXPECT_EQ(whole.items[0].bytes, sector);
    EXPECT_TRUE(device->Calls().empty()) << "a sector covered whole is not read";

    // Four bytes at offset 28 still give an item of 512 bytes: the sector is read, bytes 28 to 31
    // are replaced and the rest is kept.
    safety::WritePlan partial = MakeWritePlan(h.analyser, "p", {{28, &four}});
    ASSERT_EQ(partial.items.size(), 1u);
    std::vector<std::uint8_t> expected = test::PatternBytes(0, 512);
    std::memcpy(expected.data() + 28, four.data(), 4);
    EXPECT_EQ(partial.items[0].bytes, expected);
    // The device bytes merged into the write become a snapshot, so that Prepare sees a change.
    ASSERT_EQ(h.analyser.state->snapshots.size(), 1u);
    EXPECT_EQ(h.analyser.state->snapshots[0].bytes, test::PatternBytes(0, 512));

    // Sectors 6 and 7 touch and become one item of 1024 bytes; sector 8 is missing, so sector 9
    // starts a second item.
    safety::WritePlan runs = MakeWritePlan(h.analyser, "p", {{6 * 512, &sector}, {7 * 512, &sector}, {9 * 512, &sector}});
    ASSERT_EQ(runs.items.size(), 2u);
    EXPECT_EQ(runs.items[0].offset, 6u * 512);
    EXPECT_EQ(runs.items[0].bytes.size(), 1024u);
    EXPECT_EQ(runs.items[1].offset, 9u * 512);

    // 63 * 512 + 513 = 32769, one byte beyond the 32768 of the device. The result is an empty plan
    // without a purpose, not a shortened one.
    const std::vector<std::uint8_t> pastEnd(513, 1);
    const safety::WritePlan outside = MakeWritePlan(h.analyser, "p", {{63 * 512, &pastEnd}});
    EXPECT_TRUE(outside.purpose.empty());
    EXPECT_TRUE(outside.items.empty());
}

// On a disk with 4096-byte sectors a 512-byte boot sector is a partial write, so it takes the
// merging path.
TEST(RepairPatchPlan, FourKSectorsAndUnreadableSectors) {
    auto device = PatternDevice(64 * 4096, 4096);
    AnalyserHarness h(*device, 4096);
    const std::vector<std::uint8_t> sector(512, 0xAB);
    const safety::WritePlan plan = MakeWritePlan(h.analyser, "p", {{0, &sector}});
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].bytes.size(), 4096u);
    // Byte 600 lies behind the patched 512 bytes but in the same sector, so it must keep the
    // device's value.
    EXPECT_EQ(plan.items[0].bytes[600], test::PatternByte(600));

    // Sector numbers follow the device's own size: sector 1 begins at byte 4096, where the next
    // patch goes.
    device->FailSector(1, 23);
    EXPECT_TRUE(MakeWritePlan(h.analyser, "p", {{4096, &sector}}).items.empty())
        << "a partly patched sector that cannot be read fails the whole plan";
}

// The hint is written only when it is known and fits the 32-bit field; otherwise the sector comes
// back unchanged. The stub is checked byte by byte against a filled buffer.
TEST(RepairPatchPlan, HiddenSectorsHintAndBootStub) {
    auto device = PatternDevice(64 * 512);
    AnalyserHarness h(*device);
    const std::vector<std::uint8_t> sector(512, 0);
    EXPECT_EQ(ApplyHiddenSectorsHint(sector, h.analyser), sector);
    h.analyser.hintKnown = true;
    // One more than the largest 32-bit value; cut to the field it would be stored as 0.
    h.analyser.hiddenSectorsHint = 0x100000000ull;
    EXPECT_EQ(ApplyHiddenSectorsHint(sector, h.analyser), sector);
    h.analyser.hiddenSectorsHint = 2048;
    const std::vector<std::uint8_t> hinted = ApplyHiddenSectorsHint(sector, h.analyser);
    EXPECT_EQ((std::vector<std::uint8_t>(hinted.begin() + 28, hinted.begin() + 32)),
              (std::vector<std::uint8_t>{0x00, 0x08, 0x00, 0x00}));

    // The filler shows which bytes the stub writes and which it leaves alone.
    std::vector<std::uint8_t> boot(512, 0xCC);
    WriteBootStub(boot.data(), 0x54);
    EXPECT_EQ(boot[0], 0xEB);
    // A short jump counts from the byte after its two-byte instruction, so 2 + 0x52 = 0x54, the
    // offset given to WriteBootStub.
    EXPECT_EQ(boot[1], 0x52);
    EXPECT_EQ(boot[2], 0x90);
    EXPECT_EQ(boot[3], 0xCC) << "fields stay for the caller";
    EXPECT_EQ(boot[0x54], 0xFA);
    // Together with the next byte this is the address 0x7C73 of the message: the load address
    // 0x7C00 plus the stub at 0x54 plus 31 bytes of code. It must move with the stub's offset.
    EXPECT_EQ(boot[0x54 + 12], 0x73);
    EXPECT_EQ(boot[0x54 + 13], 0x7C);
    // Reading the text as a C string also proves that a zero byte ends it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data() + 0x54 + 31)),
              "This volume is not bootable. Remove it and restart.\r\n");
    // The rest of the code area is cleared up to the signature, so no old boot code remains behind
    // the message.
    EXPECT_EQ(boot[509], 0);
    EXPECT_EQ(boot[510], 0xCC) << "the end signature is the caller's";
}

TEST(RepairOverlay, PlanAndZeroedRanges) {
    auto device = PatternDevice(16 * 512);
    safety::WritePlan plan;
    plan.items.push_back({512, std::vector<std::uint8_t>(512, 0xAB)});
    // The range is an offset and a length, so it blanks bytes 256 to 1279, and the plan covers 512
    // to 1023 within it. That gives the four cases below: byte 300 zero, 600 from the plan, 1100
    // zero again, 1500 from the device.
    OverlayDevice overlay(device.get(), &plan, {{256, 1024}});
    std::vector<std::uint8_t> bytes(2048);
    const io::ReadResult read = overlay.Read(0, bytes.data(), bytes.size());
    EXPECT_EQ(read, io::ReadResult{});
    EXPECT_EQ(bytes[0], test::PatternByte(0));
    EXPECT_EQ(bytes[300], 0);
    EXPECT_EQ(bytes[600], 0xAB) << "plan bytes win over zeroed ranges";
    EXPECT_EQ(bytes[1100], 0);
    EXPECT_EQ(bytes[1500], test::PatternByte(1500));
    EXPECT_EQ(overlay.Size(), device->Size());
}

// A trial must not be blamed for a bad sector that the repair is about to overwrite, but a bad
// sector elsewhere has to stay visible to the caller.
TEST(RepairOverlay, FailuresCountedOutsideThePlanOnly) {
    auto device = PatternDevice(16 * 512);
    device->FailSector(0, 23);
    device->FailSector(3, 23);
    safety::WritePlan plan;
    plan.items.push_back({0, std::vector<std::uint8_t>(512, 0xAB)});
    OverlayDevice overlay(device.get(), &plan, {});
    std::vector<std::uint8_t> bytes(1024);
    EXPECT_EQ(overlay.Read(0, bytes.data(), 1024), io::ReadResult{}) << "sector 0 comes wholly from the plan";
    EXPECT_EQ(bytes[0], 0xAB);
    std::vector<std::uint8_t> more(4 * 512);
    const io::ReadResult read = overlay.Read(0, more.data(), more.size());
    // Four sectors are read and two of them fail on the device; sector 0 is hidden by the plan, so
    // only sector 3 counts.
    EXPECT_EQ(read.zeroFilledSectors, 1u);
    EXPECT_EQ(read.status, 23u);
}

// Builds an exFAT volume with one folder of that many files. Each file takes three 32-byte
// directory entries, 96 bytes, as long as its name fits one name entry of 15 characters.
std::vector<std::uint8_t> ManyEntryVolume(std::uint32_t files) {
    test::ExfatTestVolumeOptions options;
    options.clusterCount = 1024;
    test::ExfatTestVolume volume(options);
    // The division rounds down, so one more cluster makes room for the remainder.
    test::ExfatTestDirectory folder = volume.AddDirectory(volume.Root(), L"many", (files * 96) / volume.ClusterBytes() + 1);
    for (std::uint32_t i = 0; i < files; ++i) {
        test::ExfatTestFile file;
        file.name = L"f" + std::to_wstring(i);
        volume.AddEntry(folder, file);
    }
    return volume.Build();
}

// Reaching the entry limit ends the listing early and still counts as a pass; a cancelled listing
// does not, although the volume was opened.
TEST(RepairTrialMount, StopsAtTheEntryLimitAndHonoursCancel) {
    const Image image = ManyEntryVolume(5000);
    auto device = test::repair::MemoryDevice(image);
    const safety::WritePlan none;
    const TrialResult trial = TrialMount(*device, kTrialExfat, none, {}, nullptr);
    EXPECT_TRUE(trial.Passed());
    EXPECT_GE(trial.entries, kTrialEntryLimit);
    // Shows that the listing really stopped before the 5000 files were through.
    EXPECT_LT(trial.entries, 5000u);

    core::CancelToken cancelled;
    cancelled.Cancel();
    const TrialResult stopped = TrialMount(*device, kTrialExfat, none, {}, &cancelled);
    EXPECT_TRUE(stopped.opened);
    EXPECT_FALSE(stopped.enumerated);

    EXPECT_FALSE(TrialMount(*device, kTrialNtfs, none, {}, nullptr).opened) << "another file system";
    EXPECT_FALSE(TrialMount(*device, 9, none, {}, nullptr).opened);
    // Blanking the main boot region leaves the reader its backup: still exFAT.
    EXPECT_TRUE(TrialMount(*device, kTrialExfat, none, {{0, 512}}, nullptr).Passed());
    // Byte 12 * 512 = 6144 is the backup boot sector. With both blanked nothing identifies the
    // volume, which also proves that the zeroed ranges reach the reader.
    EXPECT_FALSE(TrialMount(*device, kTrialExfat, none, {{0, 512}, {12 * 512, 512}}, nullptr).opened);
}

// The list keeps one candidate per action, so the order in which an analyser offers its sources
// decides which of them is used.
TEST(RepairCandidates, FirstOfAnActionWinsAndEmptyPlansAreDropped) {
    auto device = PatternDevice(64 * 512);
    AnalyserHarness h(*device);
    safety::WritePlan plan;
    plan.purpose = "p";
    plan.items.push_back({0, std::vector<std::uint8_t>(512, 1)});
    // A plan without items is dropped and does not take the place of the action, which the next
    // call can still fill.
    h.analyser.AddCandidate(RepairAction::rebuild, safety::WritePlan{"p", {}}, {}, 1);
    EXPECT_TRUE(h.analysis.actions.empty());
    h.analyser.AddCandidate(RepairAction::rebuild, plan, {}, 7);
    safety::WritePlan other = plan;
    other.items[0].bytes[0] = 2;
    h.analyser.AddCandidate(RepairAction::rebuild, other, {}, 8);
    ASSERT_EQ(h.analysis.actions.size(), 1u);
    ASSERT_EQ(h.analyser.state->candidates.size(), 1u);
    // The count 7 came with the first plan and 8 with the second, so the first one was kept.
    EXPECT_EQ(h.analyser.state->candidates[0].entries, 7u);
    EXPECT_EQ(h.analyser.state->candidates[0].planAsIs.items, plan.items) << "no separate plan: the same twice";

    h.analyser.AddNote(keys::kNoteNewSerial);
    // The same note twice must appear once.
    h.analyser.AddNote(keys::kNoteNewSerial);
    EXPECT_EQ(h.analysis.notes.size(), 1u);
}

// The page may write either variant of a candidate: both must mount, or neither is offered.
TEST(RepairCandidates, BothVariantsOfACandidateMustMount) {
    const Image image = ManyEntryVolume(20);
    auto device = test::repair::MemoryDevice(image);
    // Both boot regions of 12 sectors each, 12288 bytes. A plan that blanks them leaves no backup
    // for the reader to fall back on.
    const std::uint64_t regions = 24 * 512;
    safety::WritePlan sound{"p", {{0, Image(image.begin(), image.begin() + regions)}}};
    safety::WritePlan blank{"p", {{0, Image(regions, 0)}}};

    AnalyserHarness refused(*device);
    EXPECT_FALSE(OfferIfMounts(refused.analyser, RepairAction::restore_from_backup, kTrialExfat, sound, blank, {}));
    EXPECT_TRUE(refused.analysis.actions.empty());
    EXPECT_TRUE(refused.analyser.state->candidates.empty());
    // The same pair in the other order, so that checking just one of the two variants cannot pass.
    AnalyserHarness blankFirst(*device);
    EXPECT_FALSE(OfferIfMounts(blankFirst.analyser, RepairAction::restore_from_backup, kTrialExfat, blank, sound, {}));

    AnalyserHarness offered(*device);
    safety::WritePlan alsoSound = sound;
    // exFAT leaves this byte out of its boot checksum, so it can change without a new sum.
    alsoSound.items[0].bytes[112] = 7;  // percent in use: still mounts
    EXPECT_TRUE(OfferIfMounts(offered.analyser, RepairAction::restore_from_backup, kTrialExfat, sound, alsoSound, {}));
    ASSERT_EQ(offered.analyser.state->candidates.size(), 1u);
    EXPECT_EQ(offered.analyser.state->candidates[0].planAsIs.items, alsoSound.items);
}

// Three ways to end without an offer: a kind outside the engine's range, a device without any
// known file system, and a device too small for the named kind.
TEST(RepairAnalyse, KindsTheEngineDoesNotHandle) {
    auto device = PatternDevice(64 * 512);
    const RepairAnalysis other = Analyse(*device, 9, nullptr);
    EXPECT_EQ(other.kind, 9);
    EXPECT_EQ(other.advice, keys::kAdviceUnsupportedFs);
    EXPECT_TRUE(other.rows.empty());
    EXPECT_TRUE(other.actions.empty());

    const Image zeros(4 << 20, 0);
    auto blank = test::repair::MemoryDevice(zeros);
    const RepairAnalysis unknown = Analyse(*blank, 0, nullptr);
    EXPECT_EQ(unknown.kind, 0);
    EXPECT_EQ(unknown.advice, keys::kAdviceUnknownFs);
    // The first sector is handed over for display even if nothing was recognised.
    EXPECT_EQ(unknown.primaryBytes, std::vector<std::uint8_t>(512, 0));
    EXPECT_TRUE(unknown.actions.empty());
    ASSERT_TRUE(unknown.state);

    // Too small for NTFS even when forced: nothing is filled.
    auto tiny = PatternDevice(512);
    const RepairAnalysis small = Analyse(*tiny, 1, nullptr);
    EXPECT_EQ(small.kind, 0);
    // Empty advice separates this case from the unknown file system above, which has its own key.
    EXPECT_TRUE(small.advice.empty());
}

// The engine never counts in less than 512 bytes, the smallest boot sector it handles.
TEST(RepairAnalyse, SmallSectorSizesCountAs512) {
    test::FaultDeviceGeometry geometry;
    geometry.size = 64 * 512;
    geometry.sectorSize = 256;
    geometry.physicalSectorSize = 256;
    FaultDevice device(geometry);
    EXPECT_EQ(Analyse(device, 0, nullptr).sectorSize, 512u);
}

// The partition start is only meaningful if the slice was cut straight from a disk or an image,
// begins after byte 0 and lies on a sector boundary. 1 << 20 is sector 2048, while 1000 is no
// multiple of 512.
TEST(RepairAnalyse, HiddenSectorsHintOnlyForPartitionsOfDisksAndImages) {
    struct Case {
        io::SourceKind parent;
        std::uint64_t offset;
        bool hint;
    };
    const Case cases[] = {
        {io::SourceKind::Disk, 1 << 20, true},
        {io::SourceKind::RawImage, 1 << 20, true},
        {io::SourceKind::Volume, 1 << 20, false},
        {io::SourceKind::Disk, 0, false},
        {io::SourceKind::Disk, 1000, false},
        {io::SourceKind::Slice, 1 << 20, false},
    };
    for (const Case& c : cases) {
        io::SourceInfo info;
        info.kind = io::SourceKind::Slice;
        info.parentKind = static_cast<std::uint32_t>(c.parent);
        info.absoluteOffset = c.offset;
        // An exFAT restore records the partition start in the region; the analysis shows the
        // hint through the note about a moved partition.
        test::ExfatTestVolume volume;
        Image image = volume.Build();
        for (const std::uint64_t region : {0u, 12u * 512}) {  // a stored partition offset that differs
            // Byte 64 holds the partition offset of an exFAT boot sector. The 77 stored here
            // disagrees with 2048, so the note appears whenever the hint is in use.
            test::repair::PutU64(image, region + 64, 77);
            // The changed field is part of the boot checksum. Without a new sum both regions would
            // be invalid, and the test would show damage instead of a moved partition.
            const std::uint32_t sum = core::ExfatBootChecksum(image.data() + region, 512);
            // The twelfth sector of a region repeats the 32-bit sum, here 512 / 4 = 128 times.
            for (std::uint64_t at = 0; at < 512; at += 4) test::repair::PutU32(image, region + 11 * 512 + at, sum);
        }
        auto device = std::make_shared<FaultDevice>(std::make_shared<const Image>(image), 512, info);
        const RepairAnalysis analysis = Analyse(*device, 5, nullptr);
        const bool noted = std::find(analysis.notes.begin(), analysis.notes.end(),
                                     keys::kNoteExfatPartitionOffset) != analysis.notes.end();
        EXPECT_EQ(noted, c.hint) << static_cast<int>(c.parent) << " at " << c.offset;
    }
}

// Prepare accepts an analysis only together with the device it was made on. The device is
// recognised by its id and its size, and the requested action must be among those offered.
TEST(RepairPrepare, RefusesWithoutStateOrForAnotherDevice) {
    test::ExfatTestVolume volume;
    Image image = volume.Build();
    test::repair::Zero(image, 12 * 512, 512);  // the backup region's boot sector
    auto device = test::repair::MemoryDevice(image, 512, "memory:a");
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    ASSERT_EQ(test::repair::ActionNames(analysis), "copy_primary_to_backup");

    std::string error;
    EXPECT_TRUE(Prepare(*device, analysis, RepairAction::copy_primary_to_backup, false, error).has_value()) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(Prepare(*device, analysis, RepairAction::rebuild, false, error));
    EXPECT_EQ(error, keys::kErrNotAvailable);

    RepairAnalysis stateless = analysis;
    stateless.state.reset();
    EXPECT_FALSE(Prepare(*device, stateless, RepairAction::copy_primary_to_backup, false, error));
    EXPECT_EQ(error, keys::kErrChanged);

    // The bytes are identical and only the id differs, so the refusal cannot come from comparing
    // contents.
    auto other = test::repair::MemoryDevice(image, 512, "memory:b");
    EXPECT_FALSE(Prepare(*other, analysis, RepairAction::copy_primary_to_backup, false, error));
    EXPECT_EQ(error, keys::kErrChanged) << "another device is never analysed behind the user's back";

    // Now the id matches and the device is one sector longer.
    Image grown = image;
    grown.resize(grown.size() + 512, 0);
    auto larger = test::repair::MemoryDevice(grown, 512, "memory:a");
    EXPECT_FALSE(Prepare(*larger, analysis, RepairAction::copy_primary_to_backup, false, error));
    EXPECT_EQ(error, keys::kErrChanged);
}

// Whatever the analysis read is compared again before a write, including places the plan does not
// touch, because the decision rested on them.
TEST(RepairPrepare, RefusesWhenAnythingReadChangedOrCannotBeRead) {
    test::ExfatTestVolume volume;
    Image image = volume.Build();
    test::repair::Zero(image, 12 * 512, 512);
    auto device = test::repair::MemoryDevice(image, 512, "memory:a");
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    ASSERT_FALSE(analysis.actions.empty());

    // A byte of the main region, which the copy to the backup does not write, changes.
    Image changed = image;
    // Byte 100 belongs to the main boot sector, the source of the copy; the plan itself writes to
    // the backup region.
    changed[100] ^= 1;
    auto after = test::repair::MemoryDevice(changed, 512, "memory:a");
    std::string error;
    EXPECT_FALSE(Prepare(*after, analysis, RepairAction::copy_primary_to_backup, false, error));
    EXPECT_EQ(error, keys::kErrChanged);

    // Same bytes and same id as the analysed device, so the failing sector is the only difference.
    auto failing = std::make_shared<FaultDevice>(std::make_shared<const Image>(image), 512,
                                                 [] { io::SourceInfo info; info.kind = io::SourceKind::RawImage; info.id = "memory:a"; return info; }());
    // Sector 3 lies in the main boot region of 12 sectors. A failed read gets its own error key,
    // apart from the one for changed contents.
    failing->FailSector(3, 23);
    EXPECT_FALSE(Prepare(*failing, analysis, RepairAction::copy_primary_to_backup, false, error));
    EXPECT_EQ(error, keys::kErrRead);
}

// Uses the same damage that offers a copy to the backup in the tests above, so the empty action
// list is due to the cancel alone.
TEST(RepairAnalyse, CancelledAnalysisOffersNothing) {
    test::ExfatTestVolume volume;
    Image image = volume.Build();
    test::repair::Zero(image, 12 * 512, 512);
    auto device = test::repair::MemoryDevice(image);
    core::CancelToken cancel;
    // Set before the analysis starts; the rows are still filled from the boot sectors, but no
    // candidate gets through.
    cancel.Cancel();
    const RepairAnalysis analysis = Analyse(*device, 0, &cancel);
    EXPECT_TRUE(analysis.cancelled);
    EXPECT_TRUE(analysis.actions.empty());
    EXPECT_FALSE(analysis.rows.empty()) << "what was read is still shown";
    std::string error;
    // A cancelled analysis cannot be used for a write later: the action was not offered, and
    // Prepare refuses it for that reason.
    EXPECT_FALSE(Prepare(*device, analysis, RepairAction::copy_primary_to_backup, false, error));
    EXPECT_EQ(error, keys::kErrNotAvailable);
}

}  // namespace
}  // namespace velmora::engine::repair
