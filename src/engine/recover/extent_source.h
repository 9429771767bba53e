#pragma once
// A byte source over a list of device pieces: how readers serve plain non-resident data and how
// carving serves carved files, so that callers read a file by offset and never see clusters.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/fs/file_system.h"
#include "engine/recover/byte_source.h"

namespace velmora::engine::recover {

// `dataSize` is independent of the pieces: a smaller size hides their tail, a larger one reads
// as zeros past the last piece. Pieces of length 0 are skipped; a piece that would overflow a
// 64-bit offset ends the list there. Missing pieces read as zeros counted as zero-filled sectors
// (of the device's sector size) and make up MadeUpBytes. Never fails; without a device every
// stored piece reads as zeros with status 6.
[[nodiscard]] std::unique_ptr<ByteSource> MakeExtentSource(std::shared_ptr<io::BlockDevice> device,
                                                           std::vector<fs::FileExtent> pieces,
                                                           std::uint64_t dataSize);

}  // namespace velmora::engine::recover
