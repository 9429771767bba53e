#pragma once
// The in-memory device under the pages' demo states: it has a size and a description and reads
// zeros, reporting a read past its end as a real device does (Win32 38, end of file). Nothing
// can open it for writing, so a write staged on it fails at the gate's commit.
#include <cstdint>
#include <memory>

#include "engine/io/block_device.h"

namespace velmora::pages {

// Logical sectors of 512 bytes.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> MakeZeroDevice(engine::io::SourceInfo info, std::uint64_t size,
                                                                       std::uint32_t physicalSectorSize);

}  // namespace velmora::pages
