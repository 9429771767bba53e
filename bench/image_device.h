#pragma once
// Opens an image file as a handle-backed device, the way the image opener builds one.
#include <memory>
#include <string>
#include <utility>

#include "engine/io/handle_device.h"
#include "platform/device_handle.h"

namespace velmora::bench {

inline std::shared_ptr<engine::io::BlockDevice> OpenImageFileDevice(const std::wstring& path) {
    platform::DeviceHandle handle;
    std::uint64_t size = 0;
    if (platform::DeviceHandle::Open(path, false, handle) != 0 || handle.GetSize(size) != 0) return nullptr;
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::RawImage;
    info.path = path;
    return std::make_shared<engine::io::detail::HandleDevice>(std::move(handle), size, 512, 512, false,
                                                              std::move(info));
}

}  // namespace velmora::bench
