// Finding the written disk again on a machine whose disks come and go: numbers are places in the
// machine's list, so a disk attached or detached between two questions moves the numbers of the
// disks after it. The written disk is found by its device path whatever moved, and a disk that
// leaves in the middle costs only itself. What is found at that path is shown as the written disk
// only when it is that disk: another one now sitting there is the written disk gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/slice_device.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "pages/partitions/table_write.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/repair_support.h"

namespace velmora::pages::partitions {
namespace disk_reopen_test {

using engine::ErrorCode;

// A machine as a list of attached disks (their device paths); a disk's number is its place in
// the list when asked. `afterListing` runs once the disks were listed, before anything is opened.
struct ScriptedMachine {
    std::vector<std::wstring> attached;
    std::function<void(ScriptedMachine&)> afterListing;

    engine::io::OpenResult Open(const std::wstring& path) const {
        if (std::find(attached.begin(), attached.end(), path) == attached.end()) {
            return {nullptr, {ErrorCode::not_found, 2}};
        }
        engine::io::SourceInfo info;
        info.kind = engine::io::SourceKind::Disk;
        info.path = path;
        info.id = "disk:" + std::string(path.begin(), path.end());
        return {std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20}, info), engine::Result::Ok()};
    }

    DiskReopenCalls Calls() {
        DiskReopenCalls calls;
        calls.listDisks = [this](engine::Result*) {
            std::vector<engine::io::DiskInfo> disks;
            for (std::size_t i = 0; i < attached.size(); ++i) {
                engine::io::DiskInfo disk;
                disk.number = static_cast<std::uint32_t>(i);
                disk.devicePath = attached[i];
                disks.push_back(disk);
            }
            if (afterListing) std::exchange(afterListing, {})(*this);
            return disks;
        };
        calls.openListed = [this](const engine::io::DiskInfo& disk) { return Open(disk.devicePath); };
        return calls;
    }
};

void Detach(ScriptedMachine& machine, const std::wstring& path) { std::erase(machine.attached, path); }

TEST(PartitionsDiskReopen, TheWrittenDiskIsFoundByItsPathWhileOtherDisksComeAndGo) {
    const std::wstring written = L"/dev/loop7";
    struct Case {
        const char* name;
        std::vector<std::wstring> attached;
        std::uint32_t number;  // the written disk's number when it was opened
        std::function<void(ScriptedMachine&)> afterListing;
        bool found;
    };
    const Case cases[] = {
        {"its number still names it", {L"/dev/sda", written}, 1, {}, true},
        {"a disk listed before it left before the reopening", {L"/dev/sda", written}, 2, {}, true},
        {"a disk listed before it leaves between the listing and the opening",
         {L"/dev/loop1", L"/dev/loop2", L"/dev/sda", written},
         4,
         [](ScriptedMachine& m) { Detach(m, L"/dev/loop1"); },
         true},
        {"a disk comes before it between the listing and the opening",
         {L"/dev/sda", written},
         3,
         [](ScriptedMachine& m) { m.attached.insert(m.attached.begin(), L"/dev/loop0"); },
         true},
        {"its number names another disk and it is gone", {L"/dev/sda", L"/dev/sdb"}, 1, {}, false},
        {"it leaves itself between the listing and the opening",
         {L"/dev/sda", written},
         2,
         [&](ScriptedMachine& m) { Detach(m, written); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine machine{c.attached, c.afterListing};
        engine::io::SourceInfo info;
        info.kind = engine::io::SourceKind::Disk;
        info.path = written;
        info.diskNumber = c.number;
        const engine::io::OpenResult reopened = ReopenDisk(info, machine.Calls());
        if (c.found) {
            EXPECT_TRUE(reopened.device) << int(reopened.result.code) << " " << reopened.result.detail;
            if (reopened.device) {
                EXPECT_EQ(reopened.device->Info().path, written);
            }
        } else {
            EXPECT_FALSE(reopened.device);
            EXPECT_EQ(reopened.result.code, ErrorCode::not_found);
        }
    }
}

// A mounted volume lies on the disk its number names in one listing, but only while that disk
// holds the volume: by then the number may name another disk, or the volume be gone. The disk is
// opened as that listing's disk, and its refusal (another disk has taken its place) stands.
TEST(PartitionsDiskReopen, AVolumesDiskIsTheDiskOfItsNumberOnlyWhileThatDiskHoldsTheVolume) {
    const auto volume = [](wchar_t letter, std::uint64_t offset) {
        engine::io::VolumeInfo v;
        v.driveLetter = letter;
        v.offset = offset;
        v.length = 1 << 20;
        return v;
    };
    std::vector<engine::io::DiskInfo> disks(2);
    disks[0].number = 0;
    disks[0].devicePath = L"\\\\.\\PhysicalDrive0";
    disks[0].volumes = {volume(L'C', 1 << 20)};
    disks[1].number = 1;
    disks[1].devicePath = L"\\\\.\\PhysicalDrive1";
    disks[1].volumes = {volume(L'D', 2 << 20), volume(L'E', 8 << 20)};
    struct Case {
        const char* what;
        std::uint32_t number;
        wchar_t letter;
        bool refuses;        // the disk opened as listed is no longer the listed one
        const wchar_t* disk;  // the disk opened; null when none is
        engine::Result result;
    };
    const engine::Result moved{ErrorCode::not_found, 0};
    const engine::Result otherInPlace{ErrorCode::device_removed, 1110};
    const Case cases[] = {
        {"its number names the disk that holds it", 1, L'E', false, L"\\\\.\\PhysicalDrive1", engine::Result::Ok()},
        {"its number names another disk by now", 0, L'E', false, nullptr, moved},
        {"no disk has its number any more", 2, L'E', false, nullptr, moved},
        {"the disk holding it refuses: another disk has taken its place", 1, L'E', true, nullptr, otherInPlace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::wstring> opened;
        DiskReopenCalls calls;
        calls.listDisks = [&](engine::Result*) { return disks; };
        calls.openListed = [&](const engine::io::DiskInfo& disk) -> engine::io::OpenResult {
            opened.push_back(disk.devicePath);
            if (c.refuses) return {nullptr, otherInPlace};
            engine::io::SourceInfo info;
            info.kind = engine::io::SourceKind::Disk;
            info.path = disk.devicePath;
            return {std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{64 << 20}, info), engine::Result::Ok()};
        };
        const auto hasLetter = [&](const engine::io::VolumeInfo& v) { return v.driveLetter == c.letter; };
        const VolumeOnDisk found = OpenDiskOfVolume(c.number, hasLetter, calls);
        EXPECT_EQ(found.disk.result, c.result);
        if (c.disk == nullptr) {
            EXPECT_EQ(found.disk.device, nullptr);
            continue;
        }
        ASSERT_NE(found.disk.device, nullptr);
        EXPECT_EQ(found.disk.device->Info().path, c.disk);
        EXPECT_EQ(opened, std::vector<std::wstring>{c.disk});
        EXPECT_EQ(found.volume.offset, 8u << 20);
    }
}

engine::io::SourceInfo DiskAt(const std::wstring& path, const wchar_t* model, const wchar_t* serial,
                              std::uint64_t size) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::Disk;
    info.path = path;
    info.model = model;
    info.serial = serial;
    info.diskNumber = 2;
    info.id = engine::io::DiskIdentity(model, serial, size);
    info.parentPath = path;
    info.parentKind = static_cast<std::uint32_t>(engine::io::SourceKind::Disk);
    info.parentDiskNumber = 2;
    return info;
}

engine::io::SourceInfo LoopAt(const std::wstring& path, const wchar_t* backingFile, std::uint64_t size) {
    engine::io::SourceInfo info = DiskAt(path, L"", L"", size);
    info.backingFile = backingFile;
    return info;
}

engine::io::SourceInfo ImageAt(const std::wstring& path, std::uint64_t size, std::uint64_t writeTime) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::RawImage;
    info.path = path;
    info.id = engine::io::ImageIdentity(path, size, writeTime);
    info.parentPath = path;
    info.parentKind = static_cast<std::uint32_t>(engine::io::SourceKind::RawImage);
    return info;
}

std::shared_ptr<engine::io::BlockDevice> DeviceOf(const engine::io::SourceInfo& info) {
    return std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20}, info);
}

// The written source (a disk, an image file, or a partition of either, as the repair page writes
// one) is opened afresh at its path after the commit; what answers there is shown as the written
// source only when its identity is the written one's: a disk's model, serial and size, an image
// file's path and size (a write changes its time); a loop device, which has no serial, also by its
// backing file. Anything else is reported as not found, with the reason, and the device that
// answered is not handed on.
TEST(PartitionsDiskReopen, OnlyTheWrittenDiskOrImageIsShownAsTheResultOfTheWrite) {
    constexpr std::uint64_t kSize = 16'000'000'000ull;
    const std::wstring node = L"/dev/sdc";
    const engine::io::SourceInfo stick = DiskAt(node, L"Acme Stick", L"A1", kSize);
    const std::wstring file = L"/srv/images/card.img";
    const engine::io::SourceInfo image = ImageAt(file, 1 << 20, 1000);
    const auto partitionOf = [](const engine::io::SourceInfo& whole) {
        return engine::io::MakeSlice(DeviceOf(whole), 4096, 8192, L"Partition 1")->Info();
    };
    struct Case {
        const char* what;
        engine::io::SourceInfo written;
        engine::io::SourceInfo found;  // what now answers at the written source's path
        const char* reason;            // the reason key when it is not shown; null when it is
    };
    const char* const otherDisk = "shell.write.other_disk";
    const char* const otherFile = "shell.write.other_file";
    const std::wstring loopNode = L"/dev/loop7";
    const engine::io::SourceInfo loop = LoopAt(loopNode, L"/srv/images/a.img", 1 << 20);
    const Case cases[] = {
        {"the same disk", stick, stick, nullptr},
        {"another stick of the same model and size", stick, DiskAt(node, L"Acme Stick", L"B2", kSize), otherDisk},
        {"another model without a serial", DiskAt(node, L"Acme Stick", L"", kSize),
         DiskAt(node, L"Other Stick", L"", kSize), otherDisk},
        {"the same model, another size", stick, DiskAt(node, L"Acme Stick", L"A1", kSize / 2), otherDisk},
        {"a device that is no listed disk", stick, ImageAt(node, kSize, 5), otherDisk},
        {"the loop device over the same image", loop, LoopAt(loopNode, L"/srv/images/a.img", 1 << 20), nullptr},
        {"the loop device over another image of its size", loop, LoopAt(loopNode, L"/srv/images/b.img", 1 << 20),
         otherDisk},
        {"the image file, written since", image, ImageAt(file, 1 << 20, 2000), nullptr},
        {"another file at its path", image, ImageAt(file, 2 << 20, 2000), otherFile},
        {"a partition of the disk", partitionOf(stick), stick, nullptr},
        {"a partition of the disk, another stick there", partitionOf(stick), DiskAt(node, L"Acme Stick", L"B2", kSize),
         otherDisk},
        {"a partition of the loop device, another image behind it", partitionOf(loop),
         LoopAt(loopNode, L"/srv/images/b.img", 1 << 20), otherDisk},
        {"a partition of the image file, written since", partitionOf(image), ImageAt(file, 1 << 20, 2000), nullptr},
        {"a partition of the image file, another file there", partitionOf(image), ImageAt(file, 3 << 20, 2000),
         otherFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = DeviceOf(c.written);
        auto found = DeviceOf(c.found);
        auto guard = std::make_shared<CommitGuard>();
        guard->SetBusy();
        const CommitFn committed = [](engine::io::BlockDevice&, const engine::safety::PreparedWrite&,
                                      const engine::safety::WriteConfirmation&) { return engine::Result::Ok(); };
        engine::io::SourceInfo asked;
        const ReopenFn reopen = [&](const engine::io::SourceInfo& info) {
            asked = info;
            return engine::io::OpenResult{found, engine::Result::Ok()};
        };
        const CommitOutcome outcome = CommitWork(*written, engine::safety::PreparedWrite{},
                                                 engine::safety::WriteConfirmation{}, false,
                                                 CommitBusyScope(guard), committed, reopen);
        EXPECT_TRUE(outcome.result.ok());
        EXPECT_EQ(asked.id, c.written.id);
        if (c.reason == nullptr) {
            EXPECT_EQ(outcome.reopened.device, found);
        } else {
            EXPECT_EQ(outcome.reopened.device, nullptr);
            EXPECT_EQ(outcome.reopened.result.code, ErrorCode::not_found);
            EXPECT_EQ(ReopenFailureKey(outcome.reopened.result), c.reason);
        }
    }
}

}  // namespace disk_reopen_test
}  // namespace velmora::pages::partitions

namespace velmora::pages::partitions {
namespace disk_reopen_test {

// A device over `content`, described by `info`.
std::shared_ptr<test::FaultDevice> HoldingBytes(std::vector<std::uint8_t> content, const engine::io::SourceInfo& info) {
    return std::make_shared<test::FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(std::move(content)),
                                               512, info);
}

// The commit of `write` to `written` answers `commitResult`; the disk opened afresh is `found`.
CommitOutcome CommitThenReopen(engine::io::BlockDevice& written, const engine::safety::PreparedWrite& write,
                               engine::Result commitResult, const std::shared_ptr<test::FaultDevice>& found) {
    auto guard = std::make_shared<CommitGuard>();
    guard->SetBusy();
    const CommitFn commit = [commitResult](engine::io::BlockDevice&, const engine::safety::PreparedWrite&,
                                           const engine::safety::WriteConfirmation&) { return commitResult; };
    const ReopenFn reopen = [found](const engine::io::SourceInfo&) {
        return engine::io::OpenResult{found, engine::Result::Ok()};
    };
    return CommitWork(written, write, engine::safety::WriteConfirmation{}, false, CommitBusyScope(guard), commit,
                      reopen);
}

// An identity tells a disk or an image file from another only so far: a second stick of the
// written one's model and size, neither with a serial, or another file of the same size put at an
// image's path, passes it. What the commit left where it wrote does tell: the bytes written (or,
// after a rolled-back commit, the bytes from before; after a commit that stopped half-way, in each
// sector one or the other). Whatever holds anything else there, or cannot be read there, is not
// shown as the written source.
TEST(PartitionsDiskReopen, OnlyASourceHoldingWhatTheCommitLeftIsShownAsTheWrittenOne) {
    constexpr std::uint64_t kSize = 1 << 20;
    constexpr std::uint64_t kItem = 3 * 512;  // where the write went, on the device it was made for
    constexpr std::uint64_t kPartition = 64 * 512;
    const std::vector<std::uint8_t> before = test::PatternBytes(0, kSize);
    engine::safety::PreparedWrite write;
    write.purpose = "engine.part.write.mbr";
    write.items.push_back({kItem, std::vector<std::uint8_t>(1024, 0x5A)});
    write.oldContents.push_back(std::vector<std::uint8_t>(before.begin() + kItem, before.begin() + kItem + 1024));
    // `before` with the written bytes (or those of `bytes`) at `at`.
    const auto with = [&](std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
        std::vector<std::uint8_t> content = before;
        std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
        return content;
    };
    const std::vector<std::uint8_t> written = with(kItem, write.items[0].bytes);
    std::vector<std::uint8_t> halfWritten = written;  // the second sector still the old one
    std::copy(before.begin() + kItem + 512, before.begin() + kItem + 1024, halfWritten.begin() + kItem + 512);
    std::vector<std::uint8_t> neither = written;
    neither[kItem + 700] ^= 0xFF;

    const engine::io::SourceInfo stick = DiskAt(L"/dev/sdc", L"Acme Stick", L"", kSize);
    const engine::io::SourceInfo image = ImageAt(L"/srv/images/card.img", kSize, 1000);
    const engine::io::SourceInfo imageNow = ImageAt(L"/srv/images/card.img", kSize, 2000);
    const engine::io::SourceInfo partition =
        engine::io::MakeSlice(DeviceOf(image), kPartition, kSize - kPartition, L"Partition 1")->Info();
    const engine::Result ok = engine::Result::Ok();
    const engine::Result restored{ErrorCode::write_error, engine::safety::kDetailCommitRestored};
    const engine::Result partial{ErrorCode::verify_failed, engine::safety::kDetailCommitPartial};
    const engine::Result refused{ErrorCode::locked, 32};  // before anything was written
    const engine::Result changedSince{ErrorCode::locked, 0};  // the range changed since the write was prepared
    struct Case {
        const char* what;
        engine::io::SourceInfo writtenSource;
        engine::Result commit;
        engine::io::SourceInfo found;
        std::vector<std::uint8_t> content;  // what the device found there holds
        const char* reason;                 // the reason key when it is not shown; null when it is
        std::int64_t badSector = -1;        // a sector of `content` that cannot be read
    };
    const char* const otherDisk = "shell.write.other_disk";
    const char* const otherFile = "shell.write.other_file";
    const Case cases[] = {
        {"the written stick", stick, ok, stick, written, nullptr},
        {"a second stick of its model and size, never written", stick, ok, stick, before, otherDisk},
        {"a second stick holding other bytes there", stick, ok, stick, neither, otherDisk},
        {"the written stick, a sector of the range unreadable", stick, ok, stick, written, "engine.err.read_error",
         (kItem + 512) / 512},
        {"a device that ends before the written range", stick, ok, stick,
         std::vector<std::uint8_t>(before.begin(), before.begin() + kItem), otherDisk},
        {"the image file, written since", image, ok, imageNow, written, nullptr},
        {"another file of its size at its path", image, ok, imageNow, before, otherFile},
        {"the image file of a written partition", partition, ok, imageNow, with(kPartition + kItem, write.items[0].bytes),
         nullptr},
        {"a file holding the bytes where the partition does not lie", partition, ok, imageNow, written, otherFile},
        {"the stick after a rolled-back commit", stick, restored, stick, before, nullptr},
        {"a stick holding the new bytes after a rolled-back commit", stick, restored, stick, written, otherDisk},
        {"the stick after a commit that stopped half-way", stick, partial, stick, halfWritten, nullptr},
        {"a stick holding neither after a commit that stopped half-way", stick, partial, stick, neither, otherDisk},
        {"the stick after a commit refused before its first write", stick, refused, stick, before, nullptr},
        // Nothing written, nothing to find: the range holds what another program put there.
        {"the stick after a commit that found its range changed since it was prepared", stick, changedSince, stick,
         neither, nullptr},
        {"the image file after a commit that found its range changed since it was prepared", image, changedSince,
         imageNow, neither, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto writtenDevice = DeviceOf(c.writtenSource);
        auto found = HoldingBytes(c.content, c.found);
        if (c.badSector >= 0) found->FailSector(static_cast<std::uint64_t>(c.badSector), 23);
        const CommitOutcome outcome = CommitThenReopen(*writtenDevice, write, c.commit, found);
        EXPECT_EQ(outcome.result, c.commit);
        if (c.reason == nullptr) {
            EXPECT_EQ(outcome.reopened.device, found) << ReopenFailureKey(outcome.reopened.result);
        } else {
            EXPECT_EQ(outcome.reopened.device, nullptr);
            EXPECT_EQ(ReopenFailureKey(outcome.reopened.result), c.reason);
        }
    }
}

// A boot region written by a repair, then mounted by the system before it is read back: the fields
// a file system rewrites on its own (an exFAT boot sector's VolumeFlags and PercentInUse, an FSInfo
// sector's free count and next-free hint) may differ from what was written, as the analysis lets
// them differ between two copies. Any other byte, or those offsets in a sector of another kind,
// still tells another disk.
TEST(PartitionsDiskReopen, FieldsAFileSystemRewritesOnItsOwnAreNoSignOfAnotherDisk) {
    constexpr std::uint64_t kSize = 1 << 20;
    const std::vector<std::uint8_t> before = test::PatternBytes(0, kSize);
    // An exFAT boot sector, an FSInfo sector and a sector of neither kind, written at the start.
    std::vector<std::uint8_t> region = test::PatternBytes(7 << 20, 3 * 512);
    std::copy_n("EXFAT   ", 8, region.begin() + 3);
    region[510] = 0x55;
    region[511] = 0xAA;
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) region[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put32(512, 0x41615252);
    put32(512 + 484, 0x61417272);
    put32(512 + 508, 0xAA550000);
    engine::safety::PreparedWrite write;
    write.purpose = "engine.repair.purpose.exfat_restore";
    write.items.push_back({0, region});
    write.oldContents.push_back(std::vector<std::uint8_t>(before.begin(), before.begin() + 3 * 512));
    std::vector<std::uint8_t> written = before;
    std::copy(region.begin(), region.end(), written.begin());

    const engine::io::SourceInfo stick = DiskAt(L"/dev/sdc", L"Acme Stick", L"", kSize);
    const engine::Result ok = engine::Result::Ok();
    const engine::Result partial{ErrorCode::verify_failed, engine::safety::kDetailCommitPartial};
    struct Case {
        const char* what;
        std::vector<std::uint64_t> changed;  // bytes of the written sectors that differ when read back
        engine::Result commit = engine::Result::Ok();
        bool shown = true;
    };
    const Case cases[] = {
        {"as written", {}},
        {"the exFAT volume's flags and use", {106, 107, 112}},
        {"the FSInfo free count and next-free hint", {512 + 488, 512 + 491, 512 + 492, 512 + 495}},
        {"both, after a commit that stopped half-way", {106, 512 + 490}, partial},
        {"the exFAT sector's byte before the flags", {105}, ok, false},
        {"the exFAT sector's shifts after the flags", {108}, ok, false},
        {"the exFAT file-system name", {3}, ok, false},
        {"the FSInfo byte before the counts", {512 + 487}, ok, false},
        {"the FSInfo byte after the counts", {512 + 496}, ok, false},
        {"the same offsets of a sector of neither kind", {1024 + 106, 1024 + 488}, ok, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> content = written;
        for (const std::uint64_t at : c.changed) content[at] ^= 0x5A;
        auto writtenDevice = DeviceOf(stick);
        auto found = HoldingBytes(content, stick);
        const CommitOutcome outcome = CommitThenReopen(*writtenDevice, write, c.commit, found);
        if (c.shown) {
            EXPECT_EQ(outcome.reopened.device, found) << ReopenFailureKey(outcome.reopened.result);
        } else {
            EXPECT_EQ(outcome.reopened.device, nullptr);
            EXPECT_EQ(ReopenFailureKey(outcome.reopened.result), "shell.write.other_disk");
        }
    }
}


// The first 512 bytes of a tool-made volume; empty when the fixture is missing.
std::vector<std::uint8_t> BootSectorOf(const char* volume) {
    const auto image = test::repair::LoadVolume(volume);
    if (!image || image->size() < 512) return {};
    return std::vector<std::uint8_t>(image->begin(), image->begin() + 512);
}

// The $MFT record 3 ($Volume) of a tool-made NTFS volume, where its boot sector places it; empty
// when the fixture is missing.
std::vector<std::uint8_t> VolumeRecordOf(const char* volume) {
    const auto image = test::repair::LoadVolume(volume);
    if (!image || image->size() < 512) return {};
    const std::uint64_t cluster = ((*image)[11] | ((*image)[12] << 8)) * std::uint64_t{(*image)[13]};
    const auto stated = static_cast<std::int8_t>((*image)[64]);
    const std::uint64_t record = stated < 0 ? 1ull << -stated : stated * cluster;
    const std::uint64_t at = test::repair::GetU64(*image, 48) * cluster + 3 * record;
    if (at + record > image->size()) return {};
    return std::vector<std::uint8_t>(image->begin() + static_cast<std::ptrdiff_t>(at),
                                     image->begin() + static_cast<std::ptrdiff_t>(at + record));
}

// What a mount writes when it writes an NTFS FILE record again, whatever the record holds: the
// next update sequence number, in its place and at the end of every 512-byte stride, and the log
// sequence number of the change (the driver of Windows stamps it; ntfs-3g leaves it as it was).
void RewriteRecord(std::vector<std::uint8_t>& content, std::uint64_t at, std::uint64_t length) {
    const std::uint64_t sequence = at + (content[at + 4] | (content[at + 5] << 8));
    const auto next = static_cast<std::uint16_t>((content[sequence] | (content[sequence + 1] << 8)) + 1);
    const auto put = [&](std::uint64_t place) {
        content[place] = static_cast<std::uint8_t>(next);
        content[place + 1] = static_cast<std::uint8_t>(next >> 8);
    };
    put(sequence);
    for (std::uint64_t end = at + 512; end <= at + length; end += 512) put(end - 2);
    constexpr std::uint64_t kLogSequenceNumber = 0x2A4C0FFE;
    for (int i = 0; i < 8; ++i) content[at + 8 + i] = static_cast<std::uint8_t>(kLogSequenceNumber >> (8 * i));
}

// A repair's write read back after a mount: a FAT boot sector's state byte (a mount sets its dirty
// bit; FAT12/16 and FAT32 keep it in different places) and an NTFS FILE record written again by
// the mount (its update sequence number and their copies moved, and its log sequence number) are
// no sign of another disk; any other byte is, and so is the state byte's place in a FAT boot sector
// of the other layout, or a record whose strides do not all end in its new number.
TEST(PartitionsDiskReopen, AMountsStateByteAndRecordUpdatesAreNoSignOfAnotherDisk) {
    const std::vector<std::uint8_t> fat16 = BootSectorOf("fat16_r224");
    const std::vector<std::uint8_t> fat32 = BootSectorOf("fat32");
    const std::vector<std::uint8_t> record = VolumeRecordOf("ntfs_c512");
    if (fat16.empty() || fat32.empty() || record.size() != 1024) {
        VELMORA_SKIP_OR_FAIL("fixtures repair/fat16_r224.img, fat32.img and ntfs_c512.img (repair_volumes.sh)");
    }
    // The two boot sectors, the record (two sectors of 512 bytes) and a sector of no such kind.
    constexpr std::uint64_t kFat16 = 0;
    constexpr std::uint64_t kFat32 = 512;
    constexpr std::uint64_t kRecord = 1024;
    constexpr std::uint64_t kOther = 2048;
    constexpr std::uint64_t kSize = 1 << 20;
    const std::vector<std::uint8_t> before = test::PatternBytes(0, kSize);
    std::vector<std::uint8_t> region = fat16;
    region.insert(region.end(), fat32.begin(), fat32.end());
    region.insert(region.end(), record.begin(), record.end());
    region.insert(region.end(), before.begin() + 2048, before.begin() + 2560);
    engine::safety::PreparedWrite write;
    write.purpose = "engine.repair.purpose.fat_rebuild";
    write.items.push_back({0, region});
    write.oldContents.push_back(test::PatternBytes(7 << 20, region.size()));
    std::vector<std::uint8_t> written = before;
    std::copy(region.begin(), region.end(), written.begin());

    const std::size_t sequence = record[4] | (record[5] << 8);
    using Change = std::function<void(std::vector<std::uint8_t>&)>;
    const auto dirty = [](std::uint64_t at) { return Change([at](std::vector<std::uint8_t>& c) { c[at] |= 0x01; }); };
    const auto flip = [](std::uint64_t at) { return Change([at](std::vector<std::uint8_t>& c) { c[at] ^= 0x5A; }); };
    const Change rewritten = [](std::vector<std::uint8_t>& c) { RewriteRecord(c, kRecord, 1024); };
    const auto rewrittenAnd = [&](Change then) {
        return Change([&, then](std::vector<std::uint8_t>& c) {
            rewritten(c);
            then(c);
        });
    };
    const Change all = [&](std::vector<std::uint8_t>& c) {
        dirty(kFat16 + 37)(c);
        dirty(kFat32 + 65)(c);
        rewritten(c);
    };
    const engine::Result ok = engine::Result::Ok();
    const engine::Result partial{ErrorCode::verify_failed, engine::safety::kDetailCommitPartial};
    const struct {
        const char* what;
        Change change;
        engine::Result commit;
        bool shown;
    } cases[] = {
        {"as written", [](std::vector<std::uint8_t>&) {}, ok, true},
        {"the FAT16 state byte dirty", dirty(kFat16 + 37), ok, true},
        {"the FAT32 state byte dirty", dirty(kFat32 + 65), ok, true},
        {"the record written again by a mount", rewritten, ok, true},
        {"all three after a commit that stopped half-way", all, partial, true},
        {"the record's first stride as before after a commit that stopped half-way",
         [&](std::vector<std::uint8_t>& c) {
             std::copy_n(write.oldContents[0].begin() + kRecord, 512, c.begin() + kRecord);
         },
         partial, true},
        {"the FAT16 drive number before its state byte", flip(kFat16 + 36), ok, false},
        {"the FAT16 boot signature after its state byte", flip(kFat16 + 38), ok, false},
        {"the FAT32 state byte's place in the FAT16 boot sector", flip(kFat16 + 65), ok, false},
        {"the FAT16 state byte's place in the FAT32 boot sector", flip(kFat32 + 37), ok, false},
        {"the FAT32 boot signature after its state byte", flip(kFat32 + 66), ok, false},
        {"the record written again, a stride left with the old number",
         rewrittenAnd([&record, sequence](std::vector<std::uint8_t>& c) {
             std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(sequence), 2, c.begin() + kRecord + 1022);
         }),
         ok, false},
        {"the record written again and the byte after its log sequence number", rewrittenAnd(flip(kRecord + 16)), ok,
         false},
        {"the record written again and the byte before its log sequence number", rewrittenAnd(flip(kRecord + 7)), ok,
         false},
        {"the record written again and the first saved stride end", rewrittenAnd(flip(kRecord + sequence + 2)), ok,
         false},
        {"the record written again and a byte of its attributes", rewrittenAnd(flip(kRecord + 200)), ok, false},
        {"the record written again and a byte of its attributes, after a commit that stopped half-way",
         rewrittenAnd(flip(kRecord + 200)), partial, false},
        {"the places of the state bytes and the sequence numbers in a sector of neither kind",
         [&](std::vector<std::uint8_t>& c) {
             for (const std::uint64_t at : {kOther + 37, kOther + 65, kOther + 8, kOther + sequence}) c[at] ^= 0x01;
         },
         ok, false},
    };
    const engine::io::SourceInfo stick = DiskAt(L"/dev/sdc", L"Acme Stick", L"", kSize);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> content = written;
        c.change(content);
        auto writtenDevice = DeviceOf(stick);
        auto found = HoldingBytes(content, stick);
        const CommitOutcome outcome = CommitThenReopen(*writtenDevice, write, c.commit, found);
        if (c.shown) {
            EXPECT_EQ(outcome.reopened.device, found) << ReopenFailureKey(outcome.reopened.result);
        } else {
            EXPECT_EQ(outcome.reopened.device, nullptr);
            EXPECT_EQ(ReopenFailureKey(outcome.reopened.result), "shell.write.other_disk");
        }
    }
}

}  // namespace disk_reopen_test
}  // namespace velmora::pages::partitions
