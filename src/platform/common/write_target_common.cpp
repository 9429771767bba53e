// The parts of TargetHandle that are the same on every OS: ownership of the handle.
#include "platform/native_handle.h"
#include "platform/write_target.h"

namespace velmora::platform {

TargetHandle::~TargetHandle() { Close(); }

TargetHandle::TargetHandle(TargetHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

TargetHandle& TargetHandle::operator=(TargetHandle&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = kInvalid;
    }
    return *this;
}

void TargetHandle::Close() {
    if (handle_ != kInvalid) {
        CloseNativeHandle(handle_);
        handle_ = kInvalid;
    }
}

}  // namespace velmora::platform
