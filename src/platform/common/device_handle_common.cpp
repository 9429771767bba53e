// Ownership of a DeviceHandle, the same on every OS; opening, reading and closing are per OS.
#include <utility>

#include "platform/device_handle.h"

namespace velmora::platform {

DeviceHandle::~DeviceHandle() { Close(); }

DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), cachedHandle_(std::exchange(other.cachedHandle_, kInvalid)),
      copyMethod_(other.copyMethod_.load()) {}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kInvalid);
        cachedHandle_ = std::exchange(other.cachedHandle_, kInvalid);
        copyMethod_.store(other.copyMethod_.load());
    }
    return *this;
}

}  // namespace velmora::platform
