#pragma once
#include <cstdint>
#include <vector>

#include "core/cancel_token.h"
#include "engine/fs/file_system.h"
#include "engine/io/byte_range.h"

namespace velmora::engine::carve {

// The free space of a volume as device ranges in increasing order: what a deep scan of free space
// only carves. A free space too fragmented to list (a million runs) is compacted by joining runs
// across ever wider gaps, so the list stays bounded at the price of scanning some used clusters.
// False (and an empty list) without a cluster grid, when the walk fails or is cancelled, or when
// cluster arithmetic overflows (the caller then carves the whole volume).
[[nodiscard]] bool FreeRanges(fs::IFileSystem& fileSystem, std::uint64_t volumeOffset, const core::CancelToken& cancel,
                              std::vector<ByteRange>& out);

}  // namespace velmora::engine::carve
