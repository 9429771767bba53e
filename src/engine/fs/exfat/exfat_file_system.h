#pragma once
// The read-only exFAT reader (SDXC cards, large USB drives): live and deleted files and folders,
// their data through the FAT chain or as contiguous runs, verdicts on deleted files from the
// allocation bitmap.
#include <memory>

#include "core/engine_result.h"
#include "engine/fs/file_system.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs::exfat {

struct ExFatFileSystem {
    // The kind-5 opener: sets `result` to ok and returns the reader, or null with 14 (no device),
    // 13 (the device went away), 2 (exFAT recognised but its boot regions unreadable), 7 (exFAT
    // recognised, no boot region passes its checks), 8 (memory ran out) or 6 (not exFAT, also when a probe read
    // failed). FileIds are the device offsets of the entries' File directory entries; the root is 0.
    [[nodiscard]] static std::unique_ptr<IFileSystem> Open(std::shared_ptr<io::BlockDevice> device, Result& result);
};

}  // namespace velmora::engine::fs::exfat
