/*
 * Decides whether a target path would put data on the disk, the volume or the image-holding volume
 * that the source is read from. CheckTargetOnVolumes resolves the path to a network share or to a
 * local volume with its disk extents. It then lists the places to judge: local volumes with the
 * share's serial number, or else the location itself, followed by the volumes that hold the files
 * of virtual disks. RootTest compares them in list order with the root that RootOf picks from the
 * source, keeping answers it needs again. An exception on the way ends as a refusal.
 */
#include "engine/safety/volume_target_rules.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "core/path.h"
#include "core/text.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/safety/backups_list.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety::detail {
namespace {

namespace err = platform::win32err;

// The longest path accepted, which is a buffer of 32,768 characters less the terminator.
constexpr std::uint32_t kMaxTargetPathChars = 32767;
// Virtual disks lying on virtual disks are followed at depths 0 to 7, and a further level is
// refused. The limit also ends a chain that leads back to itself.
constexpr int kMaxVirtualDepth = 8;
// A disk whose content is a file, so the volume that holds the file has to be judged as well.
constexpr std::int32_t kBusFileBackedVirtual = 15;
// A pooled disk: its number does not tell which physical disks lie underneath, so
// ExpandVirtualDiskHosts gives up on it.
constexpr std::int32_t kBusSpaces = 16;

bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && core::ToLowerInvariant(text.substr(0, prefix.size())) ==
                                               core::ToLowerInvariant(prefix);
}

bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && core::ToLowerInvariant(a) == core::ToLowerInvariant(b);
}

// The containing folder of a Windows path by text; "C:\" keeps its backslash.
std::wstring WindowsParent(std::wstring path) {
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    // "C:\data\new" gives "C:\data", and "C:\data" gives "C:\", where the backslash at index 2
    // must stay. "C:\" gives an empty text, since a drive root has no parent.
    const std::size_t last = path.rfind(L'\\');
    if (last == std::wstring::npos) return {};
    if (last == 2 && path.size() > 3 && path[1] == L':') return path.substr(0, 3);
    if (path.size() <= 3 && path.size() >= 2 && path[1] == L':') return {};
    return path.substr(0, last);
}

// A path already in long-path or device form is opened as it stands, because a second prefix would
// make it a different name.
std::wstring OpenFormOf(const std::wstring& path) {
    if (StartsWithIgnoringCase(path, L"\\\\?\\") || StartsWithIgnoringCase(path, L"\\\\.\\")) return path;
    return core::AddLongPathPrefix(path);
}

OpenedPath OpenForAttributes(VolumeQueries& queries, const std::wstring& path) { return queries.Open(OpenFormOf(path)); }

// Tells a place that is not there from one that could not be examined. kDirectory belongs here
// because ResolvePathLocation sets it when the supposed parent folder is a file.
bool IsNotFoundError(std::uint32_t error) {
    return error == err::kFileNotFound || error == err::kPathNotFound || error == err::kInvalidDrive ||
           error == err::kBadNetPath || error == err::kBadNetName || error == err::kInvalidName ||
           error == err::kDirectory;
}

bool IsThisMachine(VolumeQueries& queries, const std::wstring& host) {
    for (const wchar_t* local : {L"localhost", L"127.0.0.1", L"::1", L"[::1]", L"0:0:0:0:0:0:0:1"}) {
        if (EqualIgnoringCase(host, local)) return true;
    }
    const std::vector<std::wstring> names = queries.ComputerNames();
    return std::any_of(names.begin(), names.end(), [&](const std::wstring& name) { return EqualIgnoringCase(host, name); });
}

// Only shares of the form "C$" name their drive; the name of another share does not say which
// folder it stands for.
bool IsDriveShare(std::wstring_view share) {
    return share.size() == 2 && ((share[0] >= L'a' && share[0] <= L'z') || (share[0] >= L'A' && share[0] <= L'Z')) &&
           share[1] == L'$';
}

PathLocation Located(std::uint32_t code, std::uint32_t detail) {
    PathLocation location;
    location.code = code;
    location.detail = detail;
    return location;
}

// A final path on a share: "\\?\UNC\server\share\rest".
PathLocation ResolveShare(VolumeQueries& queries, const OpenedPath& opened, bool allowMissingLast, bool nested) {
    // The prefix "\\?\UNC\" is 8 characters long. "\\?\UNC\localhost\C$\data" leaves
    // "localhost\C$\data", which splits into server "localhost", share "C$" and below "\data".
    const std::wstring rest = opened.finalPath.substr(8);
    const std::size_t serverEnd = std::min(rest.find(L'\\'), rest.size());
    const std::wstring server = rest.substr(0, serverEnd);
    std::wstring share;
    std::wstring below;
    if (serverEnd < rest.size()) {
        const std::size_t shareEnd = std::min(rest.find(L'\\', serverEnd + 1), rest.size());
        share = rest.substr(serverEnd + 1, shareEnd - serverEnd - 1);
        below = rest.substr(shareEnd);
    }
    if (IsThisMachine(queries, server)) {
        // A share of this machine leads back to one of its own volumes: judged as that volume.
        if (nested || !IsDriveShare(share)) return Located(TargetCode::kUnresolvable, err::kBadNetPath);
        // The share "C$" with "\data" below it becomes "C:\data", and with nothing below it "C:\".
        // Passing nested as true refuses a second step through a share of this machine, so the two
        // functions cannot call each other without end.
        const std::wstring local = std::wstring(1, share[0]) + L":" + (below.empty() ? L"\\" : below);
        return ResolvePathLocation(queries, local, allowMissingLast, true);
    }
    PathLocation location;
    location.remote = true;
    // Keeps server and share alone, in lower case, so that two folders of one share compare equal:
    // "\\Srv\Data\a" and "\\srv\data\b" both give "\\srv\data".
    location.shareRoot = core::ToLowerInvariant(L"\\\\" + server + (share.empty() ? L"" : L"\\" + share));
    location.serialKnown = opened.serialKnown;
    location.serial = opened.serial;
    return location;
}

// A failed extent query leaves the code at 0 and the key filled in, with the error in detail, so
// callers must look at extentsRead before they use the extents.
PathLocation VolumeLocation(VolumeQueries& queries, const std::wstring& volumeName) {
    PathLocation location;
    location.volumeKey = io::NormaliseVolumeKey(volumeName);
    std::uint32_t error = 0;
    location.extentsRead = queries.VolumeExtents(location.volumeKey, location.extents, error);
    if (!location.extentsRead) location.detail = error;
    return location;
}

// Appends the volumes that hold the files of virtual disks under the location, to the bottom.
bool ExpandVirtualDiskHosts(VolumeQueries& queries, const PathLocation& location, int depth,
                            std::vector<PathLocation>& list) {
    // Unread extents are not refused here: the disk and volume tests of RootTest do that with the
    // stored error, and the image test compares volume keys instead.
    if (location.remote || !location.extentsRead) return true;
    bool isVirtual = false;
    std::vector<std::uint32_t> seen;
    for (const io::DiskExtent& extent : location.extents) {
        // A volume may have several extents on one disk, and one question about the bus is enough
        // for them.
        if (std::find(seen.begin(), seen.end(), extent.diskNumber) != seen.end()) continue;
        seen.push_back(extent.diskNumber);
        const std::int32_t bus = queries.DiskBusType(extent.diskNumber);
        if (bus == kBusSpaces) return false;
        if (bus == kBusFileBackedVirtual) isVirtual = true;
    }
    if (!isVirtual) return true;
    if (depth >= kMaxVirtualDepth) return false;
    std::vector<std::wstring> hosts;
    if (!queries.VirtualDiskHosts(location.volumeKey, hosts)) return false;
    for (const std::wstring& host : hosts) {
        // A host whose extents cannot be read fails the whole expansion, since nothing could then
        // compare its disk with the source's.
        PathLocation hostLocation = VolumeLocation(queries, host);
        if (!hostLocation.extentsRead) return false;
        list.push_back(hostLocation);
        // The host may lie on a virtual disk itself, so its own hosts follow it in the list.
        if (!ExpandVirtualDiskHosts(queries, hostLocation, depth + 1, list)) return false;
    }
    return true;
}

// "\\.\PhysicalDrive3" or "\\?\PhysicalDrive3" -> 3.
std::uint32_t DiskNumberOfPath(const std::wstring& path) {
    for (const wchar_t* prefix : {L"\\\\.\\PhysicalDrive", L"\\\\?\\PhysicalDrive"}) {
        const std::wstring_view p(prefix);
        if (!StartsWithIgnoringCase(path, p)) continue;
        const std::wstring digits = path.substr(p.size());
        // Four digits at most also keep std::stoul from overflowing. A tail such as "3x" makes the
        // path one without a disk number.
        if (digits.empty() || digits.size() > 4 ||
            !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
            return io::kNoDiskNumber;
        }
        return static_cast<std::uint32_t>(std::stoul(digits));
    }
    return io::kNoDiskNumber;
}

// One shared disk is enough: a volume spanning disks 1 and 2 is on disk 2 as well. A location
// without extents matches nothing.
bool OnDisk(const PathLocation& location, const std::vector<std::uint32_t>& disks) {
    return std::any_of(location.extents.begin(), location.extents.end(), [&](const io::DiskExtent& e) {
        return std::find(disks.begin(), disks.end(), e.diskNumber) != disks.end();
    });
}

// Tests each location against the source root, the first refusal winning.
class RootTest {
public:
    // `diskId`: the source's whole-disk identity (WholeDiskId of its id), empty for any other.
    RootTest(VolumeQueries& queries, SourceRoot root, std::string diskId)
        : queries_(queries), root_(std::move(root)), diskId_(std::move(diskId)) {}

    // The numbers are the values of io::SourceKind that RootOf stores in kind. A kind not listed
    // is refused rather than let through.
    TargetCheckResult Test(const PathLocation& location) {
        switch (root_.kind) {
            case 0: return TestDisk(location);
            case 1: return TestVolume(location);
            case 2:
            case 3:
            case 4: return TestImage(location);
            case 6: return {};
            default: return {TargetCode::kUnresolvable, 0};
        }
    }

private:
    TargetCheckResult TestDisk(const PathLocation& location) {
        const std::uint32_t disk = root_.disk != io::kNoDiskNumber ? root_.disk : DiskNumberOfPath(root_.path);
        // A share passes here because CheckTargetOnVolumes has already replaced it by any local
        // volume with its serial number, and refused it for disk and volume sources when the
        // serial was unknown.
        if (location.remote) return {};
        if (disk == io::kNoDiskNumber) return {TargetCode::kUnresolvable, 0};
        // A disk removed leaves its number to the next one attached: the extents on that number
        // are the source's only while the disk there answers as the source's own.
        if (!sourceDiskAnswers_) sourceDiskAnswers_ = IsSourceDisk(disk);
        if (!*sourceDiskAnswers_) return {TargetCode::kUnresolvable, err::kMediaChanged};
        if (!location.extentsRead) return {TargetCode::kUnresolvable, location.detail};
        if (OnDisk(location, {disk})) return {TargetCode::kSameDisk, 0};
        return {};
    }

    TargetCheckResult TestVolume(const PathLocation& location) {
        if (location.remote) return {};
        const std::wstring sourceKey = queries_.VolumeKeyOfPath(root_.path);
        if (sourceKey.empty()) return {TargetCode::kUnresolvable, 0};
        // Comparing keys needs no extents, so the source volume itself is recognised even when
        // they cannot be read.
        if (sourceKey == location.volumeKey) return {TargetCode::kInsideSource, 0};
        std::vector<io::DiskExtent> extents;
        std::uint32_t error = 0;
        std::vector<std::uint32_t> disks;
        if (queries_.VolumeExtents(sourceKey, extents, error)) {
            for (const io::DiskExtent& e : extents) disks.push_back(e.diskNumber);
        }
        // The disk number known from the source joins those of the extents, so the test still
        // works when the extent query fails. Only with neither is the answer unresolvable.
        if (root_.disk != io::kNoDiskNumber) disks.push_back(root_.disk);
        if (disks.empty()) return {TargetCode::kUnresolvable, error};
        if (!location.extentsRead) return {TargetCode::kUnresolvable, location.detail};
        if (OnDisk(location, disks)) return {TargetCode::kSameDisk, 0};
        return {};
    }

    TargetCheckResult TestImage(const PathLocation& location) {
        if (root_.path.empty()) return {TargetCode::kUnresolvable, 0};
        // The image file must exist, so no missing last part is allowed. The result does not
        // depend on the location tested and is kept for the remaining ones.
        if (!image_) image_ = ResolvePathLocation(queries_, root_.path, false, false);
        const PathLocation& image = *image_;
        if (image.code != 0) return {TargetCode::kUnresolvable, image.detail};
        if (!image.remote && !location.remote) {
            if (image.volumeKey == location.volumeKey) return {TargetCode::kSameVolumeAsImage, 0};
        } else if (image.remote && location.remote) {
            // One share can be reached under two server names, which gives two different roots;
            // the volume serial still joins them when both sides know it.
            if (image.shareRoot == location.shareRoot ||
                (image.serialKnown && location.serialKnown && image.serial == location.serial)) {
                return {TargetCode::kSameVolumeAsImage, 0};
            }
        }
        return {};
    }

    // An empty identity never matches, so a disk source that cannot be identified is refused for
    // local targets.
    bool IsSourceDisk(std::uint32_t disk) { return !diskId_.empty() && queries_.DiskIdentityAt(disk) == diskId_; }

    VolumeQueries& queries_;
    SourceRoot root_;
    std::string diskId_;
    std::optional<PathLocation> image_;
    // Empty until the first local location is tested; after that the locations of one check share
    // the same answer.
    std::optional<bool> sourceDiskAnswers_;
};

}  // namespace

// The parent's kind, path and disk number win over the device's own, field by field. A slice is
// never taken as its own root, so without a parent its kind stays None.
SourceRoot RootOf(const io::SourceInfo& source) {
    SourceRoot root;
    const auto own = static_cast<std::uint32_t>(source.kind);
    const auto none = static_cast<std::uint32_t>(io::SourceKind::None);
    const auto slice = static_cast<std::uint32_t>(io::SourceKind::Slice);
    root.kind = source.parentKind;
    if (root.kind == none && own != slice && own != none) root.kind = own;
    root.path = source.parentPath.empty() ? source.path : source.parentPath;
    root.disk = source.parentDiskNumber != io::kNoDiskNumber ? source.parentDiskNumber : source.diskNumber;
    return root;
}

std::wstring NormaliseTargetPath(VolumeQueries& queries, std::wstring_view path) {
    std::wstring text(core::TrimWide(path));
    std::replace(text.begin(), text.end(), L'/', L'\\');
    if (text.empty()) return {};
    if (text.size() > 10 && StartsWithIgnoringCase(text, L"\\\\?\\Volume{")) return text;
    const std::wstring full = queries.FullPath(core::StripLongPathPrefix(text));
    if (full.empty() || full.size() > kMaxTargetPathChars) return {};
    return full;
}

// Takes the volume from the opened handle's final path, so links and mount points are judged by
// where they lead. A failure comes back as a non-zero code; unread extents alone leave the code at
// 0.
PathLocation ResolvePathLocation(VolumeQueries& queries, const std::wstring& input, bool allowMissingLast, bool nested) {
    const std::wstring path = NormaliseTargetPath(queries, input);
    if (path.empty()) return Located(TargetCode::kNotFound, err::kInvalidName);
    OpenedPath opened = OpenForAttributes(queries, path);
    if (opened.error == err::kFileNotFound && allowMissingLast) {
        // A folder still to be created is judged by its parent.
        const std::wstring parent = WindowsParent(path);
        // If "D:\backup\new" is missing, "D:\backup" is opened in its place. Only one level is
        // tried, so a missing parent still ends as not found.
        if (!parent.empty() && parent != path) {
            OpenedPath parentOpened = OpenForAttributes(queries, parent);
            if (parentOpened.error == 0 && !parentOpened.directory) parentOpened.error = err::kDirectory;
            opened = std::move(parentOpened);
        }
    }
    if (opened.error != 0) {
        return Located(IsNotFoundError(opened.error) ? TargetCode::kNotFound : TargetCode::kUnresolvable, opened.error);
    }
    if (StartsWithIgnoringCase(opened.finalPath, L"\\\\?\\UNC\\")) {
        return ResolveShare(queries, opened, allowMissingLast, nested);
    }
    PathLocation location;
    location.volumeKey = opened.volumeKey;
    std::uint32_t keyError = opened.volumeError;
    // Used when the handle gave no volume key: the mount point above the final path is looked up,
    // and a mapped network drive shows itself here as remote.
    if (location.volumeKey.empty() && !opened.finalPath.empty()) {
        std::wstring volumePath;
        if (queries.VolumePathName(core::StripLongPathPrefix(opened.finalPath), volumePath)) {
            if (queries.IsRemoteDrive(volumePath)) {
                location.remote = true;
                location.shareRoot = core::ToLowerInvariant(volumePath);
                location.serialKnown = opened.serialKnown;
                location.serial = opened.serial;
                return location;
            }
            std::uint32_t error = 0;
            location.volumeKey = io::NormaliseVolumeKey(queries.VolumeNameOfMountPoint(volumePath, error));
            if (error != 0) keyError = error;
        }
    }
    if (location.volumeKey.empty()) {
        return Located(TargetCode::kUnresolvable, keyError != 0 ? keyError : err::kPathNotFound);
    }
    std::uint32_t error = 0;
    location.extentsRead = queries.VolumeExtents(location.volumeKey, location.extents, error);
    if (!location.extentsRead) location.detail = error;
    return location;
}

TargetCheckResult CheckTargetOnVolumes(VolumeQueries& queries, const io::SourceInfo& source, const std::wstring& target) {
    try {
        const PathLocation location = ResolvePathLocation(queries, target, true, false);
        if (location.code != 0) return {static_cast<std::uint8_t>(location.code), location.detail};
        const SourceRoot root = RootOf(source);
        // Without a root there is nothing to compare with, so a target that resolves is accepted.
        if (root.kind == static_cast<std::uint32_t>(io::SourceKind::None)) return {};

        std::vector<PathLocation> list;
        if (location.remote && location.serialKnown) {
            // A share that leads to a local volume under another name: found by its serial number.
            for (const std::wstring& name : queries.VolumeNames()) {
                std::uint32_t serial = 0;
                // Serial numbers need not be unique, so the search goes on after a match and all
                // matching volumes are tested.
                if (queries.VolumeSerial(io::NormaliseVolumeKey(name), serial) && serial == location.serial) {
                    list.push_back(VolumeLocation(queries, name));
                }
            }
        }
        if (list.empty()) {
            if (location.remote && !location.serialKnown) {
                // Without a serial number the share might lead back to a local disk. That can be
                // left open only when the image lies on a share too, since share roots can then be
                // compared.
                const bool diskOrVolume = root.kind == 0 || root.kind == 1;
                const bool imageOnShare = [&] {
                    if (diskOrVolume) return false;
                    const PathLocation image = ResolvePathLocation(queries, root.path, false, false);
                    return image.code == 0 && image.remote;
                }();
                if (!imageOnShare) return {TargetCode::kUnresolvable, err::kBadNetPath};
            }
            list.push_back(location);
        }
        // Taken before the loop because the expansion appends to the same list; the appended hosts
        // have already been expanded by the recursion.
        const std::size_t own = list.size();
        for (std::size_t i = 0; i < own; ++i) {
            // A copy, since appending may move the list's elements while the expansion still reads
            // this one.
            const PathLocation at = list[i];
            if (!ExpandVirtualDiskHosts(queries, at, 0, list)) return {TargetCode::kUnresolvable, 0};
        }
        RootTest test(queries, root, WholeDiskId(source.id));
        for (const PathLocation& at : list) {
            const TargetCheckResult verdict = test.Test(at);
            if (!verdict.ok()) return verdict;
        }
        return {};
    } catch (...) {
        return {TargetCode::kUnresolvable, 0};
    }
}

}  // namespace velmora::engine::safety::detail
