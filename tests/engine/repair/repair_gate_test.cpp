// Every kind of repair goes the whole road on an image file: Analyse, Prepare, the write gate's
// prepare, confirmation and commit; the volume then analyses sound and reads back file by file,
// and the gate's undo gives back the damaged image byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "engine/io/slice_device.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "support/fixtures.h"
#include "support/gate_support.h"
#include "support/repair_support.h"

namespace velmora::engine::repair {
namespace repair_gate_test {

using namespace test::repair;
using test::gate::GateEnvironment;
using test::gate::ReadFileBytes;
using test::gate::Sha256Hex;
using test::gate::WriteFileBytes;

// Damages a fixture volume, repairs it through the write gate and then takes the repair back, once
// per row of a table. Each row supplies the damage, the action that must be offered and the
// volume's place on the image. The image file on disk is the state all steps share: it is written
// damaged, changed by the commit, reopened for a second analysis and hashed after the undo. The
// order matters, since the plan rests on the analysis and the undo needs the backup path left by
// the commit. A separate test changes the file between analysis and Prepare and expects a refusal.
struct RoadCase {
    const char* name;
    const char* volume;
    std::uint8_t kind;        // the reader that reads the files back
    std::uint64_t partition;  // byte offset of the volume on the image; 0: the image is the volume
    // Counts only beside a partition offset other than 0; a length of 0 lets the volume run to the
    // end of the image.
    std::uint64_t length;
    std::function<void(Image&, std::uint64_t start)> damage;
    RepairAction action;
    bool setHiddenSectors;
};

const RoadCase kCases[] = {
    {"ntfs restore", "ntfs_c512", 1, 0, 0, [](Image& i, std::uint64_t) { Zero(i, 0, 512); },
     RepairAction::restore_from_backup, false},
    {"ntfs rebuild", "ntfs_c4k", 1, 0, 0,
     [](Image& i, std::uint64_t) {
         // Both boot sectors go, the one at the start and the backup in the last sector, so no
         // copy is left to restore from and only a rebuild remains.
         Zero(i, 0, 512);
         Zero(i, i.size() - 512, 512);
     },
     RepairAction::rebuild, false},
    {"ntfs mirror", "ntfs_c4k", 1, 0, 0,
     [](Image& i, std::uint64_t) { Zero(i, GetU64(i, 56) * 4096 + 1024, 1024); }, RepairAction::repair_mirror_from_mft,
     false},
    {"ntfs restore in a partition", "gpt_ntfs", 1, 1 << 20, 16 << 20,
     [](Image& i, std::uint64_t start) { Zero(i, start, 512); }, RepairAction::restore_from_backup, true},
    // The backup still tells the start the volume had before it was moved into the partition.
    {"ntfs restore in a partition, backup from before a move", "gpt_ntfs", 1, 1 << 20, 16 << 20,
     [](Image& i, std::uint64_t start) {
         Zero(i, start, 512);
         // The backup is the last sector of the 16 MiB partition, and its hidden-sector count sits
         // at byte 28: 1 MiB + 16 MiB - 512 + 28 = 17825308 on the image.
         PutU32(i, start + (16 << 20) - 512 + 28, 0);
     },
     RepairAction::restore_from_backup, true},
    {"fat32 copy to backup", "fat32", 4, 0, 0, [](Image& i, std::uint64_t) { Zero(i, 6 * 512, 512); },
     RepairAction::copy_primary_to_backup, false},
    {"fat32 restore in a partition", "gpt_fat32", 4, 1 << 20, 40 << 20,
     [](Image& i, std::uint64_t start) { Zero(i, start, 3 * 512); }, RepairAction::restore_from_backup, true},
    {"fat32 restore in a partition, backup from before a move", "gpt_fat32", 4, 1 << 20, 40 << 20,
     [](Image& i, std::uint64_t start) {
         // Three sectors are lost, but the backup set starting at sector 6 stays whole and can
         // serve as the source.
         Zero(i, start, 3 * 512);
         PutU32(i, start + 6 * 512 + 28, 0);
     },
     RepairAction::restore_from_backup, true},
    {"fat16 rebuild", "fat16_r224", 3, 0, 0, [](Image& i, std::uint64_t) { Zero(i, 0, 512); }, RepairAction::rebuild,
     false},
    {"exfat checksum", "exfat", 5, 0, 0,
     [](Image& i, std::uint64_t) {
         // Sector 11 holds the checksum of the main boot region and sector 23, which is 12 + 11,
         // that of the backup region. Spoiling both leaves no region with a valid checksum to
         // copy, so it has to be computed again.
         i[11 * 512 + 3] ^= 0x11;
         i[23 * 512 + 3] ^= 0x11;
     },
     RepairAction::recompute_checksum, false},
};

class RepairThroughTheGate : public ::testing::TestWithParam<RoadCase> {};

// gtest accepts only letters, digits and underscores here, so "ntfs restore" becomes
// "ntfs_restore". The cast keeps a negative char away from isalnum, where it would be undefined.
std::string CaseName(const ::testing::TestParamInfo<RoadCase>& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

TEST_P(RepairThroughTheGate, CommitThenUndo) {
    const RoadCase& c = GetParam();
    const auto original = LoadVolume(c.volume);
    if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + c.volume + ".img (repair_volumes.sh)");
    GateEnvironment env;
    Image damaged = *original;
    c.damage(damaged, c.partition);
    const std::string damagedDigest = Sha256Hex(damaged);
    const std::wstring path = env.Scratch().Wide(L"volume.img");
    WriteFileBytes(path, damaged);
    // Each call opens the file anew and cuts out the same slice, so the later analysis and the
    // undo address the volume exactly as the repair did.
    auto open = [&]() {
        std::shared_ptr<io::BlockDevice> device = test::gate::OpenImage(path);
        if (device && c.partition != 0) device = io::MakeSlice(device, c.partition, c.length, L"");
        return device;
    };

    auto device = open();
    ASSERT_TRUE(device);
    const std::uint32_t sectorSize = device->SectorSize();
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    // Other actions may be offered as well; the row asks only that its own is among them.
    ASSERT_NE(std::find(analysis.actions.begin(), analysis.actions.end(), c.action), analysis.actions.end())
        << ActionNames(analysis) << " / " << analysis.advice;
    std::string error;
    const std::optional<safety::WritePlan> plan = Prepare(*device, analysis, c.action, c.setHiddenSectors, error);
    ASSERT_TRUE(plan) << error;
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*device, *plan);
    ASSERT_EQ(done.prepare, Result::Ok());
    ASSERT_EQ(done.commit, Result::Ok());

    const Image repaired = ReadFileBytes(path);
    // The file is read whole and the volume cut out of it: for gpt_ntfs the bytes from 1 MiB up to
    // 17 MiB.
    const Image volume(repaired.begin() + static_cast<std::ptrdiff_t>(c.partition),
                       c.length == 0 ? repaired.end() : repaired.begin() + static_cast<std::ptrdiff_t>(c.partition + c.length));
    EXPECT_EQ(CheckKnownFiles(volume, sectorSize, c.kind, ReadSideFile(c.volume, "files")), "");
    const RepairAnalysis again = Analyse(*open(), 0, nullptr);
    EXPECT_TRUE(again.primaryOk);
    // 1 MiB / 512 = 2048. exFAT keeps no hidden-sector count at byte 28, so kind 5 is left out.
    if (c.setHiddenSectors && c.kind != 5) {
        EXPECT_EQ(GetU32(volume, 28), 2048u);
    }
    if (c.action == RepairAction::restore_from_backup && c.kind != 5) {
        // The restored primary and its backup agree: nothing is left for a second repair.
        EXPECT_EQ(again.advice, keys::kAdviceOk);
        ASSERT_GE(again.backupBytes.size(), sectorSize);
        // Together with the 2048 checked above, this shows for the moved volumes that the backup's
        // old count of 0 was updated too, not just the primary's.
        EXPECT_TRUE(std::equal(again.backupBytes.begin(), again.backupBytes.begin() + sectorSize,
                               again.primaryBytes.begin()));
    }

    const test::gate::Committed undone = test::gate::UndoBackup(*open(), done.write->backupPath);
    ASSERT_EQ(undone.prepare, Result::Ok());
    ASSERT_EQ(undone.commit, Result::Ok());
    // The digest covers the whole image file, so a stray byte outside the partition would show
    // here as well.
    EXPECT_EQ(Sha256Hex(ReadFileBytes(path)), damagedDigest);
}

INSTANTIATE_TEST_SUITE_P(Cases, RepairThroughTheGate, ::testing::ValuesIn(kCases), CaseName);

TEST(RepairThroughTheGateRefusal, AWriteBetweenAnalysisAndPrepareIsRefused) {
    const auto original = LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    GateEnvironment env;
    Image damaged = *original;
    Zero(damaged, 6 * 512, 512);
    const std::wstring path = env.Scratch().Wide(L"volume.img");
    WriteFileBytes(path, damaged);
    auto device = test::gate::OpenImage(path);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    ASSERT_EQ(ActionNames(analysis), "copy_primary_to_backup");
    // Another program changes the FSInfo sector (which the copy does not write) meanwhile.
    Image changed = damaged;
    // Byte 488 of FSInfo, the sector after the boot sector, is the free cluster count; the change
    // lands at byte 1000 of the image.
    PutU32(changed, 512 + 488, 4);
    WriteFileBytes(path, changed);
    std::string error;
    // The refusal shows that Prepare checks more than the sectors it is about to write: a change
    // elsewhere in what the analysis relied on is enough.
    EXPECT_FALSE(Prepare(*device, analysis, RepairAction::copy_primary_to_backup, false, error));
    EXPECT_EQ(error, keys::kErrChanged);
}

}  // namespace
}  // namespace velmora::engine::repair
