#pragma once
// The target check as Linux answers it: the target's storage layers (its file system, the whole
// disks below, and the file systems holding loop and FUSE backing files on the way; see
// platform/storage_location.h) against the source's disk, volume (a block device) or image file.
// The questions go through StorageQueries, so the rules are tested on scripted answers too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/io/disk/disk_info.h"
#include "engine/io/source_info.h"
#include "engine/safety/target_check.h"
#include "platform/storage_location.h"

namespace velmora::engine::safety::detail {

class StorageQueries {
public:
    virtual ~StorageQueries() = default;
    // The absolute form of a path, "." and ".." resolved by name; empty on failure.
    [[nodiscard]] virtual std::wstring FullPath(const std::wstring& path) = 0;
    [[nodiscard]] virtual platform::StorageLocation OfPath(const std::wstring& path) = 0;
    [[nodiscard]] virtual platform::StorageLocation OfDevice(const std::wstring& devicePath) = 0;
    // The disk listed at `number` now (in the order disks are numbered); nullopt when there is none.
    [[nodiscard]] virtual std::optional<io::DiskInfo> ListedDisk(std::uint32_t number) = 0;
};

[[nodiscard]] std::unique_ptr<StorageQueries> SystemStorageQueries();

[[nodiscard]] TargetCheckResult CheckTargetOnStorage(StorageQueries& queries, const io::SourceInfo& source,
                                                     const std::wstring& target);

}  // namespace velmora::engine::safety::detail
