#pragma once
#include <ctime>
#include <cstdint>

namespace velmora::platform::posix {

// Seconds from 1601-01-01 (the Windows file-time epoch) to 1970-01-01.
inline constexpr std::uint64_t kEpochDifferenceSeconds = 11644473600ull;

// A POSIX time as 100 ns units since 1601-01-01 UTC; times before 1601 give 0.
inline std::uint64_t FileTimeFromTimespec(const timespec& t) {
    const std::int64_t seconds = static_cast<std::int64_t>(t.tv_sec) + static_cast<std::int64_t>(kEpochDifferenceSeconds);
    if (seconds < 0) return 0;
    return static_cast<std::uint64_t>(seconds) * 10000000ull + static_cast<std::uint64_t>(t.tv_nsec) / 100u;
}

}  // namespace velmora::platform::posix
