#pragma once
// Seconds since the epoch as a calendar date and time and back, without the
// shared static buffer of gmtime/localtime (a run's threads and the front end
// read clocks at the same time).
#include <cstdint>
#include <ctime>

namespace linkhub {

// The UTC calendar time of `seconds`.
std::tm UtcCalendar(std::int64_t seconds);
// The local calendar time of `seconds` (the machine's time zone).
std::tm LocalCalendar(std::int64_t seconds);
// The seconds of a UTC calendar time; out-of-range fields are carried over as
// timegm does (the 32nd of a month is the 1st of the next).
std::int64_t SecondsOfUtcCalendar(std::tm utc);
// How far the machine's local time at `seconds` is ahead of UTC, in seconds
// (negative west of Greenwich; summer time included).
long LocalUtcOffset(std::int64_t seconds);

} // namespace linkhub
