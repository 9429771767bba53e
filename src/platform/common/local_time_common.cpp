/*
 * Tells whether a time's fields form a real Gregorian date and time of day.
 */
#include "platform/locale.h"

namespace velmora::platform {
namespace {

// 1900 is not a leap year, 2000 is.
bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool IsValidCalendarTime(const LocalTime& time) {
    // The month range is tested before DaysInMonth runs, because that indexes its table with month
    // - 1.
    return time.year >= 1601 && time.year <= 30827 && time.month >= 1 && time.month <= 12 && time.day >= 1 &&
           time.day <= DaysInMonth(time.year, time.month) && time.hour <= 23 && time.minute <= 59 &&
           time.second <= 59 && time.milliseconds <= 999;
}

}  // namespace velmora::platform
