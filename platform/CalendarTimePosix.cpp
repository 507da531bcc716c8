/*
 * POSIX versions built on gmtime_r, localtime_r and timegm, which fill the caller's struct rather
 * than a shared static one; the local offset is read from glibc's tm_gmtoff field.
 */
#include "platform/CalendarTime.hpp"

namespace linkhub {

std::tm UtcCalendar(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

std::tm LocalCalendar(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::int64_t SecondsOfUtcCalendar(std::tm utc) { return static_cast<std::int64_t>(::timegm(&utc)); }

// tm_gmtoff already gives seconds east of UTC, with summer time included.
long LocalUtcOffset(std::int64_t seconds) { return LocalCalendar(seconds).tm_gmtoff; }

} // namespace linkhub
