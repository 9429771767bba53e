#pragma once
// The bytes around the boundaries the quick search visits: one buffer of device bytes, refilled
// by single reads aligned to 4 KiB that reach up to 4 MiB ahead when the next boundary is near.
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
