#pragma once
// The bytes the quick search probes: one buffer of device bytes, refilled by single reads aligned
// to 4 KiB that reach up to 4 MiB ahead.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/io/block_device.h"

namespace velmora::engine::part::search {

class ReadWindow {
public:
    explicit ReadWindow(io::BlockDevice& device) : device_(device), size_(device.Size()) {}

    // Makes the window hold [from, min(to, device size)) and returns where `from` lies in it;
    // nothing when that range is empty. `ahead` is how far a refill may read beyond `to`.
    // Unreadable bytes are zeros; the status of the last refill read stays in LastStatus().
    [[nodiscard]] std::optional<std::uint64_t> Ensure(std::uint64_t from, std::uint64_t to, std::uint64_t ahead);

    // Whether the window holds [from, to) without a refill.
    [[nodiscard]] bool Holds(std::uint64_t from, std::uint64_t to) const {
        return !bytes_.empty() && base_ <= from && from <= to && to - base_ <= bytes_.size();
    }
    // The device offset just past the window's last byte.
    [[nodiscard]] std::uint64_t End() const { return base_ + bytes_.size(); }
    [[nodiscard]] const std::uint8_t* At(std::uint64_t offset) const { return bytes_.data() + (offset - base_); }
    [[nodiscard]] std::uint32_t LastStatus() const { return status_; }

private:
    io::BlockDevice& device_;
    std::uint64_t size_ = 0;
    std::uint64_t base_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::uint32_t status_ = 0;
};

}  // namespace velmora::engine::part::search
