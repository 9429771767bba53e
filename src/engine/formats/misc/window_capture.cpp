#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats {

void WindowCapture::Arm(std::uint64_t start, std::uint64_t size) {
    start_ = start;
    size_ = size;
    bytes_.clear();
    bytes_.shrink_to_fit();
    missed_ = false;
}

void WindowCapture::Append(std::uint64_t chunkOffset, const std::uint8_t* data, std::uint64_t length) {
    if (size_ == 0 || missed_ || data == nullptr) return;
    const std::uint64_t have = bytes_.size();
    if (have >= size_) return;
    // A window whose end lies past 2^64 can never be filled, but its next byte is still well defined.
    if (have > ~std::uint64_t{0} - start_) {
        missed_ = true;
        return;
    }
    const std::uint64_t next = start_ + have;
    if (next < chunkOffset) {
        missed_ = true;
        return;
    }
    const std::uint64_t skip = next - chunkOffset;
    if (skip >= length) return;
    std::uint64_t take = length - skip;
    if (take > size_ - have) take = size_ - have;
    bytes_.insert(bytes_.end(), data + skip, data + skip + take);
}

}  // namespace velmora::engine::formats
