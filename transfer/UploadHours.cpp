/*
 * Tests whether a minute or a timestamp falls in the upload window, prints the window, and reads
 * it from a config value. ParseUploadHours splits the value at its single dash, trims each side
 * and reads each end with ReadTime. Only the end may be 24. `out` is written only on success or
 * for an empty value, so a rejected value leaves the caller's window as it was.
 */
#include "transfer/UploadHours.hpp"

#include "platform/CalendarTime.hpp"

#include <cstdio>

namespace linkhub {

bool UploadHours::Contains(int minuteOfDay) const
{
    if (!Limited())
        return true;
    // Plain window; otherwise it wraps past midnight: 1200 to 360 (20-06) takes 1300 and 100 but
    // not 700.
    if (from < to)
        return minuteOfDay >= from && minuteOfDay < to;
    return minuteOfDay >= from || minuteOfDay < to;
}

bool UploadHours::ContainsTime(std::int64_t seconds) const
{
    const std::tm local = LocalCalendar(seconds);
    return Contains(local.tm_hour * 60 + local.tm_min);
}

std::string UploadHours::Text() const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d-%02d:%02d", from / 60, from % 60, to / 60, to % 60);
    return buf;
}

namespace {

// One end of the window: H, HH, H:MM or HH:MM; nothing when it is none.
bool ReadTime(const std::string& text, bool end, int& minutes)
{
    std::size_t i = 0;
    int hour = 0;
    int digits = 0;
    // At most two hour digits are read; a third is left unread, so the end check rejects "123".
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 2) {
        hour = hour * 10 + (text[i++] - '0');
        ++digits;
    }
    if (digits == 0)
        return false;
    int minute = 0;
    if (i < text.size() && text[i] == ':') {
        ++i;
        // Minutes must be exactly two digits, 00 to 59, and end the text, so "6:5" and "6:60"
        // fail.
        if (i + 2 != text.size() || text[i] < '0' || text[i] > '5' || text[i + 1] < '0' || text[i + 1] > '9')
            return false;
        minute = (text[i] - '0') * 10 + (text[i + 1] - '0');
        i += 2;
    }
    // 24 counts only as an end with zero minutes, giving 1440.
    if (i != text.size() || hour > 24 || (hour == 24 && (!end || minute != 0)))
        return false;
    minutes = hour * 60 + minute;
    return true;
}

std::string Trimmed(const std::string& s)
{
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

} // namespace

std::string ParseUploadHours(const std::string& key, const std::string& value, UploadHours& out)
{
    if (value.empty()) {
        out = UploadHours{};
        return {};
    }
    const std::string rule = "'" + key + "' needs the hours uploads may start in, local time, as HH-HH or " +
                             "HH:MM-HH:MM (20-06 runs across midnight), not '" + value + "'";
    const std::size_t dash = value.find('-');
    if (dash == std::string::npos || value.find('-', dash + 1) != std::string::npos)
        return rule;
    UploadHours h;
    if (!ReadTime(Trimmed(value.substr(0, dash)), false, h.from) ||
        !ReadTime(Trimmed(value.substr(dash + 1)), true, h.to))
        return rule;
    // Equal ends would make Limited false, that is no window, so they are refused rather than
    // quietly allowing every hour.
    if (h.from == h.to)
        return "'" + key + "' begins where it ends (00-24, or no " + key + " at all, allows every hour), not '" +
               value + "'";
    out = h;
    return {};
}

} // namespace linkhub
