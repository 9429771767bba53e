// The parts of File that are the same on every OS: ownership, and the reads, flushes and sizes
// that the native-handle functions already provide.
#include "platform/file.h"
#include "platform/native_handle.h"
#include "platform/win32_errors.h"

namespace velmora::platform {

File::~File() { Close(); }

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = kInvalid;
    }
    return *this;
}

void File::Close() {
    if (handle_ != kInvalid) {
        CloseNativeHandle(handle_);
        handle_ = kInvalid;
    }
}

std::uint32_t File::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint64_t& got) const {
    got = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    return ReadNativeHandleAt(handle_, offset, buffer, length, got);
}

std::uint32_t File::GetSize(std::uint64_t& size) const {
    size = 0;
    if (!IsOpen()) return win32err::kInvalidHandle;
    return NativeHandleSize(handle_, size);
}

std::uint32_t File::SetSize(std::uint64_t size) {
    if (!IsOpen()) return win32err::kInvalidHandle;
    return SetNativeHandleSize(handle_, size);
}

std::uint32_t File::Flush() {
    if (!IsOpen()) return win32err::kInvalidHandle;
    return FlushNativeHandle(handle_);
}

}  // namespace velmora::platform
