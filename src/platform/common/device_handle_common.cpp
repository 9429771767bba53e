// Ownership of a DeviceHandle, the same on every OS; opening, reading and closing are per OS.
#include <utility>

#include "platform/device_handle.h"

namespace velmora::platform {

DeviceHandle::~DeviceHandle() { Close(); }

DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), cachedHandle_(std::exchange(other.cachedHandle_, kInvalid)) {}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kInvalid);
        cachedHandle_ = std::exchange(other.cachedHandle_, kInvalid);
    }
    return *this;
}

}  // namespace velmora::platform
