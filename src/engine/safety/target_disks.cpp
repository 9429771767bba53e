/*
 * Answers where folders, targets and byte ranges lie in terms of disks and volumes. Questions to
 * the machine go through the GateIo passed in; one overload supplies the system's own. An answer
 * that cannot be had shows as a false return, a fallback to the source's own mark or a locked
 * result.
 */
#include "engine/safety/target_disks.h"

#include <algorithm>

#include "core/path.h"
#include "engine/safety/gate_io.h"

namespace velmora::engine::safety {

std::wstring NormaliseFolderPath(std::wstring_view path) {
    return core::TrimTrailingSeparators(core::StripLongPathPrefix(path));
}

bool IsInBackupsFolder(std::wstring_view path, std::wstring_view folder) {
    if (folder.empty()) return false;
    const std::wstring normalFolder = NormaliseFolderPath(folder);
    // Both sides get the same normalisation, so \\?\D:\Backups\a.bin matches the folder
    // D:\Backups\, while D:\Backups\old\a.bin has a longer parent and does not.
    const std::wstring parent = NormaliseFolderPath(core::ParentPath(core::StripLongPathPrefix(path)));
    if (parent.size() != normalFolder.size()) return false;
    return parent.empty() || core::SamePathText(parent, normalFolder);
}

bool DisksOfFolder(GateIo& io, std::wstring_view folder, std::wstring& volumeKey, std::vector<io::DiskExtent>& extents) {
    // Cleared first so that a false return leaves no place from an earlier call behind.
    volumeKey.clear();
    extents.clear();
    io::FolderPlace place = io.LocateFolder(folder);
    if (place.kind == io::FolderPlace::Kind::Unknown) return false;
    volumeKey = std::move(place.volumeKey);
    extents = std::move(place.extents);
    return true;
}

bool DisksOfFolder(std::wstring_view folder, std::wstring& volumeKey, std::vector<io::DiskExtent>& extents) {
    return DisksOfFolder(SystemGateIo(), folder, volumeKey, extents);
}

bool IsOnSystemDisk(GateIo& io, const WriteTargetInfo& target, const io::SourceInfo& info) {
    const bool marked = info.isSystemDisk != 0;
    if (target.kind == io::SourceKind::Disk) {
        if (marked) return true;
        const std::vector<std::uint32_t> system = io.SystemDisks();
        // The sign test guards the cast, which would turn an unset -1 into 4294967295.
        return target.diskNumber >= 0 &&
               std::find(system.begin(), system.end(), static_cast<std::uint32_t>(target.diskNumber)) != system.end();
    }
    if (target.kind == io::SourceKind::Volume) {
        std::vector<io::DiskExtent> extents;
        // Without extents there is nothing to compare, so the source's mark decides. With them,
        // one extent on a system disk is enough, even for a spanned volume.
        if (!io.VolumeExtentsOf(target.volumeKey, extents) || extents.empty()) return marked;
        const std::vector<std::uint32_t> system = io.SystemDisks();
        for (const io::DiskExtent& extent : extents) {
            if (std::find(system.begin(), system.end(), extent.diskNumber) != system.end()) return true;
        }
        return marked;
    }
    return false;
}

VolumesTouched VolumesTouchedByWrite(GateIo& io, std::uint32_t disk, const std::vector<ByteRange>& ranges) {
    VolumesTouched touched;
    const VolumeListing listing = io.ListVolumes();
    if (!listing.complete) {
        // A partial listing could miss a volume the write touches, so no names are chosen from it.
        touched.result = Result{ErrorCode::locked, listing.error};
        return touched;
    }
    VolumeChoice choice = VolumesToLock(disk, ranges, listing.volumes);
    touched.outside = choice.outside;
    touched.names = std::move(choice.names);
    return touched;
}

}  // namespace velmora::engine::safety
