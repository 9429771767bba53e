/*
 * Loads disks and images into the snapshots that the cards and probes work on. LoadAllDisks lists
 * the disks and opens each, while MakeImageSnapshot opens a path and leaves the rest to
 * MakeDiskSnapshot. Both ways then read the partition table, look for a file system over the whole
 * device if the table is empty, and ask for an unfinished session. The outside calls go through
 * DiskLoaderFns, where an empty function skips its step or, for the image open, gives an error.
 */
#include "pages/disk_loader.h"

#include <algorithm>
#include <optional>
#include <vector>
#include <utility>

#include "core/app_paths.h"
#include "core/path.h"
#include "engine/fs/detect/probe_registry.h"
#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/open_source.h"
#include "engine/io/disk/sysfs_disks.h"
#include "engine/part/table_reader.h"
#include "engine/session/session_store.h"

namespace velmora::pages {
namespace {

using engine::ErrorCode;
using engine::Result;

// An open that gave neither a device nor a reason counts as an internal failure.
Result OpenOutcome(const engine::io::OpenResult& opened) {
    if (!opened.device && opened.result.code == ErrorCode::ok) return Result::Error(ErrorCode::internal, 0);
    return opened.result;
}

// A table was read and lists nothing: the device may be one file system from its first sector.
void ProbeWholeDevice(DiskSnapshot& snapshot) {
    if (!snapshot.device || !snapshot.hasTable || !snapshot.table.entries.empty()) return;
    engine::io::BlockDevice& device = *snapshot.device;
    // Small devices are read whole; larger ones only as far as the probes look.
    const std::uint64_t length = std::min<std::uint64_t>(engine::fs::MaxProbeBytes(), device.Size());
    if (length == 0) return;
    // Zeroed because the read's result is ignored: what a failed read leaves unwritten is seen by
    // the probes as zeros.
    std::vector<std::uint8_t> buffer(length, 0);
    (void)device.Read(0, buffer.data(), length);
    for (engine::fs::FsProbe& probe : engine::fs::ProbeBuffer(buffer.data(), length, 0, device.SectorSize())) {
        // A find through a backup copy or away from offset 0 does not show a file system starting
        // at the first sector. The first find that passes is used.
        if (probe.viaBackup != 0 || probe.offset != 0) continue;
        (void)engine::fs::RefineProbe(device, probe);
        // Copied after RefineProbe, so kind and label are as they stand once refined.
        snapshot.wholeFsKind = probe.kind;
        snapshot.wholeLabel = probe.label;
        return;
    }
}

}  // namespace

// False without a folder or an id, without a stored header and for a finished session.
bool HasUnfinishedSession(const std::wstring& sessionsFolder, const std::string& sourceId) {
    if (sessionsFolder.empty() || sourceId.empty()) return false;
    const engine::session::SessionStore store(sessionsFolder);
    const std::optional<engine::session::SessionHeader> header = store.Peek(sourceId);
    return header.has_value() && !header->finished;
}

DiskLoaderFns DefaultDiskLoader() {
    DiskLoaderFns fns;
    fns.ListDisks = [](Result* status) { return engine::io::EnumerateDisks(status); };
    fns.OpenDisk = [](const engine::io::DiskInfo& disk) { return engine::io::OpenListedDisk(disk); };
    fns.OpenImage = [](const std::wstring& path) { return engine::io::OpenPath(path); };
    fns.ReadPartitionTable = [](engine::io::BlockDevice& device) { return engine::part::ReadPartitionTable(device); };
    // The folder is worked out once and copied into the function, so a later change of the work
    // root needs a new loader. An empty root stays empty, and HasUnfinishedSession then answers
    // false.
    const std::wstring workRoot = app::AppPaths::Get().workRoot;
    const std::wstring sessions = workRoot.empty() ? std::wstring() : core::JoinPath(workRoot, app::kSessionsFolderName);
    fns.HasSession = [sessions](const std::string& id) { return HasUnfinishedSession(sessions, id); };
    return fns;
}

DiskLoadResult LoadAllDisks(const DiskLoaderFns& fns) {
    DiskLoadResult result;
    if (!fns.ListDisks) return result;
    // Linux numbers its disks by a listing that other programs change as they attach devices:
    // one listing serves the whole load, and each disk opens as listed or not at all.
    const engine::io::SysfsSnapshot sameNumbers;
    Result listing;
    std::vector<engine::io::DiskInfo> disks = fns.ListDisks(&listing);
    for (engine::io::DiskInfo& info : disks) {
        DiskSnapshot snapshot;
        // Empties the entry in the listing; from here on the snapshot holds the disk's facts.
        snapshot.info = std::move(info);
        if (fns.OpenDisk) {
            engine::io::OpenResult opened = fns.OpenDisk(snapshot.info);
            snapshot.openResult = OpenOutcome(opened);
            snapshot.device = std::move(opened.device);
        }
        // One refused disk is enough to set the mark for the whole load; a refused listing sets it
        // too, below.
        if (snapshot.openResult.code == ErrorCode::access_denied) result.accessDenied = true;
        if (snapshot.device) {
            if (fns.ReadPartitionTable) {
                snapshot.table = fns.ReadPartitionTable(*snapshot.device);
                // Says that a read was made, not that partitions were found; ProbeWholeDevice
                // needs it set to tell an empty table from an unread one.
                snapshot.hasTable = true;
                ProbeWholeDevice(snapshot);
            }
            if (fns.HasSession) snapshot.hasSession = fns.HasSession(snapshot.device->Info().id);
        }
        // A disk that could not be opened is kept too, with its reason and no device, so it still
        // gets a card.
        result.disks.push_back(std::move(snapshot));
    }
    if (listing.code == ErrorCode::access_denied) result.accessDenied = true;
    return result;
}

// Takes an open device and marks the snapshot as an image. A null device gives a default snapshot,
// where isImage is not set.
DiskSnapshot MakeDiskSnapshot(std::shared_ptr<engine::io::BlockDevice> device, const DiskLoaderFns& fns) {
    DiskSnapshot snapshot;
    if (!device) return snapshot;
    const engine::io::SourceInfo& source = device->Info();
    snapshot.isImage = true;
    snapshot.info.number = engine::io::kNoDiskNumber;
    snapshot.info.devicePath = source.path;
    snapshot.info.model = source.displayName;
    snapshot.info.busKind = engine::io::BusKind::Virtual;
    snapshot.info.size = device->Size();
    snapshot.info.sectorSize = device->SectorSize();
    snapshot.info.physicalSectorSize = device->PhysicalSectorSize();
    // Moved only after the fields above were read through the pointer; later steps use
    // snapshot.device.
    snapshot.device = std::move(device);
    if (fns.ReadPartitionTable) {
        snapshot.table = fns.ReadPartitionTable(*snapshot.device);
        snapshot.hasTable = true;
        // An image has no listing to give a layout, so it is taken from the table just read.
        snapshot.info.layout = static_cast<std::uint8_t>(snapshot.table.scheme);
        ProbeWholeDevice(snapshot);
    }
    if (fns.HasSession) snapshot.hasSession = fns.HasSession(snapshot.device->Info().id);
    return snapshot;
}

// The prepared snapshot is returned only on failure, so the card can still show the path and the
// reason. On success MakeDiskSnapshot starts afresh and takes the path from the device.
DiskSnapshot MakeImageSnapshot(const std::wstring& path, const DiskLoaderFns& fns) {
    DiskSnapshot prepared;
    prepared.isImage = true;
    prepared.info.number = engine::io::kNoDiskNumber;
    prepared.info.devicePath = path;
    if (!fns.OpenImage) {
        prepared.openResult = Result::Error(ErrorCode::unsupported, 0);
        return prepared;
    }
    engine::io::OpenResult opened = fns.OpenImage(path);
    if (!opened.device) {
        prepared.openResult = OpenOutcome(opened);
        return prepared;
    }
    return MakeDiskSnapshot(std::move(opened.device), fns);
}

}  // namespace velmora::pages
