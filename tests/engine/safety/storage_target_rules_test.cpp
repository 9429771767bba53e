// The target check's storage rules (how Linux answers) against scripted storage layers.
#include "engine/safety/storage_target_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "target_check_printer.h"

namespace velmora::engine::safety::detail {
namespace storage_target_rules_test {

using platform::StorageLayer;
using platform::StorageLocation;

// Answers a successful lookup. The layers run from the file system that holds the path down to
// whatever carries it, and the order matters to the rules.
StorageLocation At(std::vector<StorageLayer> layers, bool directory = true) {
    StorageLocation location;
    location.directory = directory;
    location.layers = std::move(layers);
    return location;
}

// Answers a failed lookup. The check is expected to hand this number on as the verdict's detail
// when a source cannot be resolved.
StorageLocation Error(std::uint32_t error) {
    StorageLocation location;
    location.error = error;
    return location;
}

// Stands in for the operating system with three lookup tables, so each verdict follows from the
// rules and the scripted layers alone. A path or device without an entry answers with error 2, and
// a disk number without one answers as not listed.
class ScriptedStorage final : public StorageQueries {
public:
    std::map<std::wstring, StorageLocation> paths;
    std::map<std::wstring, StorageLocation> devices;
    std::map<std::uint32_t, io::DiskInfo> disks;

    // Paths come back as they were given and the maps match whole strings, so the case with blanks
    // around the path passes only if the check trims them itself.
    std::wstring FullPath(const std::wstring& path) override { return path; }
    StorageLocation OfPath(const std::wstring& path) override {
        const auto found = paths.find(path);
        return found != paths.end() ? found->second : Error(2);
    }
    StorageLocation OfDevice(const std::wstring& path) override {
        const auto found = devices.find(path);
        return found != devices.end() ? found->second : Error(2);
    }
    std::optional<io::DiskInfo> ListedDisk(std::uint32_t number) override {
        const auto found = disks.find(number);
        return found != disks.end() ? std::optional<io::DiskInfo>(found->second) : std::nullopt;
    }
    void List(std::uint32_t number, std::wstring node, std::wstring model, std::wstring serial, std::uint64_t size,
              std::wstring backingFile = {}) {
        // Creates the entry on first use; listing the same number again overwrites it.
        io::DiskInfo& disk = disks[number];
        disk.number = number;
        disk.devicePath = std::move(node);
        disk.model = std::move(model);
        disk.serial = std::move(serial);
        disk.size = size;
        disk.backingFile = std::move(backingFile);
    }
};

// The source is its own parent here: path, kind and disk number are copied into the parent fields.
// Its identity is left unset, which the last case of the second test depends on.
io::SourceInfo Source(io::SourceKind kind, std::wstring path, std::uint32_t disk = io::kNoDiskNumber) {
    io::SourceInfo s;
    s.kind = kind;
    s.path = path;
    s.parentPath = path;
    s.parentKind = static_cast<std::uint32_t>(kind);
    s.diskNumber = disk;
    s.parentDiskNumber = disk;
    return s;
}

// A disk as the program opened it: its node and number in the listing of then, and its identity.
io::SourceInfo OpenedDisk(std::wstring node, std::uint32_t number, std::wstring_view model, std::wstring_view serial,
                          std::uint64_t size, std::wstring backingFile = {}) {
    io::SourceInfo s = Source(io::SourceKind::Disk, std::move(node), number);
    s.model = model;
    s.serial = serial;
    // The identity is made from model, serial and size only. The node, the number and the backing
    // file are not part of it, so two loop devices of equal size share one identity.
    s.id = io::DiskIdentity(model, serial, size);
    s.backingFile = std::move(backingFile);
    return s;
}

// A partition of the disk read through a view with 4,096-byte sectors.
io::SourceInfo PartitionOf(const io::SourceInfo& disk) {
    // Path, numbers, model and serial stay those of the disk. The disk's identity survives only
    // inside the slice's, with the sector-size suffix after it, so the check has to see past both
    // to recognise the disk.
    io::SourceInfo s = disk;
    s.kind = io::SourceKind::Slice;
    s.id = io::SliceIdentity(disk.id + "#ss4096", 1 << 20, 1 << 20);
    return s;
}

TEST(StorageRules, Table) {
    ScriptedStorage storage;
    // A layer names its own device first and then the disks it lies on. A partition differs from
    // its disk, as with 8:17 on 8:16, while a file system made straight on a disk repeats the
    // number. Shares and memory list no disk and are told apart by the flags that follow.
    const StorageLayer root{L"dev:254:0", {L"dev:254:0"}};
    const StorageLayer loopFs{L"dev:7:0", {L"dev:7:0"}};
    const StorageLayer loopPart{L"dev:259:1", {L"dev:7:1"}};
    const StorageLayer usb{L"dev:8:17", {L"dev:8:16"}};
    const StorageLayer shm{L"dev:0:23", {}, false, false, true};
    StorageLayer nas{L"net:nas:/export", {}, true, false};
    StorageLayer loopback{L"net:localhost:/srv", {}, true, true};
    storage.paths[L"/out"] = At({root});
    // The layer order separates two questions. A target is compared through all its layers, so
    // writing here also writes to the root disk. A source loop device counts only by its own top
    // layer, so a target on / is no conflict for it although its image file lies there.
    storage.paths[L"/mnt/img"] = At({loopFs, root});  // an image on / attached to loop0 and mounted
    storage.paths[L"/mnt/part"] = At({loopPart, root});
    storage.paths[L"/media/usb"] = At({usb});
    storage.paths[L"/dev/shm"] = At({shm});
    storage.paths[L"/net"] = At({nas});
    storage.paths[L"/loopback"] = At({loopback});
    storage.paths[L"/images/disk.img"] = At({root}, false);
    storage.paths[L"/dev/shm/disk.img"] = At({shm}, false);
    StorageLocation partial = At({root});
    // The one known layer would match the root disk, yet the expected verdict is unresolvable: an
    // incomplete list of layers outweighs a match found in it.
    partial.complete = false;
    storage.paths[L"/odd"] = partial;
    storage.devices[L"/dev/vda"] = At({root}, false);
    storage.devices[L"/dev/loop0"] = At({loopFs, root}, false);
    storage.devices[L"/dev/loop1p1"] = At({loopPart, root}, false);
    storage.devices[L"/dev/sdb"] = At({{L"dev:8:16", {L"dev:8:16"}}}, false);
    // The source opened as number 4 has an empty node, so it is found through this entry: number 4
    // gives /dev/sdb, that gives 8:16, and the stick's file system 8:17 lies on 8:16, hence the
    // same disk.
    storage.List(4, L"/dev/sdb", L"Stick", L"", 8ull << 30);
    // A loop device over a file on a FUSE mount that does not say where its bytes come from.
    StorageLocation fuseLoop = At({{L"dev:7:5", {L"dev:7:5"}}}, false);
    // For a source, unknown layers matter only when the target lies on some disk. Against /out the
    // verdict is unresolvable, against memory there is nothing to collide with.
    fuseLoop.complete = false;
    storage.devices[L"/dev/loop5"] = fuseLoop;

    const io::SourceInfo vda = Source(io::SourceKind::Disk, L"/dev/vda", 0);
    struct Case {
        const char* what;
        io::SourceInfo source;
        std::wstring target;
        // An empty result means no objection. Otherwise it holds the code and a detail, and a
        // detail of 0 means that no error number goes with the code.
        TargetCheckResult expected;
    };
    // Detail 2 comes from the scripted lookup, while 3, 53, 123 and 267 appear nowhere in the
    // script and are chosen by the check. A target that does not exist is judged by its parent:
    // /media/usb/new passes because /media/usb does, and /none/new fails. The case whose parent is
    // a file also has an unknown source, yet reports the target's error, so the target is looked
    // at first. An image is compared by the file system that holds it, which is why memory
    // conflicts with memory there but not for a disk.
    const Case cases[] = {
        {"root disk, target on /", vda, L"/out", {TargetCode::kSameDisk, 0}},
        {"root disk, a loop whose file is on /", vda, L"/mnt/img", {TargetCode::kSameDisk, 0}},
        {"root disk, memory", vda, L"/dev/shm", {}},
        {"root disk, usb", vda, L"/media/usb", {}},
        {"loop disk, target on it", Source(io::SourceKind::Disk, L"/dev/loop0"), L"/mnt/img", {TargetCode::kSameDisk, 0}},
        {"loop disk, target on /", Source(io::SourceKind::Disk, L"/dev/loop0"), L"/out", {}},
        {"disk by number", OpenedDisk(L"", 4, L"Stick", L"", 8ull << 30), L"/media/usb", {TargetCode::kSameDisk, 0}},
        {"disk unknown", Source(io::SourceKind::Disk, L"/dev/nothing"), L"/out", {TargetCode::kUnresolvable, 2}},
        {"disk unknown, memory", Source(io::SourceKind::Disk, L"/dev/nothing"), L"/dev/shm", {}},
        {"loop over an untold FUSE file, target on /", Source(io::SourceKind::Disk, L"/dev/loop5"), L"/out",
         {TargetCode::kUnresolvable, 0}},
        {"loop over an untold FUSE file, memory", Source(io::SourceKind::Disk, L"/dev/loop5"), L"/dev/shm", {}},
        {"volume unknown, memory", Source(io::SourceKind::Volume, L"/dev/nothing"), L"/dev/shm", {}},
        {"volume, target on it", Source(io::SourceKind::Volume, L"/dev/loop1p1"), L"/mnt/part", {TargetCode::kInsideSource, 0}},
        {"volume, target on its host", Source(io::SourceKind::Volume, L"/dev/loop1p1"), L"/out", {}},
        {"image, beside it", Source(io::SourceKind::RawImage, L"/images/disk.img"), L"/out", {TargetCode::kSameVolumeAsImage, 0}},
        {"image, inside it mounted", Source(io::SourceKind::Vhd, L"/images/disk.img"), L"/mnt/img", {TargetCode::kSameVolumeAsImage, 0}},
        {"image, other file system", Source(io::SourceKind::RawImage, L"/images/disk.img"), L"/media/usb", {}},
        {"a partition's node read as an image, target on it", Source(io::SourceKind::RawImage, L"/dev/loop1p1"),
         L"/mnt/part", {TargetCode::kInsideSource, 0}},
        {"a partition's node read as an image, target on its host", Source(io::SourceKind::RawImage, L"/dev/loop1p1"),
         L"/out", {}},
        {"image in memory, target in memory", Source(io::SourceKind::RawImage, L"/dev/shm/disk.img"), L"/dev/shm", {TargetCode::kSameVolumeAsImage, 0}},
        {"image missing", Source(io::SourceKind::RawImage, L"/gone.img"), L"/out", {TargetCode::kUnresolvable, 2}},
        {"network share", vda, L"/net", {}},
        {"share of this machine", vda, L"/loopback", {TargetCode::kUnresolvable, 53}},
        {"image on a share, target there", Source(io::SourceKind::RawImage, L"/net"), L"/net", {TargetCode::kSameVolumeAsImage, 0}},
        {"a layer not followed", vda, L"/odd", {TargetCode::kUnresolvable, 0}},
        {"folder to be made", vda, L"/media/usb/new", {}},
        {"parent missing", vda, L"/none/new", {TargetCode::kNotFound, 3}},
        {"parent is a file", Source(io::SourceKind::RawImage, L"/x"), L"/images/disk.img/new", {TargetCode::kNotFound, 267}},
        {"blanks around", vda, L" \t/out\n", {TargetCode::kSameDisk, 0}},
        {"empty", vda, L"", {TargetCode::kNotFound, 123}},
        {"no source", io::SourceInfo{}, L"/out", {}},
    };
    // The loop carries on after a mismatch, and the printer for verdicts shows both sides as code
    // and detail.
    for (const Case& c : cases) EXPECT_EQ(CheckTargetOnStorage(storage, c.source, c.target), c.expected) << c.what;
}

// A source whose /dev node is gone (its disk pulled out, or come back under another name) is
// judged by the disk listed at its number only while that disk answers as the source's own.
TEST(StorageRules, ASourceWhoseDeviceIsGoneIsJudgedOnlyByADiskThatAnswersAsIt) {
    ScriptedStorage storage;
    const StorageLayer root{L"dev:254:0", {L"dev:254:0"}};
    const StorageLayer stick{L"dev:8:33", {L"dev:8:32"}};
    const StorageLayer back{L"dev:8:49", {L"dev:8:48"}};
    const StorageLayer loopFs{L"dev:7:3", {L"dev:7:3"}};
    storage.paths[L"/out"] = At({root});
    storage.paths[L"/media/stick"] = At({stick});
    storage.paths[L"/media/back"] = At({back});
    storage.paths[L"/mnt/img"] = At({loopFs, root});
    // There is no entry for /dev/sdb or /dev/loop9, the nodes of the sources below. Their lookup
    // fails with error 2, which leaves the disk listed at the source's number as the only lead.
    storage.devices[L"/dev/sdc"] = At({{L"dev:8:32", {L"dev:8:32"}}}, false);
    storage.devices[L"/dev/sdd"] = At({{L"dev:8:48", {L"dev:8:48"}}}, false);
    storage.devices[L"/dev/loop3"] = At({loopFs, root}, false);
    // The disks listed now: a stick that took number 1, the pulled stick put back behind it, and
    // a loop device over one image of 8 MiB.
    constexpr std::uint64_t kStick = 16ull << 30;
    // Both sticks have the same model and size, so only the serial tells them apart.
    storage.List(1, L"/dev/sdc", L"Stick", L"A1", kStick);
    storage.List(2, L"/dev/sdd", L"Stick", L"B7", kStick);
    storage.List(6, L"/dev/loop3", L"", L"", 8 << 20, L"/images/one.img");

    // Read as /dev/sdb at number 1 before it was pulled out.
    const io::SourceInfo pulled = OpenedDisk(L"/dev/sdb", 1, L"Stick", L"B7", kStick);
    // The stick now listed at number 1, read as /dev/sdb before it was pulled out and put back.
    const io::SourceInfo renamed = OpenedDisk(L"/dev/sdb", 1, L"Stick", L"A1", kStick);
    // Empty model and serial and an equal size give this source the same identity as the listed
    // loop device. Only the backing file shows that it is another image.
    const io::SourceInfo otherImage = OpenedDisk(L"/dev/loop9", 6, L"", L"", 8 << 20, L"/images/two.img");
    const io::SourceInfo sameImage = OpenedDisk(L"/dev/loop9", 6, L"", L"", 8 << 20, L"/images/one.img");
    // The detail is the error from looking up the source's own node, kept when the listed disk
    // turns out not to be the source.
    const TargetCheckResult unknown{TargetCode::kUnresolvable, 2};
    struct Case {
        const char* what;
        io::SourceInfo source;
        std::wstring target;
        TargetCheckResult expected;
    };
    // The pulled stick has serial B7, but number 1 now lists A1, so even an unrelated target gets
    // no clearance. That B7 is listed at number 2 does not help, because the listing is not
    // searched by identity. The renamed stick matches at number 1 and resolves to 8:32, which is
    // under /media/stick and not under /media/back. A source without an identity can match no
    // listed disk.
    const Case cases[] = {
        {"pulled, target on the disk at its number", pulled, L"/media/stick", unknown},
        {"pulled, target on the pulled disk itself, put back", pulled, L"/media/back", unknown},
        {"pulled, target elsewhere", pulled, L"/out", unknown},
        {"a partition of it in a sector-size view", PartitionOf(pulled), L"/media/back", unknown},
        {"renamed, target on it", renamed, L"/media/stick", {TargetCode::kSameDisk, 0}},
        {"renamed, target elsewhere", renamed, L"/media/back", {}},
        {"a partition of it in a sector-size view", PartitionOf(renamed), L"/media/stick", {TargetCode::kSameDisk, 0}},
        {"loop over another image of its size", otherImage, L"/mnt/img", unknown},
        {"loop over the same image", sameImage, L"/mnt/img", {TargetCode::kSameDisk, 0}},
        {"no identity", Source(io::SourceKind::Disk, L"/dev/sdb", 1), L"/media/stick", unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckTargetOnStorage(storage, c.source, c.target), c.expected) << c.what;
}

}  // namespace
}  // namespace velmora::engine::safety::detail
