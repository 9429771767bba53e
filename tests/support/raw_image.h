#pragma once
// Opens an image file as a handle-backed device, the way the image opener builds one.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/io/block_device.h"

namespace velmora::test {

// Null on failure, with the Win32 error in `error`.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> OpenRawImage(const std::wstring& path, bool unbuffered,
                                                                    std::uint32_t sectorSize, std::uint32_t& error);

}  // namespace velmora::test
