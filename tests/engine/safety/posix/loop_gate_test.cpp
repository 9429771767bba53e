// The write gate on real block devices: loop devices as disks (512 and 4,096-byte sectors),
// their partitions as volumes, mounted file systems, read-only devices, devices that change
// under a prepared plan, another disk at the node of one read, writes that fail for want of
// space, and where the backups folder lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/path.h"
#include "engine/io/disk/volume_location.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "support/fault_device.h"
#include "support/gate_support.h"
#include "support/posix_loop.h"

namespace velmora::engine::safety {
namespace loop_gate_test {

using test::gate::GateEnvironment;
using test::gate::ReadFileBytes;
using test::gate::Sha256Hex;
using test::gate::WriteFileBytes;
using test::RunCapturing;
using test::RunQuietly;
using test::loop::Loop;
using test::loop::Mount;

std::vector<std::uint8_t> Fill(std::size_t length, std::uint8_t value) { return std::vector<std::uint8_t>(length, value); }

// sgdisk's verdict on a disk: clean when it found no problems.
bool SgdiskClean(const std::string& device) {
    std::string out;
    return RunCapturing({"sgdisk", "-v", device}, out) && out.find("No problems found") != std::string::npos;
}

struct GptCase {
    const wchar_t* a;
    const wchar_t* b;
    test::Argv options;
    std::uint32_t sector;
};

TEST(GateOnLoop, UndoIsExactOnWholeDisksOf512And4096ByteSectors) {
    if (!test::FixtureExists(L"gate/done")) VELMORA_SKIP_OR_FAIL("fixtures gate/ missing (gate_tables.sh)");
    const GptCase cases[] = {
        {L"gpt_a.img", L"gpt_b.img", {}, 512},
        {L"gpt_a_4k.img", L"gpt_b_4k.img", {"--sector-size", "4096"}, 4096},
    };
    for (const GptCase& c : cases) {
        SCOPED_TRACE(c.sector);
        if (!test::FixtureExists(std::wstring(L"gate/") + c.a)) VELMORA_SKIP_OR_FAIL("fixture gate/gpt_a_4k.img missing");
        GateEnvironment env;
        const std::vector<std::uint8_t> a = test::ReadFixture(std::wstring(L"gate/") + c.a);
        const std::vector<std::uint8_t> b = test::ReadFixture(std::wstring(L"gate/") + c.b);
        const std::wstring image = env.Scratch().Wide(L"disk.img");
        WriteFileBytes(image, a);
        const Loop loop(platform::WideToUtf8(image), c.options);
        if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
        auto disk = test::loop::OpenLoopDisk(loop);
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->SectorSize(), c.sector);

        const WritePlan plan = test::gate::DiffPlan(a, b, c.sector, "engine.part.write.gpt");
        const test::gate::Committed forward = test::gate::PrepareConfirmCommit(*disk, plan);
        ASSERT_EQ(forward.prepare, Result::Ok());
        ASSERT_EQ(forward.commit, Result::Ok());
        EXPECT_EQ(Sha256Hex(ReadFileBytes(image)), test::gate::SavedDigest(c.b));
        EXPECT_TRUE(SgdiskClean(loop.device()));

        const test::gate::Committed undo = test::gate::UndoBackup(*test::loop::OpenLoopDisk(loop), forward.write->backupPath);
        ASSERT_EQ(undo.prepare, Result::Ok());
        ASSERT_EQ(undo.commit, Result::Ok());
        EXPECT_EQ(Sha256Hex(ReadFileBytes(image)), test::gate::SavedDigest(c.a));

        const test::gate::Committed redo = test::gate::UndoBackup(*test::loop::OpenLoopDisk(loop), undo.write->backupPath);
        ASSERT_EQ(redo.commit, Result::Ok());
        EXPECT_EQ(Sha256Hex(ReadFileBytes(image)), test::gate::SavedDigest(c.b));
        EXPECT_TRUE(SgdiskClean(loop.device()));
    }
}

// A loop disk with two partitions (1 MiB + 6 MiB each), attached with partition scanning.
class PartitionedLoop : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = platform::WideToUtf8(env_.Scratch().Wide(L"disk.img"));
        ASSERT_TRUE(test::loop::MakePartitionedImage(image_, 16, {{2048, 12288}, {16384, 12288}}));
        loop_ = std::make_unique<Loop>(image_, test::Argv{"-P"});
        if (loop_->device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
        ASSERT_TRUE(loop_->WaitForPartition(1) && loop_->WaitForPartition(2)) << "no partition nodes";
        disk_ = test::loop::OpenLoopDisk(*loop_);
        ASSERT_NE(disk_, nullptr);
        before_ = ReadFileBytes(platform::Utf8ToWide(image_));
    }

    [[nodiscard]] std::vector<std::uint8_t> Image() const { return ReadFileBytes(platform::Utf8ToWide(image_)); }
    [[nodiscard]] WritePlan InFirstPartition(std::uint8_t value = 0x5A) const {
        return WritePlan{"engine.repair.purpose.fat_rebuild",
                         {WriteItem{(2048 + 8) * 512ull, Fill(1024, value)}, WriteItem{(2048 + 64) * 512ull, Fill(512, value)}}};
    }

    GateEnvironment env_;
    std::string image_;
    std::unique_ptr<Loop> loop_;
    std::shared_ptr<io::BlockDevice> disk_;
    std::vector<std::uint8_t> before_;
};

TEST_F(PartitionedLoop, AWriteInsideAPartitionLocksThatVolumeAlone) {
    const WritePlan plan = InFirstPartition();
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*disk_, plan);
    ASSERT_EQ(done.prepare, Result::Ok());
    EXPECT_EQ(done.write->volumes, std::vector<std::wstring>{platform::Utf8ToWide(loop_->Partition(1))});
    EXPECT_FALSE(done.write->systemDisk);
    ASSERT_EQ(done.commit, Result::Ok());
    EXPECT_EQ(Image(), test::gate::Applied(before_, plan));
}

TEST_F(PartitionedLoop, APartitionOfTheLoopDiskUndoesExactly) {
    // The partition as its own source: a slice of the disk at 1 MiB.
    auto partition = io::MakeSlice(disk_, 2048 * 512, 12288 * 512, L"");
    const WritePlan plan{"engine.repair.purpose.fat_rebuild", {WriteItem{0, Fill(512, 0xEB)}, WriteItem{4096, Fill(2048, 0x11)}}};
    const test::gate::Committed forward = test::gate::PrepareConfirmCommit(*partition, plan);
    ASSERT_EQ(forward.commit, Result::Ok());
    EXPECT_EQ(Image(), test::gate::Applied(before_, plan, 2048 * 512));
    auto again = io::MakeSlice(test::loop::OpenLoopDisk(*loop_), 2048 * 512, 12288 * 512, L"");
    const test::gate::Committed undo = test::gate::UndoBackup(*again, forward.write->backupPath);
    ASSERT_EQ(undo.commit, Result::Ok());
    EXPECT_EQ(Image(), before_);
    // The backup of a partition is not the whole disk's.
    Result refused;
    EXPECT_FALSE(WriteGate::PrepareUndo(*test::loop::OpenLoopDisk(*loop_), undo.write->backupPath, refused));
    EXPECT_EQ(refused, (Result{ErrorCode::unsupported, 0}));
}

// A table write locks every partition of the disk; the kernel rereads the table only once no
// partition is held open any more.
TEST_F(PartitionedLoop, ANewTableReachesTheKernelAfterTheWrite) {
    std::vector<std::uint8_t> table(before_.begin(), before_.begin() + 512);
    const std::uint32_t shrunk = 8192;  // partition 2: 12,288 sectors before
    for (int i = 0; i < 4; ++i) table[446 + 16 + 12 + i] = static_cast<std::uint8_t>(shrunk >> (8 * i));
    const WritePlan plan{"engine.part.write.mbr", {WriteItem{0, table}}};
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*disk_, plan);
    ASSERT_EQ(done.prepare, Result::Ok());
    EXPECT_EQ(done.write->volumes.size(), 2u) << "a write outside every volume locks them all";
    ASSERT_EQ(done.commit, Result::Ok());
    const std::vector<std::wstring> lines = env_.AuditLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().find(L"refresh-error"), std::wstring::npos) << platform::WideToUtf8(lines.back());
    // The kernel dropped the nodes of the old table: partition 2 now has its new size, or no node
    // at all where the kernel has no parser of its own for the table (the nodes came from partx).
    std::string size;
    const std::string node = loop_->Partition(2).substr(loop_->Partition(2).rfind('/') + 1);
    if (RunCapturing({"cat", "/sys/class/block/" + node + "/size"}, size)) {
        EXPECT_EQ(std::stoul(size), shrunk);
    }
}

TEST_F(PartitionedLoop, AMountedPartitionIsLockedOut) {
    ASSERT_TRUE(RunQuietly({"mkfs.ext4", "-q", "-F", loop_->Partition(1)}));
    const Mount mount(loop_->Partition(1), {"-t", "ext4"});
    if (!mount.ok()) VELMORA_SKIP_OR_FAIL("cannot mount ext4 here");

    // As part of the disk: its volume cannot be locked.
    const WritePlan plan = InFirstPartition();
    const test::gate::Committed onDisk = test::gate::PrepareConfirmCommit(*disk_, plan);
    ASSERT_EQ(onDisk.prepare, Result::Ok());
    EXPECT_EQ(onDisk.commit, (Result{ErrorCode::locked, 32}));
    // As a volume of its own: its write handle cannot be had.
    test::loop::VolumeSource volume(loop_->Partition(1), 12288 * 512ull, 512);
    const WritePlan volumePlan{"engine.repair.purpose.fat_rebuild", {WriteItem{8 * 512, Fill(512, 0x77)}}};
    const test::gate::Committed onVolume = test::gate::PrepareConfirmCommit(volume, volumePlan);
    ASSERT_EQ(onVolume.prepare, Result::Ok()) << onVolume.prepare.detail;
    EXPECT_EQ(onVolume.write->volumes.size(), 1u);
    EXPECT_EQ(onVolume.commit, (Result{ErrorCode::locked, 32}));
    const std::vector<std::wstring> lines = env_.AuditLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(L"; nothing written, backup kept"));
    // The mounted file system may write its own metadata meanwhile; the plan's bytes never landed.
    const std::vector<std::uint8_t> after = Image();
    for (const WriteItem& item : plan.items) {
        EXPECT_FALSE(std::equal(item.bytes.begin(), item.bytes.end(), after.begin() + static_cast<std::ptrdiff_t>(item.offset)));
    }
}

TEST_F(PartitionedLoop, AVolumeWrittenThroughItsOwnHandle) {
    test::loop::VolumeSource volume(loop_->Partition(2), 12288 * 512ull, 512);
    const WritePlan plan{"engine.repair.purpose.fat_rebuild", {WriteItem{0, Fill(512, 0x99)}}};
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(volume, plan);
    ASSERT_EQ(done.prepare, Result::Ok()) << done.prepare.detail;
    ASSERT_EQ(done.commit, Result::Ok());
    EXPECT_EQ(Image(), test::gate::Applied(before_, plan, 16384 * 512));
}

TEST_F(PartitionedLoop, TheBackupsFolderMustNotLieWhereTheWriteGoes) {
    ASSERT_TRUE(RunQuietly({"mkfs.ext4", "-q", "-F", loop_->Partition(1)}));
    const Mount mount(loop_->Partition(1), {"-t", "ext4"});
    if (!mount.ok()) VELMORA_SKIP_OR_FAIL("cannot mount ext4 here");
    SafetyConfig config = GetSafetyConfig();
    config.backupsFolder = platform::Utf8ToWide(mount.point() + "/backups");
    SetSafetyConfig(config);

    // The folder's place, from its file system's device numbers (one listing for both questions).
    {
        const io::SysfsSnapshot snapshot;
        const io::FolderPlace place = io::LocateFolder(platform::Utf8ToWide(mount.point()));
        ASSERT_EQ(place.kind, io::FolderPlace::Kind::OnDisks);
        ASSERT_FALSE(place.extents.empty());
        EXPECT_EQ(place.extents[0], (io::DiskExtent{test::loop::DiskNumberOf(loop_->device()), 2048 * 512, 12288 * 512}));
    }

    struct Case {
        const char* what;
        WritePlan plan;
        Result expected;
    };
    const Case cases[] = {
        {"into the folder's partition", InFirstPartition(), {ErrorCode::locked, kDetailBackupOnTarget}},
        {"outside every volume (the MBR)", {"engine.part.write.mbr", {WriteItem{0, Fill(512, 1)}}},
         {ErrorCode::locked, kDetailBackupOnTarget}},
        {"into the other partition", {"engine.repair.purpose.fat_rebuild", {WriteItem{16384 * 512ull, Fill(512, 1)}}},
         Result::Ok()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result result;
        (void)WriteGate::Prepare(*disk_, c.plan, result);
        EXPECT_EQ(result, c.expected);
    }
    test::loop::VolumeSource volume(loop_->Partition(1), 12288 * 512ull, 512);
    Result result;
    EXPECT_FALSE(WriteGate::Prepare(volume, {"engine.repair.purpose.fat_rebuild", {WriteItem{0, Fill(512, 1)}}}, result));
    EXPECT_EQ(result, (Result{ErrorCode::locked, kDetailBackupOnTarget}));
}

TEST_F(PartitionedLoop, AnUnknownFolderPlaceAndTheSystemDiskAreRefused) {
    test::gate::FaultyIo unknown;
    unknown.folderPlace = io::FolderPlace{};  // the place cannot be told
    Result result;
    EXPECT_FALSE(WriteGate::Prepare(unknown, *disk_, InFirstPartition(), result));
    EXPECT_EQ(result, (Result{ErrorCode::locked, kDetailBackupOnTarget}));
    // Unplaced, but on another machine's share that the target check clears: it cannot lie here.
    unknown.remoteFolderClear = true;
    EXPECT_TRUE(WriteGate::Prepare(unknown, *disk_, InFirstPartition(), result)) << result.detail;
    unknown.remoteFolderClear = false;
    EXPECT_FALSE(WriteGate::Prepare(unknown, *disk_, InFirstPartition(), result));

    // The loop disk taken for the system disk, by its number in the listing the prepare sees.
    const io::SysfsSnapshot snapshot;
    test::gate::FaultyIo system;
    system.systemDisks = std::vector<std::uint32_t>{test::loop::DiskNumberOf(loop_->device())};
    EXPECT_FALSE(WriteGate::Prepare(system, *disk_, {"engine.part.write.mbr", {WriteItem{0, Fill(512, 1)}}}, result));
    EXPECT_EQ(result, (Result{ErrorCode::locked, kDetailSystemDiskTable}));
    const auto inside = WriteGate::Prepare(system, *disk_, InFirstPartition(), result);
    ASSERT_TRUE(inside) << result.detail;
    EXPECT_TRUE(inside->systemDisk) << "a write inside a volume of the system disk is allowed, and marked";
    EXPECT_EQ(Image(), before_);
}

TEST_F(PartitionedLoop, AnUnreadableVolumeListAndAnotherSectorSizeAreRefused) {
    test::gate::FaultyIo io({{test::gate::Op::ListVolumes, 0, test::gate::Fault::IoError}});
    Result result;
    EXPECT_FALSE(WriteGate::Prepare(io, *disk_, InFirstPartition(), result));
    EXPECT_EQ(result, (Result{ErrorCode::locked, 1117}));
    // The disk seen through a device that claims 4,096-byte sectors: nothing is written through it.
    test::FaultDevice view(test::FaultDeviceGeometry{disk_->Size(), 4096, 4096}, disk_->Info());
    EXPECT_FALSE(WriteGate::Prepare(view, {"engine.part.write.mbr", {WriteItem{257 * 4096, Fill(4096, 1)}}}, result));
    EXPECT_EQ(result, (Result{ErrorCode::unsupported, kDetailReinterpreted}));
    EXPECT_EQ(Image(), before_);
}

TEST_F(PartitionedLoop, AVolumeThatCannotBeLockedStopsTheWrite) {
    test::gate::FaultyIo io({{test::gate::Op::LockVolume, 0, test::gate::Fault::IoError}});
    const test::gate::Committed done =
        test::gate::PrepareConfirmCommit(SystemGateIo(), *disk_, io, *disk_, InFirstPartition());
    EXPECT_EQ(done.commit, (Result{ErrorCode::locked, 1117}));
    EXPECT_EQ(Image(), before_);
    const std::vector<std::wstring> lines = env_.AuditLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(L"result=not written"));
    EXPECT_TRUE(lines[2].ends_with(L"; nothing written, backup kept"));
    EXPECT_EQ(ListBackups(env_.BackupsFolder(), "").size(), 1u);
}

TEST_F(PartitionedLoop, AChangeMadeByAnotherProgramStopsTheCommit) {
    const WritePlan plan = InFirstPartition();
    Result result;
    const auto write = WriteGate::Prepare(*disk_, plan, result);
    ASSERT_TRUE(write);
    ASSERT_TRUE(RunQuietly({"dd", "if=/dev/urandom", "of=" + loop_->device(), "bs=512", "seek=" + std::to_string(2048 + 64),
                            "count=1", "oflag=direct", "conv=notrunc"}));
    const std::vector<std::uint8_t> changed = Image();
    EXPECT_EQ(WriteGate::Commit(*disk_, *write, WriteGate::Confirm(write->planId)), (Result{ErrorCode::locked, 0}));
    EXPECT_EQ(Image(), changed);
    EXPECT_TRUE(env_.BackupFiles().empty());
}

TEST_F(PartitionedLoop, AResizedDeviceIsNotTheOneThePlanWasMadeFor) {
    const WritePlan plan = InFirstPartition();
    Result result;
    const auto write = WriteGate::Prepare(*disk_, plan, result);
    ASSERT_TRUE(write);
    const WriteConfirmation confirmation = WriteGate::Confirm(write->planId);
    ASSERT_TRUE(RunQuietly({"truncate", "-s", "17M", image_}));
    ASSERT_TRUE(RunQuietly({"losetup", "-c", loop_->device()}));
    // Opened again, the disk reports its new size: refused before anything is read.
    EXPECT_EQ(WriteGate::Commit(*test::loop::OpenLoopDisk(*loop_), *write, confirmation), (Result{ErrorCode::internal, 0}));
    EXPECT_TRUE(env_.AuditLines().empty());
    // The device object from before the change: the raw handle finds the difference.
    EXPECT_EQ(WriteGate::Commit(*disk_, *write, confirmation), (Result{ErrorCode::device_removed, 0}));
    EXPECT_TRUE(env_.BackupFiles().empty());
    const std::vector<std::uint8_t> image = Image();
    EXPECT_TRUE(std::equal(before_.begin(), before_.end(), image.begin()));
}

TEST(GateOnLoop, AReadOnlyDeviceIsRefusedAtPrepare) {
    GateEnvironment env;
    const std::string image = platform::WideToUtf8(env.Scratch().Wide(L"disk.img"));
    ASSERT_TRUE(RunQuietly({"truncate", "-s", "4M", image}));
    const Loop loop(image, {"-r"});
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    auto disk = test::loop::OpenLoopDisk(loop);
    ASSERT_NE(disk, nullptr);
    Result result;
    EXPECT_FALSE(WriteGate::Prepare(*disk, {"engine.part.write.mbr", {WriteItem{0, Fill(512, 1)}}}, result));
    EXPECT_EQ(result, (Result{ErrorCode::write_error, 19}));
}

// A disk read, then pulled out (a loop device detached once nothing holds it) and another of its
// size attached at its node: a plan made for the disk read is never prepared, so never written,
// for the disk now in its place.
TEST(GateOnLoop, APlanForADiskGoneIsNeverMadeForTheDiskInItsPlace) {
    GateEnvironment env;
    std::string images[2];
    for (int i = 0; i < 2; ++i) {
        images[i] = platform::WideToUtf8(env.Scratch().Wide(L"disk" + std::to_wstring(i) + L".img"));
        ASSERT_TRUE(RunQuietly({"truncate", "-s", "4M", images[i]}));
    }
    auto loop = std::make_unique<Loop>(images[0]);
    if (loop->device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    io::SourceInfo read;
    {
        const std::shared_ptr<io::BlockDevice> disk = test::loop::OpenLoopDisk(*loop);
        ASSERT_NE(disk, nullptr);
        read = disk->Info();
    }
    // What the page still holds of it: the disk as it was read.
    test::FaultDevice held(test::FaultDeviceGeometry{4 << 20}, read);
    const WritePlan plan{"engine.part.write.mbr", {WriteItem{0, Fill(512, 0x5A)}}};
    const std::string node = loop->device();
    loop.reset();
    const Loop other(Loop::AtNode{node}, images[1]);
    if (other.device().empty()) GTEST_SKIP() << "another program took " << node << " first";

    const test::gate::Committed done = test::gate::PrepareConfirmCommit(held, plan);
    EXPECT_EQ(done.prepare, (Result{ErrorCode::device_removed, 1110}));
    const std::vector<std::uint8_t> there = ReadFileBytes(platform::Utf8ToWide(images[1]));
    EXPECT_EQ(std::count(there.begin(), there.end(), 0x5A), 0) << "the disk in its place was written";
    EXPECT_TRUE(env.BackupFiles().empty());
}

// A loop device over a sparse file on a full tmpfs: writing into a hole fails for real.
TEST(GateOnLoop, AWriteThatRunsOutOfSpaceIsRolledBack) {
    GateEnvironment env;
    const Mount tmpfs("tmpfs", {"-t", "tmpfs", "-o", "size=1M"});
    if (!tmpfs.ok()) VELMORA_SKIP_OR_FAIL("cannot mount tmpfs here");
    const std::string image = tmpfs.point() + "/disk.img";
    ASSERT_TRUE(RunQuietly({"truncate", "-s", "8M", image}));
    ASSERT_TRUE(RunQuietly({"dd", "if=/dev/urandom", "of=" + image, "bs=4096", "count=16", "conv=notrunc"}));
    (void)RunQuietly({"dd", "if=/dev/zero", "of=" + tmpfs.point() + "/filler", "bs=4096"});
    const Loop loop(image);
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    auto disk = test::loop::OpenLoopDisk(loop);
    ASSERT_NE(disk, nullptr);
    const std::vector<std::uint8_t> before = ReadFileBytes(platform::Utf8ToWide(image));
    // The first range is allocated, the second a hole.
    const WritePlan plan{"engine.part.write.gpt", {WriteItem{4096, Fill(512, 0xAB)}, WriteItem{6 << 20, Fill(4096, 0xCD)}}};
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*disk, plan);
    ASSERT_EQ(done.prepare, Result::Ok());
    // Putting zeros back into the hole fails for the same reason: the restore is partial.
    EXPECT_EQ(done.commit, (Result{ErrorCode::out_of_space, kDetailCommitPartial}));
    const std::vector<std::uint8_t> after = ReadFileBytes(platform::Utf8ToWide(image));
    EXPECT_TRUE(test::gate::SameOutsidePlan(after, before, plan));
    EXPECT_EQ(Sha256Hex(after), Sha256Hex(before)) << "the allocated range was restored, the hole never filled";
    const std::vector<std::wstring> lines = env.AuditLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(L"result=written, not verified; previous content restored and verified"));
    EXPECT_TRUE(lines[1].ends_with(L"result=write failed, may be partly written (error 112); restoring the previous content failed"));
}

}  // namespace
}  // namespace velmora::engine::safety
