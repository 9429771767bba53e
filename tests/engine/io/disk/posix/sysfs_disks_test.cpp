// The Linux enumeration against a sysfs, /dev and mountinfo tree built by the test: an NVMe disk,
// a removable USB stick, a read-only SATA disk, a disk that vanished half-way and entries that are
// not whole disks.
#include "engine/io/disk/sysfs_disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/io/open_source.h"
#include "support/fixtures.h"

namespace velmora::engine::io {
namespace sysfs_disks_test {

namespace fs = std::filesystem;

// Each test gets a fresh tree with four disks to be listed (sdb, sdc, loop1, nvme0n1) and some
// entries to be passed over. A test adds to it or replaces files before it enumerates, since the
// enumeration reads the tree at the time of the call.
class FakeSysfs : public ::testing::Test {
protected:
    // All four roots point into the scratch folder, so the result does not depend on the disks of
    // the machine running the test.
    void SetUp() override {
        roots_.sysfs = scratch_.Wide(L"sys");
        roots_.mountInfo = scratch_.Wide(L"mountinfo");
        roots_.dev = scratch_.Wide(L"dev");
        roots_.udevData = scratch_.Wide(L"udev");
        fs::create_directories(Root() / "sys/class/block");
        fs::create_directories(Root() / "dev/disk/by-label");
        fs::create_directories(Root() / "udev");

        // The size attribute counts units of 512 bytes even though the logical block size here is
        // 4096. The blanks around model and serial are there to be trimmed.
        Disk("nvme0n1", {{"size", "1953525168"},
                         {"queue/logical_block_size", "4096"},
                         {"queue/physical_block_size", "4096"},
                         {"queue/rotational", "0"},
                         {"queue/discard_max_bytes", "2199023255040"},
                         {"removable", "0"},
                         {"ro", "0"},
                         {"dev", "259:0"},
                         {"device/model", "Fastdisk SSD 980 PRO 1TB                "},
                         {"device/serial", "  S5P2NG0R123456  "}});
        Partition("nvme0n1", "nvme0n1p1", "259:1", 2048, 1048576);
        Partition("nvme0n1", "nvme0n1p2", "259:2", 1050624, 1952474511);
        // A udev record is found by the device number: b259:0 belongs to the entry whose dev
        // attribute says 259:0. The partition table type gives the disk's layout, and the \x20 in
        // a label stands for a blank.
        Write("udev/b259:0", "E:ID_PART_TABLE_TYPE=gpt\n");
        Write("udev/b259:1", "E:ID_FS_TYPE=vfat\nE:ID_FS_LABEL_ENC=EFI\\x20SYSTEM\n");

        // A USB stick: its class entry is a link into the USB part of the device tree.
        const std::string usbDevice = "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host3/block/sdb";
        // No attribute names the bus; the usb2 part of the path behind the link is the only sign
        // of it. The block size files are left out on purpose, so both sector sizes must fall back
        // to 512.
        DiskAt(usbDevice, "sdb", {{"size", "30031872"},
                                  {"queue/rotational", "1"},
                                  {"queue/discard_max_bytes", "0"},
                                  {"removable", "1"},
                                  {"ro", "0"},
                                  {"dev", "8:16"},
                                  {"device/vendor", "Stickco "},
                                  {"device/model", "Cruzer Blade    "}});
        PartitionAt(usbDevice, "sdb1", "8:17", 2048, 30029824);
        // The link's name is the escaped label and its target names the partition. The target does
        // not exist in this tree, so the label must be found from the link itself, without opening
        // the node.
        fs::create_directory_symlink("../../sdb1", Root() / "dev/disk/by-label/USB\\x20STICK");

        // A write-protected SATA disk holding the root file system.
        const std::string ataDevice = "sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/block/sdc";
        // There is no discard_max_bytes here, unlike the stick's 0: trim must come out as unknown,
        // not as unsupported.
        DiskAt(ataDevice, "sdc", {{"size", "1953525168"},
                                  {"queue/rotational", "1"},
                                  {"removable", "0"},
                                  {"ro", "1"},
                                  {"dev", "8:32"},
                                  {"device/vendor", "ATA     "},
                                  {"device/model", "ST1000DM003-1CH1"}});
        PartitionAt(ataDevice, "sdc1", "8:33", 2048, 1953523120);

        // Not whole disks, or loop devices without a backing file.
        Disk("sr0", {{"size", "2097152"}});
        Disk("dm-0", {{"size", "2097152"}});
        Disk("loop0", {{"size", "0"}});
        Disk("loop1", {{"size", "131072"}, {"loop/backing_file", "/srv/images/a.img"}, {"dev", "7:1"}});
        // The partition's own class entry must neither be listed as a disk nor take up a number.
        fs::create_directories(Root() / "sys/class/block/sdc1");

        // Lines are matched to partitions by device number. The one mounted at / makes sdc the
        // system disk, and the second line for 8:33 must not add another volume. sdb1 and sdc1
        // have no udev record, so their file system type comes from here. The \040 is an escaped
        // blank, and the last line must be skipped without losing the others.
        Write("mountinfo",
              "22 1 8:33 / / rw,relatime shared:1 - ext4 /dev/sdc1 rw\n"
              "23 22 8:33 /home /srv/home rw - ext4 /dev/sdc1 rw\n"
              "40 22 8:17 / /media/usb\\040stick rw,nosuid - vfat /dev/sdb1 rw\n"
              "41 22 0:50 / /proc rw - proc proc rw\n"
              "garbage line without separator\n");
    }

    [[nodiscard]] fs::path Root() const { return scratch_.path(); }

    // Creates missing parent folders and replaces a file that exists already, which lets a test
    // swap the whole mountinfo.
    void Write(const std::string& relative, const std::string& text) const {
        const fs::path path = Root() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // The newline is added because sysfs attributes end with one, so the reader has to strip it.
    // The folder is also created when no files are given.
    void Disk(const std::string& name, std::initializer_list<std::pair<std::string, std::string>> files) const {
        for (const auto& [file, text] : files) Write("sys/class/block/" + name + "/" + file, text + "\n");
        fs::create_directories(Root() / "sys/class/block" / name);
    }

    // The attributes go into the device folder and the class entry is only a link to it, as in a
    // real sysfs. substr(4) drops the leading "sys/", so that "../../devices/..." resolves from
    // sys/class/block.
    void DiskAt(const std::string& device, const std::string& name,
                std::initializer_list<std::pair<std::string, std::string>> files) const {
        for (const auto& [file, text] : files) Write(device + "/" + file, text + "\n");
        fs::create_directory_symlink("../../" + device.substr(4), Root() / "sys/class/block" / name);
    }

    void Partition(const std::string& disk, const std::string& name, const std::string& dev, std::uint64_t start,
                   std::uint64_t size) const {
        PartitionAt("sys/class/block/" + disk, name, dev, start, size);
    }

    // Start and size are in units of 512 bytes, like the disk's size. The "partition" file marks
    // the folder as a partition; it says 1 for each of them, so nothing may rely on it as a
    // distinct number.
    void PartitionAt(const std::string& diskDir, const std::string& name, const std::string& dev,
                     std::uint64_t start, std::uint64_t size) const {
        const std::string dir = diskDir + "/" + name + "/";
        Write(dir + "partition", "1\n");
        Write(dir + "start", std::to_string(start) + "\n");
        Write(dir + "size", std::to_string(size) + "\n");
        Write(dir + "dev", dev + "\n");
    }

    // The result points into the caller's vector and is valid only as long as that lives; null
    // means the disk was not listed.
    [[nodiscard]] const DiskInfo* Find(const std::vector<DiskInfo>& disks, const std::string& name) const {
        const std::wstring path = roots_.dev + L"/" + test::ToWide(name);
        const auto found = std::find_if(disks.begin(), disks.end(), [&](const DiskInfo& d) { return d.devicePath == path; });
        return found == disks.end() ? nullptr : &*found;
    }

    test::ScratchDir scratch_;
    SysfsRoots roots_;
};

// The expected order is not alphabetical: the shorter names come first, so sdb and sdc precede
// loop1, and nvme0n1 is last.
TEST_F(FakeSysfs, ListsWholeDisksInStableOrder) {
    Result error;
    const auto disks = EnumerateSysfsDisks(roots_, &error);
    std::vector<std::wstring> names;
    std::vector<std::uint32_t> numbers;
    for (const auto& d : disks) {
        // Cuts off the device folder and the separator after it, leaving the bare name.
        names.push_back(d.devicePath.substr(roots_.dev.size() + 1));
        numbers.push_back(d.number);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"sdb", L"sdc", L"loop1", L"nvme0n1"}));
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // No /dev nodes in the fake tree: the first failure is the missing node, yet nothing is lost.
    EXPECT_EQ(error.code, ErrorCode::not_found);
}

TEST_F(FakeSysfs, NvmeDisk) {
    const auto disks = EnumerateSysfsDisks(roots_, nullptr);
    const DiskInfo* d = Find(disks, "nvme0n1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->busKind, BusKind::Nvme);
    EXPECT_EQ(d->model, L"Fastdisk SSD 980 PRO 1TB");
    EXPECT_EQ(d->serial, L"S5P2NG0R123456");
    EXPECT_EQ(d->backingFile, L"");
    // 1953525168 units of 512 bytes are 1000204886016 bytes; multiplying by the 4096-byte sector
    // size would give eight times too much.
    EXPECT_EQ(d->size, 1953525168ull * 512);
    EXPECT_EQ(d->sectorSize, 4096u);
    EXPECT_EQ(d->physicalSectorSize, 4096u);
    EXPECT_EQ(d->trim, 1);
    // The inverse of the rotational attribute: 0 there means that seeking costs nothing.
    EXPECT_EQ(d->noSeekPenalty, 1);
    EXPECT_EQ(d->isRemovable, 0);
    EXPECT_EQ(d->isReadOnly, 0);
    EXPECT_EQ(d->isVirtual, 0);
    EXPECT_EQ(d->isSystemDisk, 0);
    EXPECT_EQ(d->layout, 3);
    ASSERT_EQ(d->volumes.size(), 2u);
    EXPECT_EQ(d->volumes[0].volumeName, roots_.dev + L"/nvme0n1p1");
    EXPECT_EQ(d->volumes[0].offset, 2048u * 512);
    EXPECT_EQ(d->volumes[0].length, 1048576u * 512);
    EXPECT_EQ(d->volumes[0].fileSystem, L"vfat");
    EXPECT_EQ(d->volumes[0].label, L"EFI SYSTEM");
    EXPECT_EQ(d->volumes[1].offset, 1050624u * 512);
    // This product does not fit in 32 bits, hence the 64-bit constant; the smaller partition
    // values above do fit.
    EXPECT_EQ(d->volumes[1].length, 1952474511ull * 512);
}

TEST_F(FakeSysfs, RemovableUsbDisk) {
    const auto disks = EnumerateSysfsDisks(roots_, nullptr);
    const DiskInfo* d = Find(disks, "sdb");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->busKind, BusKind::Usb);
    // Vendor and model are trimmed one by one and then joined with a single blank.
    EXPECT_EQ(d->model, L"Stickco Cruzer Blade");
    EXPECT_EQ(d->isRemovable, 1);
    EXPECT_EQ(d->trim, 0);
    EXPECT_EQ(d->noSeekPenalty, 0);
    EXPECT_EQ(d->sectorSize, 512u);
    EXPECT_EQ(d->physicalSectorSize, 512u);
    ASSERT_EQ(d->volumes.size(), 1u);
    EXPECT_EQ(d->volumes[0].fileSystem, L"vfat");
    EXPECT_EQ(d->volumes[0].label, L"USB STICK");
    EXPECT_EQ(d->volumes[0].isSystem, 0);
    EXPECT_EQ(d->isSystemDisk, 0);
}

TEST_F(FakeSysfs, ReadOnlySystemDisk) {
    const auto disks = EnumerateSysfsDisks(roots_, nullptr);
    const DiskInfo* d = Find(disks, "sdc");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->busKind, BusKind::Sata);
    EXPECT_EQ(d->model, L"ATA ST1000DM003-1CH1");
    EXPECT_EQ(d->isReadOnly, 1);
    EXPECT_EQ(d->isRemovable, 0);
    EXPECT_EQ(d->trim, 255);  // no discard facts
    ASSERT_EQ(d->volumes.size(), 1u);
    EXPECT_EQ(d->volumes[0].fileSystem, L"ext4");
    // Set by the mount at /, and carried over from the volume to the disk.
    EXPECT_EQ(d->volumes[0].isSystem, 1);
    EXPECT_EQ(d->isSystemDisk, 1);
}

TEST_F(FakeSysfs, VanishedDiskKeepsTheOthersNumbers) {
    // sdd is listed but its attributes are gone: it is left out and its place is not reused.
    fs::create_directories(Root() / "sys/class/block/sdd");
    Result error;
    const auto disks = EnumerateSysfsDisks(roots_, &error);
    EXPECT_EQ(Find(disks, "sdd"), nullptr);
    ASSERT_NE(Find(disks, "nvme0n1"), nullptr);
    // sdd would be number 2, between sdc and loop1. Its number stays unused, so loop1 is 3 and
    // nvme0n1 is 4, and a number keeps its meaning even when a disk drops out during the listing.
    EXPECT_EQ(Find(disks, "sdc")->number, 1u);
    EXPECT_EQ(Find(disks, "loop1")->number, 3u);
    EXPECT_EQ(Find(disks, "nvme0n1")->number, 4u);
    EXPECT_FALSE(error.ok());
}

TEST_F(FakeSysfs, UnreadableSizeLeavesTheDiskOut) {
    Disk("sde", {{"size", "twelve"}});
    Disk("sdf", {{"size", "99999999999999999999999"}});  // does not fit in 64 bits
    Result error;
    const auto disks = EnumerateSysfsDisks(roots_, &error);
    EXPECT_EQ(Find(disks, "sde"), nullptr);
    EXPECT_EQ(Find(disks, "sdf"), nullptr);
    // Just the four disks of the fixture remain: a size that cannot be read drops its own disk and
    // no other.
    EXPECT_EQ(disks.size(), 4u);
    EXPECT_FALSE(error.ok());
}

TEST_F(FakeSysfs, FileSystemOnTheWholeDisk) {
    // Replaces the fixture's whole mount table. 7:1 is the device number of loop1 itself, not of a
    // partition, so the disk must get one volume that starts at 0 and covers it entirely.
    Write("mountinfo", "22 1 7:1 / /srv/image rw - ext4 /dev/loop1 rw\n");
    const auto disks = EnumerateSysfsDisks(roots_, nullptr);
    const DiskInfo* d = Find(disks, "loop1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->busKind, BusKind::Virtual);
    EXPECT_EQ(d->isVirtual, 1);
    EXPECT_EQ(d->backingFile, L"/srv/images/a.img");
    EXPECT_EQ(d->layout, 1);
    ASSERT_EQ(d->volumes.size(), 1u);
    EXPECT_EQ(d->volumes[0].offset, 0u);
    EXPECT_EQ(d->volumes[0].length, d->size);
    EXPECT_EQ(d->volumes[0].fileSystem, L"ext4");
    EXPECT_EQ(d->isSystemDisk, 0);
    // The root file system moved away: sdc is no longer the system disk.
    EXPECT_EQ(Find(disks, "sdc")->isSystemDisk, 0);
}

TEST_F(FakeSysfs, PartitionPastTheDiskEndIsClipped) {
    // The partition would end at 1953625000, but the disk ends at 1953525168, so 168 units, or
    // 86016 bytes, are left of it.
    Partition("nvme0n1", "nvme0n1p3", "259:3", 1953525000, 100000);
    Partition("nvme0n1", "nvme0n1p4", "259:4", 0xFFFFFFFFFFFFFFull, 1);  // start overflows in bytes
    const auto disks = EnumerateSysfsDisks(roots_, nullptr);
    const DiskInfo* d = Find(disks, "nvme0n1");
    ASSERT_NE(d, nullptr);
    // The fixture's two partitions and the clipped one; the partition whose start overflows is
    // dropped, not wrapped round to a small offset.
    ASSERT_EQ(d->volumes.size(), 3u);
    EXPECT_EQ(d->volumes[2].offset + d->volumes[2].length, d->size);
}

TEST_F(FakeSysfs, FifoNodeNeitherHangsNorCounts) {
    // A FIFO without a writer would block a blocking open forever; the probe opens without waiting,
    // sees no block device and keeps what sysfs told.
    const std::string fifo = (Root() / "dev/nvme0n1").string();
    // The FIFO takes the place where the disk's device node is expected, so the probe really meets
    // it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto disks = EnumerateSysfsDisks(roots_, nullptr);
    const DiskInfo* d = Find(disks, "nvme0n1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 1953525168ull * 512);

    // OpenDisk opens what it finds read-only; a FIFO is not a disk and fails without a device.
    const OpenResult opened = OpenSysfsDisk(d->number, roots_);
    EXPECT_EQ(opened.device, nullptr);
    EXPECT_FALSE(opened.result.ok());
}

TEST_F(FakeSysfs, MissingTreeIsAnErrorNotACrash) {
    SysfsRoots missing = roots_;
    // Only the sysfs root is moved; the mount table and the device folder still exist, so the
    // error must come from the missing tree.
    missing.sysfs = scratch_.Wide(L"nowhere");
    Result error;
    EXPECT_TRUE(EnumerateSysfsDisks(missing, &error).empty());
    EXPECT_EQ(error.code, ErrorCode::not_found);
    // Opening by number needs the listing, so it reports the listing's error and gives no device.
    const OpenResult opened = OpenSysfsDisk(0, missing);
    EXPECT_EQ(opened.device, nullptr);
    EXPECT_EQ(opened.result.code, ErrorCode::not_found);
}

}  // namespace
}  // namespace velmora::engine::io
