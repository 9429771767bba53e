#include "engine/safety/storage_target_rules.h"

#include <algorithm>

#include "core/path.h"
#include "core/text.h"
#include "engine/io/disk/sysfs_disks.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/volume_target_rules.h"
#include "platform/local_path.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety::detail {
namespace {

namespace err = platform::win32err;

bool Missing(std::uint32_t error) { return error == err::kFileNotFound || error == err::kPathNotFound; }

bool SharesDisk(const platform::StorageLayer& layer, const std::vector<std::wstring>& disks) {
    return std::any_of(layer.disks.begin(), layer.disks.end(),
                       [&](const std::wstring& d) { return std::find(disks.begin(), disks.end(), d) != disks.end(); });
}

// A network file system passes for a disk or volume source unless it leads back to this machine.
bool RefusedAsRemote(const platform::StorageLayer& layer, TargetCheckResult& verdict) {
    if (!layer.remote) return false;
    verdict = layer.remoteOnThisMachine ? TargetCheckResult{TargetCode::kUnresolvable, err::kBadNetPath}
                                        : TargetCheckResult{};
    return true;
}

// The target's storage; a missing last component is judged by its parent folder.
platform::StorageLocation LocateTarget(StorageQueries& queries, const std::wstring& path, TargetCheckResult& failure) {
    platform::StorageLocation location = queries.OfPath(path);
    if (location.error == err::kFileNotFound) {
        const std::wstring parent = core::ParentPath(path);
        if (!parent.empty() && parent != path) {
            location = queries.OfPath(parent);
            if (Missing(location.error)) location.error = err::kPathNotFound;
            if (location.error == 0 && !location.directory) location.error = err::kDirectory;
        }
    }
    if (location.error != 0) {
        const bool notFound = Missing(location.error) || location.error == err::kDirectory ||
                              location.error == err::kInvalidName || location.error == err::kFilenameExcedRange;
        failure = {notFound ? TargetCode::kNotFound : TargetCode::kUnresolvable, location.error};
    } else if (!location.complete || location.layers.empty()) {
        failure = {TargetCode::kUnresolvable, 0};
    }
    return location;
}

// Whether a disk listed now is the one `source` reads or lies on: the same identity (model, serial
// and size; partitions and sector-size views aside) and the same loop backing file, which alone
// tells apart loop devices over images of one size.
bool AnswersAsSource(const io::SourceInfo& source, const io::DiskInfo& disk) {
    const std::string own = WholeDiskId(source.id);
    return !own.empty() && own == io::DiskIdentity(disk.model, disk.serial, disk.size) &&
           source.backingFile == disk.backingFile;
}

// The source device's storage: its own key and the whole disks it lies on. A node that is gone
// (its disk pulled out) leaves the disk of the source's number, but a number is a place in a
// listing: another disk takes it once the source's has gone, and is taken only when it answers as
// the source's own (put back under another name).
platform::StorageLocation LocateSourceDevice(StorageQueries& queries, const io::SourceInfo& source,
                                             const SourceRoot& root) {
    platform::StorageLocation device = queries.OfDevice(root.path);
    if (device.error != 0 && root.disk != io::kNoDiskNumber) {
        const std::optional<io::DiskInfo> disk = queries.ListedDisk(root.disk);
        if (disk && AnswersAsSource(source, *disk)) device = queries.OfDevice(disk->devicePath);
    }
    return device;
}

// Every layer of the target is a memory file system: it lies on no disk, so on no source disk
// or volume either, whatever can be told about the source.
bool LiesInMemory(const platform::StorageLocation& target) {
    return !target.layers.empty() && std::all_of(target.layers.begin(), target.layers.end(),
                                                 [](const platform::StorageLayer& l) { return l.memory; });
}

// The target against the block device read: the whole disks under it, and for a volume the file
// system it holds.
TargetCheckResult TestDevice(const platform::StorageLocation& device, bool volume,
                             const platform::StorageLocation& target) {
    if (device.error != 0) return {TargetCode::kUnresolvable, device.error};
    if (!device.complete || device.layers.empty() || device.layers[0].disks.empty()) {
        return {TargetCode::kUnresolvable, 0};
    }
    const platform::StorageLayer& source = device.layers[0];
    for (const platform::StorageLayer& layer : target.layers) {
        TargetCheckResult verdict;
        if (RefusedAsRemote(layer, verdict)) {
            if (!verdict.ok()) return verdict;
            continue;
        }
        if (volume && layer.fileSystem == source.fileSystem) return {TargetCode::kInsideSource, 0};
        if (SharesDisk(layer, source.disks)) return {TargetCode::kSameDisk, 0};
    }
    return {};
}

TargetCheckResult TestDiskOrVolume(StorageQueries& queries, const io::SourceInfo& info, const SourceRoot& root,
                                   const platform::StorageLocation& target) {
    if (LiesInMemory(target)) return {};
    return TestDevice(LocateSourceDevice(queries, info, root),
                      root.kind == static_cast<std::uint32_t>(io::SourceKind::Volume), target);
}

TargetCheckResult TestImage(StorageQueries& queries, const SourceRoot& root, const platform::StorageLocation& target) {
    if (root.path.empty()) return {TargetCode::kUnresolvable, 0};
    // A block device opened by its path that is no disk of the listing (a partition's node, a
    // device-mapper device) is read as an image of its bytes, but those bytes are a volume's: what
    // lies on it is the file system it holds and the disks under it, not the folder of its node.
    const platform::StorageLocation device = queries.OfDevice(root.path);
    if (device.error == 0) return LiesInMemory(target) ? TargetCheckResult{} : TestDevice(device, true, target);
    const platform::StorageLocation image = queries.OfPath(queries.FullPath(root.path));
    if (image.error != 0) return {TargetCode::kUnresolvable, image.error};
    if (image.layers.empty()) return {TargetCode::kUnresolvable, 0};
    const platform::StorageLayer& holder = image.layers[0];
    for (const platform::StorageLayer& layer : target.layers) {
        if (layer.remote == holder.remote && layer.fileSystem == holder.fileSystem) {
            return {TargetCode::kSameVolumeAsImage, 0};
        }
    }
    return {};
}

class SystemQueries final : public StorageQueries {
public:
    std::wstring FullPath(const std::wstring& path) override { return platform::FullPathName(path); }
    platform::StorageLocation OfPath(const std::wstring& path) override { return platform::LocateStorageOfPath(path); }
    platform::StorageLocation OfDevice(const std::wstring& devicePath) override {
        return platform::LocateStorageOfDevice(devicePath);
    }
    std::optional<io::DiskInfo> ListedDisk(std::uint32_t number) override {
        for (io::DiskInfo& disk : io::EnumerateSysfsDisks(io::SysfsRoots{}, nullptr)) {
            if (disk.number == number) return std::move(disk);
        }
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<StorageQueries> SystemStorageQueries() { return std::make_unique<SystemQueries>(); }

TargetCheckResult CheckTargetOnStorage(StorageQueries& queries, const io::SourceInfo& source, const std::wstring& target) {
    try {
        const std::wstring_view text = core::TrimWide(target);
        const std::wstring path = text.empty() ? std::wstring() : queries.FullPath(std::wstring(text));
        if (path.empty()) return {TargetCode::kNotFound, err::kInvalidName};
        TargetCheckResult failure;
        const platform::StorageLocation location = LocateTarget(queries, path, failure);
        if (!failure.ok()) return failure;
        const SourceRoot root = RootOf(source);
        switch (root.kind) {
            case 0:
            case 1: return TestDiskOrVolume(queries, source, root, location);
            case 2:
            case 3:
            case 4: return TestImage(queries, root, location);
            case 6: return {};
            default: return {TargetCode::kUnresolvable, 0};
        }
    } catch (...) {
        return {TargetCode::kUnresolvable, 0};
    }
}

}  // namespace velmora::engine::safety::detail
