/*
 * Keeps one buffer of device bytes and answers requests from it, reading the device again only
 * when the wanted range is not wholly inside. A refill replaces the whole buffer, so pointers
 * obtained from At() before it must not be used afterwards.
 */
#include "engine/part/search/read_window.h"

#include <algorithm>

#include "engine/part/partition_table.h"

namespace velmora::engine::part::search {

namespace {

constexpr std::uint64_t kAlign = 4096;
constexpr std::uint64_t kReach = 4ull << 20;

}  // namespace

std::optional<std::uint64_t> ReadWindow::Ensure(std::uint64_t from, std::uint64_t to, std::uint64_t ahead) {
    to = std::min(to, size_);
    if (from >= to) return std::nullopt;
    if (!bytes_.empty() && base_ <= from && to - base_ <= bytes_.size()) return from - base_;
    // A request from 5000 starts the read at 4096 and returns 904.
    const std::uint64_t base = from - from % kAlign;
    const std::uint64_t reach = base > ~std::uint64_t{0} - kReach ? ~std::uint64_t{0} : base + kReach;
    const std::uint64_t stop = std::min(RoundUpTo(std::max(to, std::min(reach, ahead)), kAlign), size_);
    base_ = base;
    bytes_.assign(stop - base, 0);
    status_ = device_.Read(base, bytes_.data(), bytes_.size()).status;
    return from - base_;
}

}  // namespace velmora::engine::part::search
