#pragma once
// exFAT timestamps (file directory entry: Create, LastModified, LastAccessed) to FILETIME.
#include <cstdint>

namespace velmora::engine::fs::exfat {

// A packed exFAT timestamp (DoubleSeconds 0-4, Minute 5-10, Hour 11-15, Day 16-20, Month 21-24,
// Year since 1980 25-31), its 10 ms increment (0-199) and UtcOffset byte, as a FILETIME in UTC
// (100 ns ticks since 1601-01-01). 0 for an impossible time. A day past the month's end runs on
// into the next month; without the UtcOffset valid bit (0x80) the local time stands.
[[nodiscard]] std::int64_t ExfatTimeToFileTime(std::uint32_t timestamp, std::uint8_t increment10ms,
                                               std::uint8_t utcOffset);

}  // namespace velmora::engine::fs::exfat
