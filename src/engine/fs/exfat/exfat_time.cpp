/*
 * Unpacks a packed exFAT date and time, counts days, then seconds, then 100 ns ticks from 1601,
 * and last takes off the UTC offset if one is recorded.
 */
#include "engine/fs/exfat/exfat_time.h"

namespace velmora::engine::fs::exfat {
namespace {

// Days from 1601-01-01 to the first of the given month (proleptic Gregorian).
std::int64_t DaysToMonthStart(std::int64_t year, unsigned month) {
    static constexpr unsigned kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const std::int64_t y = year - 1601;
    // Leap days among the full years since 1601: for 1980, y is 379, so 138,335 + 94 - 3 + 0 =
    // 138,426 days. The year's own leap day is added below, only from March on.
    std::int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    days += kDaysBefore[month - 1];
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (leap && month > 2) days += 1;
    return days;
}

constexpr std::int64_t kTicksPerSecond = 10'000'000;

}  // namespace

std::int64_t ExfatTimeToFileTime(std::uint32_t timestamp, std::uint8_t increment10ms, std::uint8_t utcOffset) {
    if (timestamp == 0) return 0;
    const unsigned doubleSeconds = timestamp & 0x1F;
    const unsigned minute = (timestamp >> 5) & 0x3F;
    const unsigned hour = (timestamp >> 11) & 0x1F;
    const unsigned day = (timestamp >> 16) & 0x1F;
    const unsigned month = (timestamp >> 21) & 0x0F;
    const std::int64_t year = 1980 + static_cast<std::int64_t>(timestamp >> 25);
    // The five-bit field can hold 30 and 31, which would mean 60 and 62 seconds.
    if (doubleSeconds >= 30 || minute > 59 || hour > 23 || day == 0 || month == 0 || month > 12) return 0;

    const std::int64_t days = DaysToMonthStart(year, month) + (day - 1);
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + doubleSeconds * 2;
    std::int64_t ticks = seconds * kTicksPerSecond;
    // Supplies the odd second too: 150 adds 1.5 s. A larger value is ignored and the time kept.
    if (increment10ms < 200) ticks += std::int64_t{increment10ms} * 100'000;
    if (utcOffset & 0x80) {
        // Low 7 bits: signed count of 15-minute steps east of UTC (-64 to 63).
        std::int64_t steps = utcOffset & 0x7F;
        // 0xFC holds 124, so -4 steps: one hour is added.
        if (steps >= 64) steps -= 128;
        ticks -= steps * 9'000'000'000LL;
    }
    return ticks;
}

}  // namespace velmora::engine::fs::exfat
