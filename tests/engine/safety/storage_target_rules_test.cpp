// The target check's storage rules (how Linux answers) against scripted storage layers.
#include "engine/safety/storage_target_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "target_check_printer.h"

namespace velmora::engine::safety::detail {
namespace storage_target_rules_test {

using platform::StorageLayer;
using platform::StorageLocation;

StorageLocation At(std::vector<StorageLayer> layers, bool directory = true) {
    StorageLocation location;
    location.directory = directory;
    location.layers = std::move(layers);
    return location;
}

StorageLocation Error(std::uint32_t error) {
    StorageLocation location;
    location.error = error;
    return location;
}

class ScriptedStorage final : public StorageQueries {
public:
    std::map<std::wstring, StorageLocation> paths;
    std::map<std::wstring, StorageLocation> devices;
    std::map<std::uint32_t, std::wstring> disks;

    std::wstring FullPath(const std::wstring& path) override { return path; }
    StorageLocation OfPath(const std::wstring& path) override {
        const auto found = paths.find(path);
        return found != paths.end() ? found->second : Error(2);
    }
    StorageLocation OfDevice(const std::wstring& path) override {
        const auto found = devices.find(path);
        return found != devices.end() ? found->second : Error(2);
    }
    std::wstring DevicePathOfDisk(std::uint32_t number) override {
        const auto found = disks.find(number);
        return found != disks.end() ? found->second : std::wstring();
    }
};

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

TEST(StorageRules, Table) {
    ScriptedStorage storage;
    const StorageLayer root{L"dev:254:0", {L"dev:254:0"}};
    const StorageLayer loopFs{L"dev:7:0", {L"dev:7:0"}};
    const StorageLayer loopPart{L"dev:259:1", {L"dev:7:1"}};
    const StorageLayer usb{L"dev:8:17", {L"dev:8:16"}};
    const StorageLayer shm{L"dev:0:23", {}, false, false, true};
    StorageLayer nas{L"net:nas:/export", {}, true, false};
    StorageLayer loopback{L"net:localhost:/srv", {}, true, true};
    storage.paths[L"/out"] = At({root});
    storage.paths[L"/mnt/img"] = At({loopFs, root});  // an image on / attached to loop0 and mounted
    storage.paths[L"/mnt/part"] = At({loopPart, root});
    storage.paths[L"/media/usb"] = At({usb});
    storage.paths[L"/dev/shm"] = At({shm});
    storage.paths[L"/net"] = At({nas});
    storage.paths[L"/loopback"] = At({loopback});
    storage.paths[L"/images/disk.img"] = At({root}, false);
    storage.paths[L"/dev/shm/disk.img"] = At({shm}, false);
    StorageLocation partial = At({root});
    partial.complete = false;
    storage.paths[L"/odd"] = partial;
    storage.devices[L"/dev/vda"] = At({root}, false);
    storage.devices[L"/dev/loop0"] = At({loopFs, root}, false);
    storage.devices[L"/dev/loop1p1"] = At({loopPart, root}, false);
    storage.devices[L"/dev/sdb"] = At({{L"dev:8:16", {L"dev:8:16"}}}, false);
    storage.disks[4] = L"/dev/sdb";
    // A loop device over a file on a FUSE mount that does not say where its bytes come from.
    StorageLocation fuseLoop = At({{L"dev:7:5", {L"dev:7:5"}}}, false);
    fuseLoop.complete = false;
    storage.devices[L"/dev/loop5"] = fuseLoop;

    const io::SourceInfo vda = Source(io::SourceKind::Disk, L"/dev/vda", 0);
    struct Case {
        const char* what;
        io::SourceInfo source;
        std::wstring target;
        TargetCheckResult expected;
    };
    const Case cases[] = {
        {"root disk, target on /", vda, L"/out", {TargetCode::kSameDisk, 0}},
        {"root disk, a loop whose file is on /", vda, L"/mnt/img", {TargetCode::kSameDisk, 0}},
        {"root disk, memory", vda, L"/dev/shm", {}},
        {"root disk, usb", vda, L"/media/usb", {}},
        {"loop disk, target on it", Source(io::SourceKind::Disk, L"/dev/loop0"), L"/mnt/img", {TargetCode::kSameDisk, 0}},
        {"loop disk, target on /", Source(io::SourceKind::Disk, L"/dev/loop0"), L"/out", {}},
        {"disk by number", Source(io::SourceKind::Disk, L"", 4), L"/media/usb", {TargetCode::kSameDisk, 0}},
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
    for (const Case& c : cases) EXPECT_EQ(CheckTargetOnStorage(storage, c.source, c.target), c.expected) << c.what;
}

}  // namespace
}  // namespace velmora::engine::safety::detail
