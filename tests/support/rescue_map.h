#pragma once
// GNU ddrescue's mapfile, read by the tests and the imaging benchmark that compare the imaging
// engine's map with ddrescue's map of the same disk.
#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/io/byte_range.h"

namespace velmora::engine {

// A failed comparison of ranges shows each as its offset and length in bytes.
inline void PrintTo(const ByteRange& range, std::ostream* out) { *out << range.offset << "+" << range.length; }

}  // namespace velmora::engine

namespace velmora::test {

struct RescueMapEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    char status = 0;  // '+' finished, '-' bad sector, others not tried or not finished
};

// The block lines of a ddrescue mapfile ("0x... 0x... +"), the current-position line skipped.
inline std::vector<RescueMapEntry> ReadRescueMap(const std::string& path) {
    std::vector<RescueMapEntry> entries;
    std::ifstream in(path);
    std::string line;
    bool positionSeen = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!positionSeen) {
            positionSeen = true;
            continue;
        }
        std::istringstream fields(line);
        std::string offset;
        std::string length;
        std::string status;
        if (!(fields >> offset >> length >> status)) continue;
        entries.push_back({std::stoull(offset, nullptr, 16), std::stoull(length, nullptr, 16), status[0]});
    }
    return entries;
}

inline std::vector<engine::ByteRange> RescueRangesWith(const std::vector<RescueMapEntry>& entries, char status) {
    std::vector<engine::ByteRange> ranges;
    for (const RescueMapEntry& entry : entries) {
        if (entry.status == status) ranges.push_back({entry.offset, entry.length});
    }
    return ranges;
}

}  // namespace velmora::test
