// Windows twin of starting the archiver: CreateProcessW with a command line
// quoted by the Windows rules, no console window, standard handles not
// inherited, not waited for.
#include "platform/Process.hpp"

#include "platform/CommandLine.hpp"
#include "platform/Error.hpp"
#include "platform/WinText.hpp"

#include <cstdlib>
#include <cstring>
#include <windows.h>

namespace linkhub {

namespace {

bool IsProgramFile(const std::string& path)
{
    const DWORD a = ::GetFileAttributesW(win::Wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsAbsolute(const std::string& p)
{
    return (p.size() >= 2 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}

bool HasExtension(const std::string& name)
{
    const std::size_t slash = name.find_last_of("\\/");
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// `base` itself, or with ".exe" when it has no extension of its own.
std::optional<std::string> Existing(const std::string& base)
{
    if (IsProgramFile(base))
        return base;
    if (!HasExtension(base) && IsProgramFile(base + ".exe"))
        return base + ".exe";
    return std::nullopt;
}

std::string Join(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    const char last = dir.back();
    return (last == '\\' || last == '/') ? dir + name : dir + "\\" + name;
}

} // namespace

std::optional<std::string> FindProgram(const std::string& name, const std::string& firstDir)
{
    if (name.empty())
        return std::nullopt;
    if (name.find_first_of("\\/:") != std::string::npos)
        return Existing(IsAbsolute(name) || firstDir.empty() ? name : Join(firstDir, name));
    if (!firstDir.empty())
        if (auto found = Existing(Join(firstDir, name)))
            return found;
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring wpath(n, L'\0');
    if (n > 0)
        wpath.resize(::GetEnvironmentVariableW(L"PATH", wpath.data(), n));
    const std::string path = win::Utf8(wpath);
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(';', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
            dir = dir.substr(1, dir.size() - 2);
        // Only absolute entries: a relative one would depend on the current directory.
        if (!dir.empty() && IsAbsolute(dir))
            if (auto found = Existing(Join(dir, name)))
                return found;
        start = end + 1;
    }
    return std::nullopt;
}

OpResult StartDetached(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return OpResult::Fail("nothing to start");
    const std::wstring program = win::Wide(argv[0]);
    std::wstring line = win::Wide(WindowsCommandLine(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                          &si, &pi)) {
        const DWORD e = ::GetLastError();
        return OpResult::Fail("cannot start " + argv[0] + ": " + std::strerror(win::ErrnoOf(e)), win::ErrnoOf(e));
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

} // namespace linkhub
