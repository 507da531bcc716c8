/*
 * Holds one process-wide date format and separator, which are '-' and "yyyy/mm/dd" until
 * SetShortDateFormat replaces both, and renders dates with them. Both functions take the same
 * mutex, so a rendering never mixes an old separator with a new format.
 */
#include "shell/DateFormat.hpp"

#include <cstdio>
#include <mutex>

namespace linkhub {

namespace {
std::mutex g_mutex;
char g_separator = '-';
std::string g_format = "yyyy/mm/dd";

std::string Pad(int v, int width)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}
} // namespace

void SetShortDateFormat(char separator, const std::string& format)
{
    std::lock_guard lock(g_mutex);
    g_separator = separator;
    g_format = format;
}

std::string FormatShortDate(int year, int month, int day)
{
    std::lock_guard lock(g_mutex);
    std::string out;
    const std::string& f = g_format;
    for (std::size_t i = 0; i < f.size();) {
        // Longer tokens are tried first, "yyyy" before "yy" and "mm" before "m". With separator
        // '_', "yyyy/mm/dd" renders 2026, 12, 5 as 2026_12_05, and "d/m/yy" renders it as 5_12_26.
        auto at = [&](const char* tok) { return f.compare(i, std::char_traits<char>::length(tok), tok) == 0; };
        if (at("yyyy")) {
            out += Pad(year, 4);
            i += 4;
        } else if (at("yy")) {
            out += Pad(year % 100, 2);
            i += 2;
        } else if (at("mm")) {
            out += Pad(month, 2);
            i += 2;
        } else if (at("m")) {
            out += std::to_string(month);
            i += 1;
        } else if (at("dd")) {
            out += Pad(day, 2);
            i += 2;
        } else if (at("d")) {
            out += std::to_string(day);
            i += 1;
        } else if (f[i] == '/') {
            out += g_separator;
            i += 1;
        } else {
            out += f[i];
            i += 1;
        }
    }
    return out;
}

} // namespace linkhub
