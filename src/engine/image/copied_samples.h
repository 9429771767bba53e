#pragma once
// Whether the bytes an image holds as copied still come from this source. Disks without a serial
// number share their id with their twins (same model, same size): the map's id alone cannot tell
// them apart, a look at the data can.
#include <cstdint>

#include "core/unique_handle.h"
#include "engine/image/span_map.h"
#include "engine/io/block_device.h"

namespace velmora::engine::image {

inline constexpr std::uint32_t kMaxSamples = 8;
inline constexpr std::uint64_t kSampleBytes = 64 * 1024;

// Reads up to 8 pieces of 64 KiB spread over the Copied spans from the source (quick reads, no
// retries) and from the image. True when a piece that the source gave cleanly differs from the
// image; pieces that cannot be read on either side prove nothing.
[[nodiscard]] bool CopiedSamplesDiffer(io::BlockDevice& source, std::uint64_t rangeStart, const SpanMap& spans,
                                       const core::UniqueHandle& image);

}  // namespace velmora::engine::image
