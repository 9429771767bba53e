#pragma once
// What a caller asks one carving pass to do, and what the pass reports while it runs.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/carve/geometry_range.h"
#include "engine/io/byte_range.h"

namespace velmora::engine::carve {

struct CarveRequest {
    std::vector<ByteRange> ranges;  // device ranges to carve; empty: the whole device
    std::uint32_t clusterSize = 0;  // 0: detect it
    std::uint64_t clusterOffset = 0;  // device offset of a cluster boundary (with clusterSize)
    std::vector<GeometryRange> geometry;  // regions with a cluster grid of their own
    std::vector<std::string> formats;     // format names; empty: those enabled by default
    bool keepPartial = false;  // keep the usable start of files that could not be finished
    bool tryRepair = false;    // try to rejoin fragmented files
    std::uint64_t resumeOffset = 0;  // device offset at which a previous pass stopped
    // Device ranges of known intact files: no candidate starts, and none is cut, by a header there.
    std::vector<ByteRange> skipRanges;
    // Device ranges of other known files: a carved file that starts there with that length (to
    // within a cluster) is a duplicate.
    std::vector<ByteRange> knownExtents;
};

struct CarveStatus {
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::uint64_t filesFound = 0;
    std::uint64_t deviceOffset = 0;
    double bytesPerSecond = 0.0;
    std::uint32_t zeroFilled = 0;  // unreadable sectors met so far
    std::uint32_t clusterSize = 0;
    std::uint64_t clusterOffset = 0;
};

// Called on the pass's thread at most every 50 ms, plus once at the end.
using CarveProgressCallback = std::function<void(const CarveStatus&)>;

}  // namespace velmora::engine::carve
