#pragma once
// The target check as Windows answers it: a path resolves to its volume (followed through
// network shares that lead back to this machine and through virtual disks to the volumes that
// hold their files) and to the disk extents of that volume, and those are compared with the
// source's disk, volume or image file. The questions go through VolumeQueries, so the rules are
// tested on scripted answers on every platform; SystemVolumeQueries asks the real system.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/disk/storage_descriptors.h"
#include "engine/io/source_info.h"
#include "engine/safety/target_check.h"

namespace velmora::engine::safety::detail {

struct OpenedPath {
    std::uint32_t error = 0;  // of the open; 0 when opened
    bool directory = false;
    std::wstring finalPath;       // normalised DOS form, possibly with a long-path prefix
    std::wstring volumeKey;       // normalised key of the handle's volume; empty when unknown
    std::uint32_t volumeError = 0;
    bool serialKnown = false;
    std::uint32_t serial = 0;
};

class VolumeQueries {
public:
    virtual ~VolumeQueries() = default;
    // GetFullPathNameW into 32,768 characters; empty on failure or a longer result.
    [[nodiscard]] virtual std::wstring FullPath(const std::wstring& path) = 0;
    [[nodiscard]] virtual OpenedPath Open(const std::wstring& openForm) = 0;
    [[nodiscard]] virtual std::vector<std::wstring> ComputerNames() = 0;
    // GetVolumePathNameW; false on failure.
    [[nodiscard]] virtual bool VolumePathName(const std::wstring& path, std::wstring& volumePath) = 0;
    [[nodiscard]] virtual bool IsRemoteDrive(const std::wstring& volumePath) = 0;
    // GetVolumeNameForVolumeMountPointW; empty and `error` on failure.
    [[nodiscard]] virtual std::wstring VolumeNameOfMountPoint(const std::wstring& volumePath, std::uint32_t& error) = 0;
    [[nodiscard]] virtual bool VolumeExtents(const std::wstring& volumeKey, std::vector<io::DiskExtent>& extents,
                                             std::uint32_t& error) = 0;
    // The STORAGE_BUS_TYPE of a disk; -1 when it cannot be read.
    [[nodiscard]] virtual std::int32_t DiskBusType(std::uint32_t disk) = 0;
    // The identity of the disk at `disk` now, as opening it names it ("disk:" model "|" serial "|"
    // size); empty when it cannot be read.
    [[nodiscard]] virtual std::string DiskIdentityAt(std::uint32_t disk) = 0;
    [[nodiscard]] virtual bool VirtualDiskHosts(const std::wstring& volumeKey, std::vector<std::wstring>& hosts) = 0;
    [[nodiscard]] virtual std::vector<std::wstring> VolumeNames() = 0;
    [[nodiscard]] virtual bool VolumeSerial(const std::wstring& volumeRoot, std::uint32_t& serial) = 0;
    // The volume key of a volume GUID path or of a path with a drive letter; empty when unknown.
    [[nodiscard]] virtual std::wstring VolumeKeyOfPath(const std::wstring& path) = 0;
};

// The queries answered by this machine (Windows; elsewhere every answer is a failure).
[[nodiscard]] std::unique_ptr<VolumeQueries> SystemVolumeQueries();

// Where one path or volume lies.
struct PathLocation {
    std::uint32_t code = 0;  // 0 resolved, 4 not found, 5 unresolvable
    std::uint32_t detail = 0;
    bool remote = false;
    std::wstring shareRoot;  // remote: "\\server\share" or a mapped drive's root, lower case
    std::wstring volumeKey;  // local: "\\?\volume{...}\"
    bool extentsRead = false;
    std::vector<io::DiskExtent> extents;
    bool serialKnown = false;
    std::uint32_t serial = 0;
};

// Trims blanks, tabs, line ends and byte-order marks, turns slashes into backslashes and makes
// the path absolute; a volume GUID path stays as it is.
[[nodiscard]] std::wstring NormaliseTargetPath(VolumeQueries& queries, std::wstring_view path);
[[nodiscard]] PathLocation ResolvePathLocation(VolumeQueries& queries, const std::wstring& path, bool allowMissingLast,
                                               bool nested);
[[nodiscard]] TargetCheckResult CheckTargetOnVolumes(VolumeQueries& queries, const io::SourceInfo& source,
                                                     const std::wstring& target);

// The whole source this device shows: the parent when there is one (kind, path, disk number).
struct SourceRoot {
    std::uint32_t kind = static_cast<std::uint32_t>(io::SourceKind::None);
    std::wstring path;
    std::uint32_t disk = io::kNoDiskNumber;
};
[[nodiscard]] SourceRoot RootOf(const io::SourceInfo& source);

}  // namespace velmora::engine::safety::detail
