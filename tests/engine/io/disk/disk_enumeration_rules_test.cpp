// The Windows disk enumeration and its merge rules against a scripted system: interfaces, disks
// answering their number and geometry, volumes answering their extents, mount paths and labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/storage_descriptors.h"

namespace velmora::engine::io {
namespace disk_enumeration_rules_test {

using engine::StoreU32Le;
using engine::StoreU64Le;

// One physical disk as its device answers. Several may carry the same number, since the map that
// holds them is keyed by interface path.
struct FakeDisk {
    std::uint32_t number = 0;
    std::uint64_t size = 0;
    std::uint32_t openError = 0;    // both opens fail with it
    bool readOpenFails = false;     // only the open with read access fails (5)
    std::uint32_t numberError = 0;  // the device-number query fails with it
};

// One piece of a volume: the disk number it lies on, with offset and length in bytes on that disk.
struct FakeExtent {
    std::uint32_t disk = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct FakeVolume {
    std::wstring name;  // "\\?\Volume{...}\"
    std::vector<FakeExtent> extents;
    std::vector<std::wstring> mountPaths;
    std::wstring label;
    std::wstring fileSystem = L"NTFS";
    // When not zero, the label query returns this code and hands back an empty file system name,
    // though the label is still filled in.
    std::uint32_t informationError = 0;
};

// The scripted system behind the enumeration. Calls() hands out callbacks that keep a pointer to
// this object, so it must outlive them and stay where it is.
struct FakeSystem {
    std::vector<std::wstring> interfaces;
    std::uint32_t interfaceFirstError = 0;
    std::map<std::wstring, FakeDisk> disks;
    std::vector<FakeVolume> volumes;
    std::wstring systemVolume;

    [[nodiscard]] DiskSystemCalls Calls() const {
        DiskSystemCalls calls;
        calls.listInterfaces = [this](std::vector<platform::DiskInterface>& out, std::uint32_t& firstError) {
            out.clear();
            // The blanks in front and the tab behind are there to be trimmed: the last tests
            // expect "Friendly if-q" from them.
            for (const std::wstring& path : interfaces) out.push_back({path, L"  Friendly " + path + L"\t", false});
            // The listing succeeds even when this is set: the error travels beside the paths, and
            // the disks that were found are still handed over.
            firstError = interfaceFirstError;
            return 0u;
        };
        // Serves disks and volumes through one entry point: the path is looked up among the disk
        // interfaces first, then among the volumes. On failure the control function is left
        // untouched.
        calls.openForQuery = [this](const std::wstring& path, bool readAccess, DeviceControlFn& control) {
            if (const auto disk = disks.find(path); disk != disks.end()) {
                if (disk->second.openError != 0) return disk->second.openError;
                // 5 is ERROR_ACCESS_DENIED. An open without read access still works on such a
                // disk, so its number and size can be queried.
                if (readAccess && disk->second.readOpenFails) return 5u;
                control = DiskControl(disk->second);
                return 0u;
            }
            for (const FakeVolume& volume : volumes) {
                // Volume names end in a backslash, but the device is opened without it; on Windows
                // the name with the backslash means the root directory. A caller that forgets to
                // cut it gets 2, ERROR_FILE_NOT_FOUND.
                if (volume.name.substr(0, volume.name.size() - 1) == path) {
                    control = VolumeControl(volume);
                    return 0u;
                }
            }
            return 2u;
        };
        calls.listVolumeNames = [this](std::vector<std::wstring>& names, bool& complete) {
            names.clear();
            for (const FakeVolume& volume : volumes) names.push_back(volume.name);
            complete = true;
            return 0u;
        };
        calls.volumeMountPaths = [this](const std::wstring& name, std::vector<std::wstring>& paths) {
            paths = Volume(name).mountPaths;
            return 0u;
        };
        calls.volumeLabelAndFileSystem = [this](const std::wstring& name, std::wstring& label, std::wstring& fs) {
            const FakeVolume& volume = Volume(name);
            label = volume.label;
            fs = volume.informationError == 0 ? volume.fileSystem : std::wstring();
            return volume.informationError;
        };
        calls.systemVolumeName = [this] { return systemVolume; };
        return calls;
    }

private:
    const FakeVolume& Volume(const std::wstring& name) const {
        for (const FakeVolume& volume : volumes) {
            if (volume.name == name) return volume;
        }
        // Static because a reference is returned: a local object would be gone by the time the
        // caller reads it. An unknown name thus gives a volume with no paths.
        static const FakeVolume none;
        return none;
    }

    // Takes the disk by value and captures the copy, so the returned function does not depend on
    // the map entry it came from.
    static DeviceControlFn DiskControl(FakeDisk disk) {
        return [disk](std::uint32_t code, const void*, std::uint32_t, void* out, std::uint32_t outBytes,
                      std::uint32_t* returned) -> std::uint32_t {
            auto* bytes = static_cast<std::uint8_t*>(out);
            if (code == kIoctlStorageGetDeviceNumber) {
                if (disk.numberError != 0) return disk.numberError;
                // 122 is ERROR_INSUFFICIENT_BUFFER. The answer is a 12-byte STORAGE_DEVICE_NUMBER:
                // device type, disk number at byte 4, then the partition number.
                if (outBytes < 12) return 122;
                std::memset(bytes, 0, 12);
                StoreU32Le(bytes + 4, disk.number);
                if (returned != nullptr) *returned = 12;
                return 0;
            }
            if (code == kIoctlDiskGetDriveGeometryEx) {
                if (outBytes < 32) return 122;
                std::memset(bytes, 0, 32);
                // In DISK_GEOMETRY_EX the bytes per sector sit at 20, the end of the 24-byte
                // geometry, and the disk size follows at 24.
                StoreU32Le(bytes + 20, 512);
                StoreU64Le(bytes + 24, disk.size);
                if (returned != nullptr) *returned = 32;
                return 0;
            }
            return 1;  // ERROR_INVALID_FUNCTION: no descriptors, layout or attributes
        };
    }

    static DeviceControlFn VolumeControl(FakeVolume volume) {
        return [volume](std::uint32_t code, const void*, std::uint32_t, void* out, std::uint32_t outBytes,
                        std::uint32_t* returned) -> std::uint32_t {
            if (code != kIoctlVolumeGetVolumeDiskExtents) return 1;
            // VOLUME_DISK_EXTENTS has 8 bytes of count and padding, then 24 bytes per extent, so a
            // volume on two disks needs 8 + 48 = 56 bytes.
            const auto need = static_cast<std::uint32_t>(8 + 24 * volume.extents.size());
            // 234 is ERROR_MORE_DATA. Nothing is written here, not even the count, so the caller
            // cannot learn the needed size from the buffer and has to retry with a larger one.
            if (outBytes < need) return 234;
            auto* bytes = static_cast<std::uint8_t*>(out);
            std::memset(bytes, 0, need);
            StoreU32Le(bytes, static_cast<std::uint32_t>(volume.extents.size()));
            for (std::size_t i = 0; i < volume.extents.size(); ++i) {
                // Within an extent the disk number is at 0, the offset at 8 after padding, and the
                // length at 16, which gives the bases 8, 16 and 24.
                StoreU32Le(bytes + 8 + 24 * i, volume.extents[i].disk);
                StoreU64Le(bytes + 16 + 24 * i, volume.extents[i].offset);
                StoreU64Le(bytes + 24 + 24 * i, volume.extents[i].length);
            }
            if (returned != nullptr) *returned = need;
            return 0;
        };
    }
};

constexpr std::uint64_t kMiB = 1024 * 1024;

// One expected volume entry, flattened with the number of the disk it hangs on. The letter is 0
// when no mount path is a drive root.
struct VolumeWant {
    std::uint32_t disk;
    std::wstring name;
    std::uint64_t offset;
    std::uint64_t length;
    wchar_t letter;
    std::wstring fileSystem;
};

// One merge rule: the scripted system, and the disks, volumes and first error the enumeration must
// make of it.
struct Row {
    const char* rule;
    FakeSystem system;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> disks;  // number, size, in order
    std::vector<VolumeWant> volumes;                              // per disk, in offset order
    std::vector<std::uint32_t> systemDisks;
    std::uint32_t error;  // Win32 detail of the first failure recorded, 0 for none
};

std::vector<Row> Rows() {
    std::vector<Row> rows;
    {
        Row row{"a disk number met twice keeps the record read last", {}, {{1, 200 * kMiB}}, {}, {}, 0};
        // Both interfaces answer number 1. They are read in this order, so if-b's 200 MiB replaces
        // if-a's 100 MiB and a single disk remains.
        row.system.interfaces = {L"if-a", L"if-b"};
        row.system.disks[L"if-a"] = {1, 100 * kMiB};
        row.system.disks[L"if-b"] = {1, 200 * kMiB};
        rows.push_back(row);
    }
    {
        Row row{"a spanned volume appears on every disk that holds a piece of it",
                {},
                {{0, 64 * kMiB}, {1, 64 * kMiB}},
                {{0, L"\\\\?\\Volume{span}\\", 8 * kMiB, 10 * kMiB, L'D', L"NTFS"},
                 {1, L"\\\\?\\Volume{span}\\", 1 * kMiB, 20 * kMiB, L'D', L"NTFS"}},
                {},
                0};
        row.system.interfaces = {L"if-0", L"if-1"};
        row.system.disks[L"if-0"] = {0, 64 * kMiB};
        row.system.disks[L"if-1"] = {1, 64 * kMiB};
        // The mount path is in lower case while the expected letter is 'D', so the letter must be
        // raised to upper case. Each disk gets only its own extent, with that extent's offset and
        // length.
        row.system.volumes = {{L"\\\\?\\Volume{span}\\", {{0, 8 * kMiB, 10 * kMiB}, {1, 1 * kMiB, 20 * kMiB}}, {L"d:\\"}}};
        rows.push_back(row);
    }
    {
        Row row{"volumes without a letter are listed, sorted by offset; an unknown file system is RAW",
                {},
                {{2, 64 * kMiB}},
                {{2, L"\\\\?\\Volume{a}\\", 1 * kMiB, kMiB, 0, L"NTFS"},
                 {2, L"\\\\?\\Volume{b}\\", 4 * kMiB, kMiB, 0, L"RAW"},
                 {2, L"\\\\?\\Volume{c}\\", 9 * kMiB, kMiB, L'E', L"FAT32"}},
                {},
                0};
        row.system.interfaces = {L"if-2"};
        row.system.disks[L"if-2"] = {2, 64 * kMiB};
        // Listed out of offset order on purpose. Volume c has a folder mount before its root, and
        // the C of that folder must not become its letter. The zero-length extent of volume a adds
        // no entry, and the last volume lies on disk 7, which no interface answers for, so it is
        // dropped.
        row.system.volumes = {
            {L"\\\\?\\Volume{c}\\", {{2, 9 * kMiB, kMiB}}, {L"C:\\mnt\\x\\", L"e:\\"}, L"", L"FAT32"},
            {L"\\\\?\\Volume{b}\\", {{2, 4 * kMiB, kMiB}}, {}, L"", L"", 1005},
            {L"\\\\?\\Volume{a}\\", {{2, 1 * kMiB, kMiB}, {2, 30 * kMiB, 0}}, {L"C:\\mounted\\here\\"}},
            {L"\\\\?\\Volume{elsewhere}\\", {{7, 0, kMiB}}, {L"F:\\"}},
        };
        rows.push_back(row);
    }
    {
        Row row{"the first failure is the one recorded; a disk readable only for queries is still listed",
                {},
                {{3, 32 * kMiB}, {4, 16 * kMiB}},
                {},
                {},
                21};
        // Four failures compete: 21 from opening if-gone, 1117 from if-nonumber's number query, 5
        // from if-3's read open and 13 from the interface listing. The row expects 21 to be kept.
        // The first two disks have no usable number and are left out, while if-3 stays.
        row.system.interfaces = {L"if-gone", L"if-nonumber", L"if-3", L"if-4"};
        row.system.disks[L"if-gone"] = {9, 0, 21};
        row.system.disks[L"if-nonumber"] = {8, 0, 0, false, 1117};
        row.system.disks[L"if-3"] = {3, 32 * kMiB, 0, true};
        row.system.disks[L"if-4"] = {4, 16 * kMiB};
        row.system.interfaceFirstError = 13;
        rows.push_back(row);
    }
    {
        Row row{"the volume of the Windows directory marks its disk",
                {},
                {{0, 64 * kMiB}, {5, 64 * kMiB}},
                {{5, L"\\\\?\\Volume{sys}\\", kMiB, 32 * kMiB, L'C', L"NTFS"}},
                {5},
                0};
        // Disk 5 is found before disk 0, yet the expected list starts with 0: the result is
        // ordered by number, not by discovery.
        row.system.interfaces = {L"if-5", L"if-0"};
        row.system.disks[L"if-5"] = {5, 64 * kMiB};
        row.system.disks[L"if-0"] = {0, 64 * kMiB};
        row.system.volumes = {{L"\\\\?\\Volume{sys}\\", {{5, kMiB, 32 * kMiB}}, {L"C:\\"}}};
        // Written in a different case from the volume's own name, so the match that marks disk 5
        // has to ignore case.
        row.system.systemVolume = L"\\\\?\\volume{SYS}\\";
        rows.push_back(row);
    }
    return rows;
}

TEST(DiskEnumerationRules, MergeOfDisksAndVolumesAsATable) {
    // The vector from Rows() lives until the loop ends, which keeps each row.system valid while
    // its callbacks point into it.
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.rule);
        Result error;
        const std::vector<DiskInfo> disks = EnumerateWindowsDisks(row.system.Calls(), &error);
        // Asserted rather than expected, because the loop below indexes row.disks by the position
        // of the returned disk. The volume count is guarded the same way.
        ASSERT_EQ(disks.size(), row.disks.size());
        std::vector<VolumeWant> volumes;
        for (std::size_t i = 0; i < disks.size(); ++i) {
            EXPECT_EQ(disks[i].number, row.disks[i].first);
            EXPECT_EQ(disks[i].size, row.disks[i].second);
            // The path is built from the disk number; the interface path that led to the disk is
            // not what is reported.
            EXPECT_EQ(disks[i].devicePath, L"\\\\.\\PhysicalDrive" + std::to_wstring(disks[i].number));
            const bool system = std::find(row.systemDisks.begin(), row.systemDisks.end(), disks[i].number) !=
                                row.systemDisks.end();
            EXPECT_EQ(disks[i].isSystemDisk, system ? 1 : 0) << disks[i].number;
            for (const VolumeInfo& v : disks[i].volumes) {
                // Volumes are gathered disk by disk in the order returned and never sorted here,
                // so a wrong order within a disk fails the comparison below.
                volumes.push_back({disks[i].number, v.volumeName, v.offset, v.length, v.driveLetter, v.fileSystem});
            }
        }
        ASSERT_EQ(volumes.size(), row.volumes.size());
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            EXPECT_EQ(volumes[i].disk, row.volumes[i].disk) << i;
            EXPECT_EQ(volumes[i].name, row.volumes[i].name) << i;
            EXPECT_EQ(volumes[i].offset, row.volumes[i].offset) << i;
            EXPECT_EQ(volumes[i].length, row.volumes[i].length) << i;
            EXPECT_EQ(volumes[i].letter, row.volumes[i].letter) << i;
            EXPECT_EQ(volumes[i].fileSystem, row.volumes[i].fileSystem) << i;
        }
        EXPECT_EQ(error.detail, row.error);
        // A recorded failure does not empty the list: the row with error 21 still has two disks
        // checked above.
        EXPECT_EQ(error.ok(), row.error == 0);
    }
}

TEST(DiskEnumerationRules, FriendlyNameIsTrimmedAndADiskWithoutReadAccessHasNoLayout) {
    FakeSystem system;
    system.interfaces = {L"if-q"};
    system.disks[L"if-q"] = {6, 8 * kMiB, 0, true};
    Result error;
    DiskInfo disk;
    // Succeeds although the read open is refused: number and size come through the query-only
    // open, the layout stays 0, and the refusal is still told as detail 5.
    ASSERT_TRUE(ReadDiskDetails(system.Calls(), L"if-q", disk, &error));
    EXPECT_EQ(disk.number, 6u);
    EXPECT_EQ(disk.layout, 0);
    EXPECT_EQ(disk.isReadOnly, 0);
    EXPECT_EQ(error.detail, 5u);
    // Passing no error object is allowed; the same refusal then goes unreported and the disk is
    // listed all the same.
    const std::vector<DiskInfo> disks = EnumerateWindowsDisks(system.Calls(), nullptr);
    ASSERT_EQ(disks.size(), 1u);
    // The scripted disk answers no descriptor query, so the model falls back to the interface's
    // friendly name, with its blanks and tab cut off.
    EXPECT_EQ(disks[0].model, L"Friendly if-q");
}

// A disk removed leaves its number to the next one attached: what answers at a listed disk's number
// is that disk only when it tells the serial, bus and size the listing read, and the model where its
// descriptor names one (the listing shows the friendly name where the descriptor has none).
TEST(DiskEnumerationRules, OnlyTheListedDiskAnswersAsListedAtItsNumber) {
    DiskInfo listed;
    listed.number = 2;
    listed.model = L"Acme SSD 1TB";
    listed.serial = L"A1";
    listed.busKind = BusKind::Nvme;
    listed.size = 1'000'204'886'016ull;
    const DiskProperties same{1, L"Acme SSD 1TB", L"A1", BusKind::Nvme};
    // Each case changes one property of a fresh copy, so a wrong answer points at that property
    // alone.
    const auto with = [&](auto change) {
        DiskProperties now = same;
        change(now);
        return now;
    };
    struct Case {
        const char* what;
        DiskProperties now;
        std::uint64_t size;
        bool answers;
    };
    // Missing values are not treated alike: an empty model is let through, while an empty serial
    // or a size of 0 counts as a mismatch. Half the size fails even with serial, model and bus all
    // equal.
    const Case cases[] = {
        {"the listed disk", same, listed.size, true},
        {"the listed disk, its descriptor without a model", with([](DiskProperties& p) { p.model.clear(); }),
         listed.size, true},
        {"another disk of its model and size", with([](DiskProperties& p) { p.serial = L"B2"; }), listed.size, false},
        {"a disk without a serial", with([](DiskProperties& p) { p.serial.clear(); }), listed.size, false},
        {"another model", with([](DiskProperties& p) { p.model = L"Other SSD"; }), listed.size, false},
        {"another bus", with([](DiskProperties& p) { p.busKind = BusKind::Usb; }), listed.size, false},
        {"another size", same, listed.size / 2, false},
        {"no size told", same, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnswersAsListed(listed, c.now, c.size), c.answers) << c.what;
    }
}

}  // namespace
}  // namespace velmora::engine::io
