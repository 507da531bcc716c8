#include "platform/CalendarTime.hpp"

namespace linkhub {

std::tm UtcCalendar(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_s(&tm, &t);
    return tm;
}

std::tm LocalCalendar(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_s(&tm, &t);
    return tm;
}

std::int64_t SecondsOfUtcCalendar(std::tm utc) { return static_cast<std::int64_t>(::_mkgmtime(&utc)); }

long LocalUtcOffset(std::int64_t seconds)
{
    // The local time read as if it were UTC, less the moment itself.
    return static_cast<long>(SecondsOfUtcCalendar(LocalCalendar(seconds)) - seconds);
}

} // namespace linkhub
