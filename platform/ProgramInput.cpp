#include "platform/ProgramInput.hpp"

#include <cstdlib>

#ifdef _WIN32
#include "platform/WinText.hpp"

#include <windows.h>
#include <shellapi.h>
#endif

namespace linkhub {

#ifdef _WIN32

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> args;
    if (wide == nullptr) {
        // Only when memory runs out; the runtime's split is better than none.
        args.assign(argv, argv + argc);
        return args;
    }
    args.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        args.push_back(win::Utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::optional<std::string> EnvironmentVariable(const char* name)
{
    const std::wstring wname = win::Wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win::Utf8(value);
        }
        // Too small: n is the size needed, with its terminating zero.
        value.assign(n, L'\0');
    }
}

void RemoveEnvironmentVariable(const char* name)
{
    const std::wstring wname = win::Wide(name);
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
    // The C runtime keeps copies of its own (narrow and wide); "NAME=" drops them.
    ::_wputenv((wname + L"=").c_str());
}

#else

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> EnvironmentVariable(const char* name)
{
    if (const char* v = std::getenv(name))
        return std::string(v);
    return std::nullopt;
}

void RemoveEnvironmentVariable(const char* name)
{
    ::unsetenv(name);
}

#endif

} // namespace linkhub
