#pragma once
#include <cstdint>

namespace velmora::engine {

// A run of bytes of a device: bad ranges, read-ahead ranges, carving ranges.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const ByteRange&) const = default;
};

}  // namespace velmora::engine
