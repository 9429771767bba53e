/*
 * Decides whether data read from a source may be written to a path, and how much room that path
 * has. The checks pick one of two resolvers by platform: storage followed through sysfs, or
 * volumes and their extents. The remote variant wants the folder resolved to another machine
 * first, then runs the same full check. Exceptions end as a refusal, so a failed lookup is not
 * taken for permission.
 */
#include "engine/safety/target_check.h"

#include "core/path.h"
#include "core/text.h"
#include "engine/safety/storage_target_rules.h"
#include "engine/safety/volume_target_rules.h"
#include "platform/disk_system.h"
#include "platform/folders.h"
#include "platform/local_path.h"
#include "platform/output_files.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety {
TargetCheckResult CheckTarget(const io::SourceInfo& source, const std::wstring& target) {
    try {
        // Linux has no volumes with disk extents to ask: its storage is followed through sysfs.
        if (platform::UsesSysfsDisks()) {
            const auto queries = detail::SystemStorageQueries();
            return detail::CheckTargetOnStorage(*queries, source, target);
        }
        const auto queries = detail::SystemVolumeQueries();
        return detail::CheckTargetOnVolumes(*queries, source, target);
    } catch (...) {
        return {TargetCode::kUnresolvable, 0};
    }
}

bool IsRemoteFolderClearOf(const io::SourceInfo& source, const std::wstring& folder) {
    try {
        if (platform::UsesSysfsDisks()) {
            const auto queries = detail::SystemStorageQueries();
            const platform::StorageLocation location = queries->OfPath(folder);
            if (location.error != 0 || location.layers.empty()) return false;
            const platform::StorageLayer& own = location.layers.front();
            // Only the front layer is judged. A share that leads back to this machine fails here,
            // since its data could still end on a local disk, even the source.
            if (!own.remote || own.remoteOnThisMachine) return false;
            return detail::CheckTargetOnStorage(*queries, source, folder).ok();
        }
        const auto queries = detail::SystemVolumeQueries();
        const std::wstring path = detail::NormaliseTargetPath(*queries, folder);
        if (path.empty()) return false;
        const detail::PathLocation location = detail::ResolvePathLocation(*queries, path, false, false);
        // An error and a local place both give false; only a resolved remote place goes on to the
        // full check.
        if (location.code != 0 || !location.remote) return false;
        return detail::CheckTargetOnVolumes(*queries, source, folder).ok();
    } catch (...) {
        return false;
    }
}

const char* TargetCheckKey(std::uint8_t code) {
    switch (code) {
        case TargetCode::kOk: return "engine.target.ok";
        case TargetCode::kSameDisk: return "engine.target.same_disk";
        case TargetCode::kSameVolumeAsImage: return "engine.target.same_volume_as_image";
        case TargetCode::kInsideSource: return "engine.target.inside_source";
        case TargetCode::kNotFound: return "engine.target.not_found";
        // kUnresolvable has no case of its own and shares this key with unlisted codes, so a new
        // code needs a case above to get its own text.
        default: return "engine.target.unresolvable";
    }
}

bool QueryFreeSpace(const std::wstring& path, std::uint64_t& bytes) {
    bytes = 0;
    try {
        const std::wstring_view text = core::TrimWide(path);
        if (text.empty()) return false;
        std::wstring folder = platform::FullPathName(core::StripLongPathPrefix(text));
        if (folder.empty()) return false;
        const platform::PathAttributes attributes = platform::QueryPathAttributes(folder);
        // Goes up one step only: for a missing D:\out\disk.img the space of D:\out is asked. An
        // existing file takes the same step.
        if (!attributes.exists || !attributes.directory) folder = core::ParentPath(folder);
        if (folder.empty()) return false;
        return platform::FreeBytesAvailable(folder, bytes) == platform::win32err::kSuccess;
    } catch (...) {
        bytes = 0;
        return false;
    }
}

}  // namespace velmora::engine::safety
