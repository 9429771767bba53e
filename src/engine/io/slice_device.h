#pragma once
// A byte range of another device shown as a device of its own (a partition, a found volume).
#include <cstdint>
#include <memory>
#include <string>

#include "engine/io/block_device.h"

namespace velmora::engine::io {

// Empty when `parent` is empty. The range is clamped to the parent, so a slice never reaches past
// it; the slice keeps the parent alive. `name` (when not empty) becomes the display name.
[[nodiscard]] std::shared_ptr<BlockDevice> MakeSlice(std::shared_ptr<BlockDevice> parent, std::uint64_t offset,
                                                     std::uint64_t length, std::wstring name);

}  // namespace velmora::engine::io
