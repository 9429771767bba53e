/*
 * Encodes each offset as a little-endian base-128 distance and finds it again by summing
 * distances. Add appends to the bytes and periodically records a mark; Contains starts from the
 * nearest mark and decodes on with Next.
 */
#include "engine/carve/packed_offsets.h"

#include <algorithm>

namespace velmora::engine::carve {

bool PackedOffsets::Add(std::uint64_t offset) {
    if (count_ != 0 && offset <= last_) return false;
    // The first distance is from 0, which a first offset of 0 also is.
    std::uint64_t distance = offset - last_;
    // Ten bytes suffice for 64 bits at seven bits each. A distance of 300 is stored as 0xAC 0x02:
    // the low bits 44 with the continuation bit, then 2.
    std::uint8_t encoded[10];
    std::size_t length = 0;
    do {
        encoded[length] = static_cast<std::uint8_t>(distance & 0x7F);
        distance >>= 7;
        if (distance != 0) encoded[length] |= 0x80;
        ++length;
    } while (distance != 0);
    // Tested before any member changes, so a refused offset leaves the list as it was.
    if (bytes_.size() + length > kMaxBytes) return false;
    bytes_.insert(bytes_.end(), encoded, encoded + length);
    ++count_;
    last_ = offset;
    if (count_ % kMarkEvery == 0) marks_.emplace_back(offset, bytes_.size());
    return true;
}

std::uint64_t PackedOffsets::Next(std::size_t& at) const {
    std::uint64_t value = 0;
    for (unsigned shift = 0; at < bytes_.size() && shift < 64; shift += 7) {
        const std::uint8_t b = bytes_[at++];
        value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
    }
    return value;
}

bool PackedOffsets::Contains(std::uint64_t offset) const {
    if (count_ == 0 || offset > last_) return false;
    // From the last mark at or before the offset: at most 63 distances on.
    const auto mark = std::upper_bound(marks_.begin(), marks_.end(), offset,
                                       [](std::uint64_t v, const auto& m) { return v < m.first; });
    std::uint64_t value = 0;
    std::size_t at = 0;
    std::uint64_t index = 0;
    if (mark != marks_.begin()) {
        value = std::prev(mark)->first;
        at = std::prev(mark)->second;
        // Each mark stands for 64 offsets already summed: with two marks at or before the offset,
        // decoding resumes at index 128.
        index = static_cast<std::uint64_t>(std::distance(marks_.begin(), mark)) * kMarkEvery;
        if (value == offset) return true;
    }
    for (; index < count_; ++index) {
        value += Next(at);
        // Values only grow, so the first one not below the offset settles the answer.
        if (value >= offset) return value == offset;
    }
    return false;
}

}  // namespace velmora::engine::carve
