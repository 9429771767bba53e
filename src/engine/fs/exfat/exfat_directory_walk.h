#pragma once
// One walk over an exFAT volume's directory tree from the root: live directories first, then the
// deleted ones, every entry set reported once per position and every directory walked once per
// first cluster, so that no damaged FAT or directory can make it loop.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/fs/exfat/exfat_layout.h"
#include "engine/fs/exfat/exfat_mount.h"
#include "engine/fs/file_system.h"

namespace velmora::engine::fs::exfat {

using EntryRecord = std::pair<FileId, ExfatEntryInfo>;
// Receives the records of each batch before the sink sees the batch.
using PublishEntries = std::function<void(const std::vector<EntryRecord>&)>;

inline constexpr std::size_t kBatchEntries = 4096;
inline constexpr std::uint64_t kMaxDirectoryBytes = 0x10000000;

// 0 done, 1 cancelled (after the entries found so far were handed over), 13 when a directory read
// failed because the device went away. `sink` and `progress` may be null.
[[nodiscard]] Result WalkDirectories(const ExfatMount& mount, const PublishEntries& publish, IFsEntrySink* sink,
                                     const core::CancelToken& cancel, const FsProgressCallback* progress);

}  // namespace velmora::engine::fs::exfat
