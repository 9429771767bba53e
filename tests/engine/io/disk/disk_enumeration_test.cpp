// The machine's own disks: whatever this machine (or wine) has, the enumeration must return a
// sorted, plausible list or a clean error, and opening a disk number that does not exist must fail
// without a device.
#include "engine/io/disk/disk_enumeration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/io/disk/disk_properties.h"
#include "engine/io/open_source.h"
#include "platform/disk_system.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::io {
namespace disk_enumeration_test {

TEST(MachineDisks, PlausibleListOrCleanError) {
    Result error{ErrorCode::internal, 99};
    const std::vector<DiskInfo> disks = EnumerateDisks(&error);
    EXPECT_NE(error, (Result{ErrorCode::internal, 99}));  // cleared first
    EXPECT_TRUE(std::is_sorted(disks.begin(), disks.end(),
                               [](const DiskInfo& a, const DiskInfo& b) { return a.number < b.number; }));
    for (const DiskInfo& disk : disks) {
        EXPECT_GE(disk.sectorSize, 512u) << disk.number;
        EXPECT_GE(disk.physicalSectorSize, disk.sectorSize) << disk.number;
        EXPECT_LE(disk.layout, 3) << disk.number;
        EXPECT_FALSE(disk.devicePath.empty());
        EXPECT_TRUE(std::is_sorted(disk.volumes.begin(), disk.volumes.end(),
                                   [](const VolumeInfo& a, const VolumeInfo& b) { return a.offset < b.offset; }));
    }
    // Without an error record the same call still works.
    (void)EnumerateDisks(nullptr);
}

// Other programs attach and detach disks meanwhile (loop devices above all): a listed disk opens as
// the disk listed, or not at all.
TEST(MachineDisks, EveryListedDiskOpensAsListedOrFailsCleanly) {
    for (const DiskInfo& disk : EnumerateDisks(nullptr)) {
        const OpenResult opened = OpenListedDisk(disk);
        if (!opened.result.ok()) {
            // Not allowed to read this disk here (not elevated), or it went away: no device then.
            EXPECT_EQ(opened.device, nullptr) << disk.number;
            continue;
        }
        ASSERT_NE(opened.device, nullptr);
        const SourceInfo& info = opened.device->Info();
        SCOPED_TRACE("listed " + platform::WideToUtf8(disk.devicePath) + ", opened " + platform::WideToUtf8(info.path) +
                     " (" + info.id + ")");
        EXPECT_EQ(info.path, disk.devicePath);
        EXPECT_EQ(info.serial, disk.serial);
        EXPECT_EQ(info.backingFile, disk.backingFile);
        // Windows names a disk by its descriptor's model; the listing keeps the friendly name where
        // the descriptor has none.
        EXPECT_TRUE(info.model.empty() || info.model == disk.model) << platform::WideToUtf8(info.model);
        EXPECT_EQ(info.id, DiskIdentity(info.model, disk.serial, disk.size));
        EXPECT_EQ(info.kind, SourceKind::Disk);
        EXPECT_EQ(info.diskNumber, disk.number);
        EXPECT_EQ(info.parentDiskNumber, disk.number);
        EXPECT_EQ(info.path, info.parentPath);
        EXPECT_EQ(opened.device->Size() % opened.device->SectorSize(), 0u);
        EXPECT_EQ(opened.result, Result::Ok());
    }
}

TEST(MachineDisks, MissingDiskNumberFailsWithoutADevice) {
    const OpenResult opened = OpenDisk(99999);
    EXPECT_EQ(opened.device, nullptr);
    EXPECT_FALSE(opened.result.ok());
    EXPECT_NE(opened.result.detail, 0u);
}

TEST(MachineDisks, DeleteNotificationSettingIsATriState) {
    const std::uint8_t value = ReadFileSystemControlDword(L"DisableDeleteNotification");
    EXPECT_TRUE(value == 0 || value == 1 || value == 255) << int(value);
    EXPECT_EQ(ReadFileSystemControlDword(L"VelmoraNoSuchValue"), platform::UsesSysfsDisks() ? 255 : 0);
}

}  // namespace
}  // namespace velmora::engine::io
