/*
 * Owns one aligned heap block: the constructor allocates it or throws, moves hand over pointer and
 * size and leave the source empty, and both destruction and move assignment free through Release.
 */
#include <new>

#include "platform/system.h"

namespace velmora::platform {

AlignedBuffer::AlignedBuffer(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0) return;
    data_ = static_cast<std::uint8_t*>(AlignedAlloc(bytes, alignment));
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = bytes;
}

AlignedBuffer::~AlignedBuffer() { Release(); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
        // The old block must go before its pointer is overwritten, or it would leak.
        Release();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void AlignedBuffer::Release() {
    AlignedFree(data_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace velmora::platform
