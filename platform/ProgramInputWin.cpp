// The Windows twin of ProgramInput: the wide command line and environment,
// turned into UTF-8.
#include "platform/ProgramInput.hpp"

#include "platform/WinText.hpp"

#include <cstdlib>
#include <windows.h>
#include <shellapi.h>

namespace linkhub {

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

void PutEnvironmentVariable(const char* name, const std::string& value)
{
    // Through the C runtime, which keeps copies of its own (narrow and wide)
    // and passes the value on to the process's environment block.
    ::_wputenv_s(win::Wide(name).c_str(), win::Wide(value).c_str());
}

void RemoveEnvironmentVariable(const char* name)
{
    const std::wstring wname = win::Wide(name);
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
    // The C runtime keeps copies of its own (narrow and wide); "NAME=" drops them.
    ::_wputenv((wname + L"=").c_str());
}

} // namespace linkhub
