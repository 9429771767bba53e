#pragma once
// The questions the write gate asks about disks the same way at prepare and at commit time:
// whether a file lies directly in the backups folder, where that folder is, whether the target
// holds the running system, and which volumes a set of ranges on a disk touches.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/byte_range.h"
#include "engine/io/disk/storage_descriptors.h"
#include "engine/io/source_info.h"

namespace velmora::engine::safety {

class GateIo;
struct WriteTargetInfo;

// Without long-path prefix and trailing separators (a root keeps its own).
[[nodiscard]] std::wstring NormaliseFolderPath(std::wstring_view path);
// `path` lies directly in `folder` (not in a subfolder); an empty folder matches nothing. Letter
// case is ignored where the platform's file names ignore it.
[[nodiscard]] bool IsInBackupsFolder(std::wstring_view path, std::wstring_view folder);

// The folder's volume key and that volume's extents. False when the place cannot be told. A
// folder on a file system without a disk (tmpfs) is known to lie on no disk: true, no extents.
[[nodiscard]] bool DisksOfFolder(GateIo& io, std::wstring_view folder, std::wstring& volumeKey,
                                 std::vector<io::DiskExtent>& extents);
[[nodiscard]] bool DisksOfFolder(std::wstring_view folder, std::wstring& volumeKey, std::vector<io::DiskExtent>& extents);

[[nodiscard]] bool IsOnSystemDisk(GateIo& io, const WriteTargetInfo& target, const io::SourceInfo& info);

struct VolumesTouched {
    Result result;
    bool outside = false;
    std::vector<std::wstring> names;
};
// {locked, error} when the volumes of the machine cannot all be enumerated.
[[nodiscard]] VolumesTouched VolumesTouchedByWrite(GateIo& io, std::uint32_t disk, const std::vector<ByteRange>& ranges);

}  // namespace velmora::engine::safety
