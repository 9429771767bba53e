#pragma once
// Copies every entry a file-system reader enumerates, live and deleted, into the file index,
// keeping the folder tree, and registers one opener through which the entries are read back.
#include <cstdint>
#include <memory>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "core/progress.h"
#include "engine/fs/file_system.h"
#include "engine/index/file_index.h"

namespace velmora::engine::index {

// Imports `fileSystem` below `parentFolder` (0: its top level goes directly under entry 0).
// 14 without a file system or when the parent is not an existing, uncarved folder (the opener
// stays registered); 8 when the opener registry is full; 1 when cancelled; otherwise what the
// enumeration returned. Entries whose folder never came land under the root as orphans.
// Progress passes the reader's reports on with the count of entries imported so far.
[[nodiscard]] Result ImportFileSystem(std::shared_ptr<fs::IFileSystem> fileSystem, FileIndex& index,
                                      const core::CancelToken& cancel, const core::ProgressCallback& progress,
                                      std::uint32_t parentFolder);

}  // namespace velmora::engine::index
