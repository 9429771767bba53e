#pragma once
#include <cstdint>

namespace velmora::engine::carve {

// A caller's statement that a device region has its own cluster geometry (the area of one
// volume, say): clusters of `clusterSize` bytes with a boundary at `clusterOffset`.
struct GeometryRange {
    std::uint64_t deviceOffset = 0;
    std::uint64_t length = 0;
    std::uint32_t clusterSize = 0;
    std::uint64_t clusterOffset = 0;

    bool operator==(const GeometryRange&) const = default;
};

}  // namespace velmora::engine::carve
