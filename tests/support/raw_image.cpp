/*
 * Opens the path, takes its size and moves the handle into a device identified by path and size; a
 * step that fails returns null with its status left in `error`.
 */
#include "support/raw_image.h"

#include "engine/io/handle_device.h"
#include "platform/device_handle.h"

namespace velmora::test {

std::shared_ptr<engine::io::BlockDevice> OpenRawImage(const std::wstring& path, bool unbuffered,
                                                      std::uint32_t sectorSize, std::uint32_t& error) {
    platform::DeviceHandle handle;
    error = platform::DeviceHandle::Open(path, unbuffered, handle);
    if (error != 0) return nullptr;
    std::uint64_t size = 0;
    error = handle.GetSize(size);
    if (error != 0) return nullptr;
    // Unbuffered reads need whole sectors, so a partial last one is cut off: 1300 bytes at 512
    // become 1024.
    if (unbuffered && sectorSize > 0) size -= size % sectorSize;
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::RawImage;
    info.path = path;
    info.id = engine::io::ImageIdentity(path, size, 0);
    return std::make_shared<engine::io::detail::HandleDevice>(std::move(handle), size, sectorSize, sectorSize,
                                                              unbuffered, std::move(info));
}

}  // namespace velmora::test
