/*
 * Builds fixed in-memory data: three disk snapshots, and a two-sector partition-table write with
 * its undo. MakeDemoDisks fills a DiskInfo and partition entries per disk and hands them to
 * MakeDemoSnapshot, which derives the source identity from the DiskInfo and attaches a DemoDevice.
 * The sector builders lay out boot-record bytes through PutEntry and PutLe, and MakeDemoMbrWrite
 * pairs such sectors as new and old contents. MakeDemoUndoWrite starts from that write and
 * reverses the pairs, so a field it does not set again follows the write.
 */
#include "pages/demo/demo_fixtures.h"

#include <cstring>
#include <string>
#include <utility>

#include "engine/base/guid_text.h"
#include "engine/fs/fs_kind.h"

namespace velmora::pages {

namespace {

using engine::io::BusKind;
using engine::io::DiskInfo;
using engine::io::SourceInfo;
using engine::io::SourceKind;
using engine::part::PartitionEntry;
using engine::part::PartStatus;

// Holds an identity and a size but no bytes, so a terabyte disk costs no storage. The size is
// reported, not enforced; as no read fails, BadRanges is empty and ReadTolerant can forward to
// Read.
class DemoDevice final : public engine::io::BlockDevice {
public:
    DemoDevice(SourceInfo info, std::uint64_t size) : info_(std::move(info)), size_(size) {}
    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return 512; }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return 4096; }
    [[nodiscard]] const SourceInfo& Info() const override { return info_; }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t /*offset*/, void* buffer, std::uint64_t length) override {
        // memset must not get a null pointer, even for zero bytes, so both cases are skipped.
        if (buffer != nullptr && length != 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
        return {};
    }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return {}; }
    [[nodiscard]] engine::io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return Read(offset, buffer, length);
    }

private:
    SourceInfo info_;
    std::uint64_t size_;
};

// The first MBR entry ends at sector 2048 + 1200000000 = 1200002048; the next multiple of 2048 is
// 1200003072. The same number goes into the MBR entry and, as a byte offset, into the second write
// item, so both must come from here.
constexpr std::uint64_t kExtendedStartSector = 1200003072;
constexpr std::uint64_t kExtendedStart = kExtendedStartSector * 512;  // 614,401,572,864

// Stores the lowest byte first: 0x56454C4D at 440 with count 4 becomes 4D 4C 45 56. The vector
// must already reach at + count, since operator[] neither grows nor checks it, and count may not
// exceed 8, the width of the value.
void PutLe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Fills one 16-byte MBR entry, so neighbours sit 16 apart (446, then 462). Positions are 32-bit
// sector numbers, not bytes.
void PutEntry(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint8_t type, std::uint32_t first,
              std::uint32_t count) {
    bytes[at] = 0x00;
    // FE FF FF is the customary cylinder-head-sector filler for places that scheme cannot address;
    // the sector fields at +8 and +12 carry the real position.
    bytes[at + 1] = 0xFE;
    bytes[at + 2] = 0xFF;
    bytes[at + 3] = 0xFF;
    bytes[at + 4] = type;
    bytes[at + 5] = 0xFE;
    bytes[at + 6] = 0xFF;
    bytes[at + 7] = 0xFF;
    PutLe(bytes, at + 8, first, 4);
    PutLe(bytes, at + 12, count, 4);
}

// Sets only what every demo disk needs; health, trim and volumes are added by the caller before
// the snapshot is made.
DiskInfo DemoDiskInfo(std::uint32_t number, std::wstring model, std::wstring serial, BusKind bus, std::uint64_t size,
                  std::uint8_t layout) {
    DiskInfo disk;
    disk.number = number;
    disk.model = std::move(model);
    disk.serial = std::move(serial);
    disk.busKind = bus;
    disk.size = size;
    disk.sectorSize = 512;
    disk.physicalSectorSize = 512;
    disk.layout = layout;
    return disk;
}

}  // namespace

std::shared_ptr<engine::io::BlockDevice> MakeDemoDevice(SourceInfo info, std::uint64_t size) {
    return std::make_shared<DemoDevice>(std::move(info), size);
}

// Everything the device identity needs is copied out of the disk before the disk is moved into the
// snapshot. Number 2 gives the path and id "demo:disk2". The scheme is cast unchecked, so it must
// be a valid TableScheme value.
DiskSnapshot MakeDemoSnapshot(DiskInfo disk, std::vector<PartitionEntry> entries, std::uint8_t scheme) {
    SourceInfo info;
    info.kind = SourceKind::Disk;
    info.path = L"demo:disk" + std::to_wstring(disk.number);
    info.displayName = disk.model;
    info.model = disk.model;
    info.serial = disk.serial;
    info.diskNumber = disk.number;
    info.busKind = disk.busKind;
    info.isSystemDisk = disk.isSystemDisk;
    info.isRemovable = disk.isRemovable;
    info.id = "demo:disk" + std::to_string(disk.number);
    info.parentPath = info.path;
    info.absoluteOffset = 0;
    info.parentKind = static_cast<std::uint32_t>(SourceKind::Disk);
    info.parentDiskNumber = disk.number;
    DiskSnapshot snapshot;
    snapshot.device = MakeDemoDevice(std::move(info), disk.size);
    snapshot.info = std::move(disk);
    snapshot.hasTable = true;
    snapshot.table.scheme = static_cast<engine::part::TableScheme>(scheme);
    snapshot.table.entries = std::move(entries);
    return snapshot;
}

// Letter 0 stands for a volume without a drive letter, and a null fileSystem becomes an empty
// name.
engine::io::VolumeInfo MakeDemoVolume(wchar_t letter, std::uint64_t offset, std::uint64_t length,
                                      const wchar_t* fileSystem, std::wstring label) {
    engine::io::VolumeInfo volume;
    volume.driveLetter = letter;
    volume.offset = offset;
    volume.length = length;
    volume.fileSystem = fileSystem != nullptr ? fileSystem : L"";
    volume.label = std::move(label);
    return volume;
}

PartitionEntry MakeDemoPartition(std::uint64_t start, std::uint64_t length, std::uint8_t fsKind, std::wstring label,
                                 std::uint8_t status, const wchar_t* typeGuid, std::uint8_t mbrType) {
    PartitionEntry entry;
    entry.start = start;
    entry.length = length;
    entry.fsKind = fsKind;
    entry.label = std::move(label);
    entry.status = static_cast<PartStatus>(status);
    entry.mbrType = mbrType;
    // A text that fails to parse ends as the zero GUID too, so no partly parsed value can remain.
    if (typeGuid != nullptr && !engine::ParseGuid(typeGuid, entry.typeGuid)) entry.typeGuid = {};
    return entry;
}

// The order of the disks matters: the demo states pick them by index, 1 for the undo and the home
// selection, 2 for the source picker and the recovery dialog.
DiskLoadResult MakeDemoDisks() {
    constexpr auto kGpt = static_cast<std::uint8_t>(PartStatus::GptEntry);
    constexpr auto kPrimary = static_cast<std::uint8_t>(PartStatus::Primary);
    DiskLoadResult result;

    DiskInfo system = DemoDiskInfo(0, L"Samsung SSD 980 PRO 1TB", L"S5GXNF0R412345K", BusKind::Nvme, 1000204886016ULL, 3);
    system.isSystemDisk = 1;
    system.trim = 1;
    system.healthLevel = 1;
    system.noSeekPenalty = 1;
    system.deleteNotifications = 1;
    // Offsets and lengths repeat those of the partitions below and must be changed together. The
    // 16 MiB partition at 105906176 has no volume, hence three volumes for four partitions.
    system.volumes = {MakeDemoVolume(0, 1048576ULL, 104857600ULL, L"FAT32", L""),
                      MakeDemoVolume(L'C', 122683392ULL, 999294722048ULL, L"NTFS", L"Windows"),
                      MakeDemoVolume(0, 999417405440ULL, 786432000ULL, L"NTFS", L"")};
    system.volumes[1].isSystem = 1;
    result.disks.push_back(MakeDemoSnapshot(
        std::move(system),
        {MakeDemoPartition(1048576ULL, 104857600ULL, engine::fs::kFsFat32, L"", kGpt,
                           L"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0),
         MakeDemoPartition(105906176ULL, 16777216ULL, engine::fs::kFsUnknown, L"", kGpt,
                           L"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 0),
         MakeDemoPartition(122683392ULL, 999294722048ULL, engine::fs::kFsNtfs, L"Windows", kGpt,
                           L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0),
         MakeDemoPartition(999417405440ULL, 786432000ULL, engine::fs::kFsNtfs, L"", kGpt,
                           L"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0)},
        3));

    // The second partition ends at 1258292248576 + 586960715776 = 1845252964352, which leaves
    // about 144 GiB of the disk unallocated.
    DiskInfo usb = DemoDiskInfo(1, L"WD Elements 25A2", L"WX12A3456789", BusKind::Usb, 2000381018112ULL, 2);
    usb.trim = 0;
    usb.healthLevel = 3;
    usb.healthReasons = {"engine.smart.reason.predict_failure", "engine.smart.reason.pending"};
    usb.noSeekPenalty = 0;
    usb.deleteNotifications = 1;
    usb.volumes = {MakeDemoVolume(L'E', 1048576ULL, 1258291200000ULL, L"NTFS", L"Backup"),
                   MakeDemoVolume(L'F', 1258292248576ULL, 586960715776ULL, L"exFAT", L"Media")};
    result.disks.push_back(MakeDemoSnapshot(
        std::move(usb),
        {MakeDemoPartition(1048576ULL, 1258291200000ULL, engine::fs::kFsNtfs, L"Backup", kPrimary, nullptr, 0x07),
         MakeDemoPartition(1258292248576ULL, 586960715776ULL, engine::fs::kFsExFat, L"Media", kPrimary, nullptr, 0x07)},
        2));

    DiskInfo sd = DemoDiskInfo(2, L"SanDisk Ultra SDXC", L"", BusKind::Sd, 63864569856ULL, 2);
    sd.isRemovable = 1;
    sd.trim = 255;
    sd.healthLevel = 0;
    // 4194304 + 63860375552 = 63864569856, so this one partition reaches exactly to the end of the
    // card.
    sd.volumes = {MakeDemoVolume(L'G', 4194304ULL, 63860375552ULL, L"exFAT", L"SDCARD")};
    result.disks.push_back(MakeDemoSnapshot(
        std::move(sd),
        {MakeDemoPartition(4194304ULL, 63860375552ULL, engine::fs::kFsExFat, L"SDCARD", kPrimary, nullptr, 0x07)}, 2));
    // MakeDemoSnapshot does not set this flag, so it is set on the stored snapshot after the push.
    result.disks.back().hasSession = true;
    return result;
}

// Without entries the sector still carries its text, disk signature and 55 AA mark: a valid but
// empty table.
std::vector<std::uint8_t> MakeDemoMbrSector(bool withEntries) {
    std::vector<std::uint8_t> bytes(512, 0);
    static constexpr char kText[] = "Velmora demo boot code - not a real MBR.";
    // The terminating zero is left out. The 40 characters must stay clear of the disk signature at
    // 440.
    std::memcpy(bytes.data(), kText, sizeof(kText) - 1);
    PutLe(bytes, 440, 0x56454C4D, 4);
    if (withEntries) {
        PutEntry(bytes, 446, 0x07, 2048, 1200000000);
        PutEntry(bytes, 462, 0x0F, static_cast<std::uint32_t>(kExtendedStartSector), 753002048);
    }
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    return bytes;
}

// Without its entry the sector is all zeros and lacks even the 55 AA mark, unlike
// MakeDemoMbrSector(false).
std::vector<std::uint8_t> MakeDemoPlainMbrSector(bool withEntry) {
    std::vector<std::uint8_t> bytes(512, 0);
    if (!withEntry) return bytes;
    // The start counts from this boot record, not from the disk. 2048 + 753000000 = 753002048
    // sectors, exactly the length the extended entry in sector 0 declares.
    PutEntry(bytes, 446, 0x07, 2048, 753000000);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    return bytes;
}

engine::safety::PreparedWrite MakeDemoMbrWrite() {
    engine::safety::PreparedWrite write;
    write.planId = 0x5EC7D15C;
    write.purpose = "engine.part.write.mbr";
    // Each item is a byte offset with its new bytes; oldContents holds the previous bytes at the
    // same index, so the two lists must keep equal length and order.
    write.items = {{0, MakeDemoMbrSector(true)}, {kExtendedStart, MakeDemoPlainMbrSector(true)}};
    write.oldContents = {MakeDemoMbrSector(false), std::vector<std::uint8_t>(512, 0)};
    write.volumes = {L"\\\\?\\Volume{3f9a1c22-7d41-4b8e-9a0f-5c1e2d3b4a50}\\"};
    write.systemDisk = true;
    write.backupPath = L"C:\\ProgramData\\Velmora\\backups\\Velmora-20261004-213000-5ec7d15c-d15c.vxbak";
    return write;
}

engine::safety::PreparedWrite MakeDemoUndoWrite() {
    engine::safety::PreparedWrite write = MakeDemoMbrWrite();
    write.planId = 0x5EC7D15D;
    write.purpose = "engine.safety.undo";
    // What the write put down becomes the old contents, and what it replaced becomes the new
    // bytes. Offsets stay as they were.
    std::swap(write.items[0].bytes, write.oldContents[0]);
    write.items[1].bytes = std::vector<std::uint8_t>(512, 0);
    write.oldContents[1] = MakeDemoPlainMbrSector(true);
    write.basePurpose = "engine.part.write.mbr";
    // Counted in 100-nanosecond FILETIME units; it matches the time in the backup name of the
    // first write.
    write.baseCreated = 134356230000000000ULL;  // 2026-10-04 21:30:00 UTC
    // One state per item in item order, chosen so that the dialog meets both an unchanged and a
    // changed sector.
    write.undoStates = {engine::safety::kUndoUnchangedSinceWrite, engine::safety::kUndoChangedSinceWrite};
    write.systemDisk = false;
    write.volumes = {L"\\\\?\\Volume{8c2d0f6e-1b7a-4c55-b0d2-77e4a19c3f01}\\",
                     L"\\\\?\\Volume{8c2d0f6e-1b7a-4c55-b0d2-77e4a19c3f02}\\"};
    write.backupPath = L"C:\\ProgramData\\Velmora\\backups\\Velmora-20261005-090000-5ec7d15c-d15d.vxbak";
    return write;
}

}  // namespace velmora::pages
