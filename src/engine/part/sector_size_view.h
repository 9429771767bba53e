#pragma once
// A disk read with another logical sector size than it reports (one partitioned inside a USB
// enclosure that showed 4,096-byte sectors, now attached directly, or the other way round).
#include <cstdint>
#include <memory>

#include "engine/io/block_device.h"

namespace velmora::engine::part {

// The device itself when it already has that sector size; otherwise a view that forwards every
// read, reports `sectorSize`, a size rounded down to whole such sectors and an id ending in
// "#ss" and the size (nothing is ever written through such a view). Empty for a null device or a
// sector size that is not a power of two from 512 to 65536.
[[nodiscard]] std::shared_ptr<io::BlockDevice> MakeSectorSizeView(std::shared_ptr<io::BlockDevice> device,
                                                                  std::uint32_t sectorSize);

}  // namespace velmora::engine::part
