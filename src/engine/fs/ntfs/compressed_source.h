#pragma once
// The byte source of an LZNT1-compressed NTFS stream: each compression unit is read and decoded
// on demand, and the last decoded unit is kept for sequential reads.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/io/block_device.h"
#include "engine/recover/byte_source.h"

namespace velmora::engine::fs::ntfs {

inline constexpr std::uint64_t kMaxCompressionUnitBytes = 0x100000;

// Null without a device, with a cluster size or unit of 0, or a unit above 1 MiB. Bytes from
// the initialised size up to the data size read as zeros.
[[nodiscard]] std::unique_ptr<recover::ByteSource> MakeCompressedSource(std::shared_ptr<io::BlockDevice> device,
                                                                        std::vector<DataRun> runs,
                                                                        std::uint32_t clusterSize,
                                                                        std::uint32_t clustersPerUnit,
                                                                        std::uint64_t dataSize,
                                                                        std::uint64_t initializedSize);

}  // namespace velmora::engine::fs::ntfs
