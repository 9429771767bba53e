/*
 * Gives up and hands over ownership of one memory mapping. Moves empty the source, so its
 * destructor unmaps nothing. Release passes base_ and mapped_ to munmap, while data_ and size_ are
 * only cleared.
 */
#include <sys/mman.h>

#include <utility>

#include "platform/mapped_view.h"

namespace velmora::platform {

MappedView::~MappedView() { Release(); }

MappedView::MappedView(MappedView&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
    if (this != &other) {
        // The current mapping goes first, because overwriting base_ would lose its only address
        // here.
        Release();
        base_ = std::exchange(other.base_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedView::Release() noexcept {
    if (base_ != nullptr) ::munmap(base_, static_cast<std::size_t>(mapped_));
    base_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace velmora::platform
