#pragma once
// Windows only, included before everything else in the agent's core (-include):
// the reentrant time calls and the environment calls the core uses, over the
// C runtime's own. Adds names only; renames nothing.
#ifdef _WIN32
#include <cstdlib>
#include <ctime>

inline std::tm* gmtime_r(const std::time_t* t, std::tm* out)
{
    return ::gmtime_s(out, t) == 0 ? out : nullptr;
}
inline std::tm* localtime_r(const std::time_t* t, std::tm* out)
{
    return ::localtime_s(out, t) == 0 ? out : nullptr;
}
inline std::time_t timegm(std::tm* tm)
{
    return ::_mkgmtime(tm);
}
inline int setenv(const char* name, const char* value, int)
{
    return ::_putenv_s(name, value);
}
inline int unsetenv(const char* name)
{
    return ::_putenv_s(name, "");
}
#endif
