#pragma once
// The disks of the machine and the image files the user opened, as loaded for display: each
// opened, with its partition table and whether an unfinished saved scan exists for it. The
// engine operations come through a table of functions, so tests can list disks of their own.
// Everything here blocks: it runs on pool workers and never touches a widget.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/block_device.h"
#include "engine/io/disk/disk_info.h"
#include "engine/fs/fs_kind.h"
#include "engine/part/partition_table.h"

namespace velmora::pages {

// Any member may be empty: its step is then skipped.
struct DiskLoaderFns {
    std::function<std::vector<engine::io::DiskInfo>(engine::Result* status)> ListDisks;
    // Opens a disk of the listing ListDisks just gave, as listed: a disk's number names it only
    // in that listing, and another disk may have taken its place since.
    std::function<engine::io::OpenResult(const engine::io::DiskInfo& disk)> OpenDisk;
    std::function<engine::io::OpenResult(const std::wstring& path)> OpenImage;
    std::function<engine::part::PartitionTable(engine::io::BlockDevice& device)> ReadPartitionTable;
    std::function<bool(const std::string& sourceId)> HasSession;
};

struct DiskSnapshot {
    engine::io::DiskInfo info;
    std::shared_ptr<engine::io::BlockDevice> device;  // null when the open failed
    engine::Result openResult;
    bool hasTable = false;
    engine::part::PartitionTable table;
    bool isImage = false;
    bool hasSession = false;  // an unfinished saved scan of this source exists
    // Without partitions: the file system that starts at the first sector (a card formatted
    // whole, a volume image), as the partitions' own are probed.
    engine::fs::FsKind wholeFsKind = engine::fs::kFsUnknown;
    std::wstring wholeLabel;
};

struct DiskLoadResult {
    std::vector<DiskSnapshot> disks;
    // The listing or an open was refused: the process lacks administrator rights.
    bool accessDenied = false;
};

// The engine's own operations; sessions are looked up in the work folder's "sessions".
[[nodiscard]] DiskLoaderFns DefaultDiskLoader();
// Whether the sessions folder holds a saved scan of the source that is not finished.
[[nodiscard]] bool HasUnfinishedSession(const std::wstring& sessionsFolder, const std::string& sourceId);

// Every listed disk in listing order, a disk that cannot be opened included (with its reason).
[[nodiscard]] DiskLoadResult LoadAllDisks(const DiskLoaderFns& fns);
// The snapshot of an opened image device (disk number 0xFFFFFFFF, bus "virtual").
[[nodiscard]] DiskSnapshot MakeDiskSnapshot(std::shared_ptr<engine::io::BlockDevice> device, const DiskLoaderFns& fns);
// Opens the image file and makes its snapshot; without a device the snapshot keeps the reason.
[[nodiscard]] DiskSnapshot MakeImageSnapshot(const std::wstring& path, const DiskLoaderFns& fns);

}  // namespace velmora::pages
