#pragma once
// A read-only window onto an open file's bytes where the OS keeps them (mmap; MapViewOfFile): the
// bytes are looked at in place instead of copied out of the cache. The window stays valid while the
// view lives. A file mapped while another program cuts it short, or whose disk fails under the
// mapping, raises a fault on access that a read would have reported: map only image files that are
// read through the cache, never disks.
#include <cstdint>

namespace velmora::platform {

class MappedView {
public:
    MappedView() = default;
    ~MappedView();
    MappedView(MappedView&& other) noexcept;
    MappedView& operator=(MappedView&& other) noexcept;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    [[nodiscard]] const std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }

private:
    friend class DeviceHandle;
    void Release() noexcept;

    void* base_ = nullptr;        // what the OS mapped, from an aligned offset at or before data_
    std::uint64_t mapped_ = 0;    // bytes mapped from base_
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace velmora::platform
